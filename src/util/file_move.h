// Moving a file into place.
#pragma once

#include <string>

// Puts source at destination (creating its folder), replacing an existing file there, with
// one rename when source and destination share a volume: a reader sees the old file or the
// new one, never a part, and no byte is copied. Where the rename is refused (another volume,
// a source held open by another program, or anything else) the file is copied instead with
// CopyFileOverwrite, which is just as atomic, and the source stays. True when the destination
// holds the file.
bool MoveFileOverwrite(const std::wstring& source, const std::wstring& destination);
