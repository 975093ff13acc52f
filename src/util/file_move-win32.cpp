#include <windows.h>

#include "util/file_handles-win32.h"
#include "util/file_move.h"
#include "util/path.h"

namespace {

// Opens a folder by its path, for entries to be looked up and placed in it.
UniqueHandle OpenFolder(const std::wstring& folder, ACCESS_MASK access) {
  HANDLE handle = CreateFileW(folder.c_str(), access | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// The last part of a path.
std::wstring FileNameOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool MoveFileOverwrite(const std::wstring& source, const std::wstring& destination) {
  // The two folders are taken as named; the file is looked up, opened and renamed (or copied)
  // through handles, and never under another name than the destination's.
  UniqueHandle sourceFolder = OpenFolder(ParentPath(source), 0);
  TreeEntry entry;
  if (!sourceFolder ||
      !LookUpEntry(sourceFolder.get(), ParentPath(source), FileNameOf(source), &entry)) {
    return false;
  }
  if (entry.isFolder || entry.isLink) return false;
  EnsureDirectory(ParentPath(destination));
  UniqueHandle targetFolder =
      OpenFolder(ParentPath(destination), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY);
  if (!targetFolder) return false;
  bool linkThere = false;
  return PlaceFile(sourceFolder.get(), entry, targetFolder.get(), FileNameOf(destination),
                   Placement::kMove, &linkThere);
}
