// Windows path helpers. None of them throws or logs: file-system errors become false.
#pragma once

#include <string>

// Appends name to base by the Windows rule (an absolute name replaces base; one backslash
// between them); an empty side gives the other.
std::wstring JoinPath(const std::wstring& base, const std::wstring& name);

// The path without its last component; a root is kept, a bare name gives "".
std::wstring ParentPath(const std::wstring& path);

// The name something untrusted found at `path` is moved aside to: "<path>.untrusted-" and the
// local time `timestamp` ("YYYY-MM-DD hh:mm:ss") as "YYYYMMDD-hhmmss".
std::wstring UntrustedName(const std::wstring& path, const std::wstring& timestamp);

// True when the path (links followed) is a folder.
bool IsDirectory(const std::wstring& path);

// True when the path (links followed) is an ordinary file.
bool IsRegularFile(const std::wstring& path);

// Creates the folder with its missing parents; true when it exists as a folder afterwards.
bool EnsureDirectory(const std::wstring& path);

// True when the path itself is a link (any reparse point: symbolic link, junction, mount
// point); false when it is not one or does not exist.
bool IsLink(const std::wstring& path);

// Deletes a file or a whole folder tree, bottom-up; a missing path counts as deleted. A link,
// the path itself or one found in the tree, is removed itself and never followed: nothing of
// its target is touched. The first entry that cannot be deleted ends the deletion with false;
// what was deleted stays deleted. (Under Wine a link cannot be removed from the Windows side:
// the deletion ends at it, with false.)
bool RemoveTree(const std::wstring& path);
