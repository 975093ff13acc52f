#include "util/tree.h"

#include <windows.h>

#include "util/path.h"
#include "util/text.h"

namespace {

// The entry that a find call returned.
TreeEntry EntryOf(const std::wstring& folder, const std::wstring& relativeFolder,
                  const WIN32_FIND_DATAW& found) {
  TreeEntry entry;
  entry.name = found.cFileName;
  entry.path = JoinPath(folder, entry.name);
  entry.relative = JoinPath(relativeFolder, entry.name);
  entry.isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  entry.isLink = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  entry.isReadOnly = (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  return entry;
}

// ListFolder, with each entry's relative path made below `relativeFolder`.
bool ListFolderAt(const std::wstring& folder, const std::wstring& relativeFolder,
                  std::vector<TreeEntry>& entries) {
  if (IsLink(folder)) return false;
  // The program is not long-path aware: Windows lists no folder whose search pattern reaches
  // MAX_PATH, and neither does this walk where the platform would (Wine does).
  const std::wstring pattern = JoinPath(folder, L"*");
  if (pattern.size() >= MAX_PATH) return false;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    // Only a folder without even "." and ".." (a drive root) lists nothing; a folder that
    // cannot be reached (a path too long, say) cannot be listed.
    const bool nothingFound = GetLastError() == ERROR_FILE_NOT_FOUND;
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    return nothingFound && attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back(EntryOf(folder, relativeFolder, found));
  } while (FindNextFileW(find, &found));
  const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(find);
  return complete;
}

// Where the part of `path` below root starts (after its separators), or npos when path is not
// below root.
size_t StartBelow(const std::wstring& root, const std::wstring& path) {
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (root.empty() || path.size() <= root.size() || !StartsWithNoCase(path, root)) {
    return std::wstring::npos;
  }
  if (!separator(root.back()) && !separator(path[root.size()])) return std::wstring::npos;
  size_t at = root.size();
  while (at < path.size() && separator(path[at])) ++at;
  return at;
}

// The path without separators at its end.
std::wstring WithoutTrailingSeparators(std::wstring path) {
  while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

}  // namespace

bool ListFolder(const std::wstring& folder, std::vector<TreeEntry>& entries) {
  return ListFolderAt(folder, L"", entries);
}

bool WalkTree(const std::wstring& root, std::vector<TreeEntry>& entries) {
  // Depth-first without recursion (a hostile tree may be deep): one listing per open level.
  struct Level {
    std::vector<TreeEntry> listed;
    size_t next = 0;
  };
  std::vector<Level> open(1);
  if (!ListFolderAt(root, L"", open.back().listed)) return false;
  while (!open.empty()) {
    if (open.back().next == open.back().listed.size()) {
      open.pop_back();
      continue;
    }
    entries.push_back(std::move(open.back().listed[open.back().next++]));
    const TreeEntry& entry = entries.back();
    if (!entry.isFolder || entry.isLink) continue;
    Level inner;
    if (!ListFolderAt(entry.path, entry.relative, inner.listed)) return false;
    open.push_back(std::move(inner));
  }
  return true;
}

std::wstring FirstLinkBelow(const std::wstring& root, const std::wstring& path) {
  for (size_t at = StartBelow(root, path); at < path.size();) {
    size_t end = path.find_first_of(L"\\/", at);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring prefix = path.substr(0, end);
    if (IsLink(prefix)) return prefix;
    at = end + 1;
  }
  return L"";
}

bool EnsureFolderBelow(const std::wstring& root, const std::wstring& folder) {
  if (IsLink(root) || !IsDirectory(root)) return false;
  if (ToLower(WithoutTrailingSeparators(folder)) == ToLower(WithoutTrailingSeparators(root))) {
    return true;
  }
  const size_t start = StartBelow(root, folder);
  if (start == std::wstring::npos) return false;
  for (size_t at = start; at < folder.size();) {
    size_t end = folder.find_first_of(L"\\/", at);
    if (end == std::wstring::npos) end = folder.size();
    const std::wstring prefix = folder.substr(0, end);
    // An existing entry is taken only when it is a folder and no link.
    if (!CreateDirectoryW(prefix.c_str(), nullptr) &&
        (GetLastError() != ERROR_ALREADY_EXISTS || IsLink(prefix) || !IsDirectory(prefix))) {
      return false;
    }
    at = end + 1;
  }
  return true;
}
