// Windows path helpers. None of them throws or logs: file-system errors become false.
#pragma once

#include <cstddef>
#include <string>

// The longest paths, in UTF-16 code units, that this program (which is not long-path aware)
// can use: a file's, MAX_PATH less its terminating NUL; a folder's, less room for an 8.3 name,
// as CreateDirectoryW requires.
inline constexpr size_t kMaxFilePathUnits = 259;
inline constexpr size_t kMaxFolderPathUnits = 247;
// The longest name of one path component that Windows file systems hold.
inline constexpr size_t kMaxComponentUnits = 255;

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

// The name with its letter case folded the way Windows compares file names (upper case by the
// invariant locale's table, one code unit for one); the name unchanged when that fails.
std::wstring FoldFileNameCase(const std::wstring& name);
