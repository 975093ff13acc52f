/*
 * Asks Windows for its own folders and rewrites a folder string into the path the file system uses
 * for it. The install-folder check compares against both. A folder the shell cannot report is left
 * out of the list, and a path the calls cannot expand keeps its last good form.
 */
#include <windows.h>

#include <initguid.h>  // defines the FOLDERID_ values in this file

#include <knownfolders.h>
#include <shlobj.h>

#include "driver/install_folder.h"

std::vector<std::wstring> SystemFolders() {
  const KNOWNFOLDERID* const ids[] = {&FOLDERID_Windows,      &FOLDERID_System,
                                      &FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86,
                                      &FOLDERID_ProgramData,  &FOLDERID_UserProfiles};
  std::vector<std::wstring> folders;
  for (const KNOWNFOLDERID* id : ids) {
    wchar_t* path = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(*id, 0, nullptr, &path)) && path != nullptr) {
      folders.push_back(path);
    }
    // Freed on every pass, including after a failed call; CoTaskMemFree accepts a null pointer.
    CoTaskMemFree(path);
  }
  return folders;
}

std::wstring FullFolderPath(const std::wstring& folder) {
  std::wstring full = folder;
  // With a zero-size buffer the call returns the length including the terminating null. On success
  // it returns the length without it. A result that is not below the buffer size means the path
  // changed between the two calls, so it is ignored.
  DWORD length = GetFullPathNameW(folder.c_str(), 0, nullptr, nullptr);
  if (length > 0) {
    std::wstring buffer(length, L'\0');
    length = GetFullPathNameW(folder.c_str(), length, buffer.data(), nullptr);
    if (length > 0 && length < buffer.size()) full.assign(buffer.data(), length);
  }
  // This only expands names for a path that exists; otherwise the call returns 0 and the full path
  // is kept.
  length = GetLongPathNameW(full.c_str(), nullptr, 0);
  if (length > 0) {
    std::wstring buffer(length, L'\0');
    length = GetLongPathNameW(full.c_str(), buffer.data(), length);
    if (length > 0 && length < buffer.size()) full.assign(buffer.data(), length);
  }
  return full;
}
