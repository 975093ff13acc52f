#include <windows.h>

#include "util/path.h"
#include "util/tree.h"

namespace {

// Removes a link itself. It is opened as itself (not its target) and deleted through that
// handle only when the handle shows a reparse point with a tag: Wine opens a Unix symbolic
// link's target instead (tag 0), and deleting that would delete the target.
bool RemoveLinkItself(const std::wstring& path) {
  HANDLE link =
      CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (link == INVALID_HANDLE_VALUE) return false;
  FILE_ATTRIBUTE_TAG_INFO tag = {};
  const bool isLink = GetFileInformationByHandleEx(link, FileAttributeTagInfo, &tag, sizeof(tag)) &&
                      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                      tag.ReparseTag != 0;
  FILE_DISPOSITION_INFO disposition = {TRUE};
  const bool deleted = isLink && SetFileInformationByHandle(link, FileDispositionInfo, &disposition,
                                                            sizeof(disposition));
  CloseHandle(link);
  return deleted;
}

// Deletes one entry whose folder entries are gone already: a link itself, an empty folder, or
// a file (a read-only one too).
bool RemoveEntry(const TreeEntry& entry) {
  if (entry.isLink) return RemoveLinkItself(entry.path);
  if (entry.isFolder) return RemoveDirectoryW(entry.path.c_str()) != 0;
  if (DeleteFileW(entry.path.c_str())) return true;
  if (!entry.isReadOnly) return false;
  SetFileAttributesW(entry.path.c_str(), FILE_ATTRIBUTE_NORMAL);
  return DeleteFileW(entry.path.c_str()) != 0;
}

}  // namespace

bool IsLink(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool RemoveTree(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  TreeEntry self;
  self.path = path;
  self.isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  self.isLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  self.isReadOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (!self.isFolder || self.isLink) return RemoveEntry(self);

  // Read backwards, the walk goes bottom-up: every entry comes before the folder holding it.
  // The first entry that cannot be deleted ends the deletion; what is deleted stays deleted.
  std::vector<TreeEntry> entries;
  if (!WalkTree(path, entries)) return false;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (!RemoveEntry(*entry)) return false;
  }
  return RemoveEntry(self);
}

std::wstring FoldFileNameCase(const std::wstring& name) {
  if (name.empty()) return name;
  std::wstring folded(name.size(), L'\0');
  const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(),
                                   static_cast<int>(name.size()), folded.data(),
                                   static_cast<int>(folded.size()), nullptr, nullptr, 0);
  if (length != static_cast<int>(name.size())) return name;
  return folded;
}
