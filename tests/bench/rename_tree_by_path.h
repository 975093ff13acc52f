// The platform's floor for deploying by moving, shared by the benchmarks that measure against
// it: one MoveFileExW per file, by path, with nothing around it.
#pragma once

#include <windows.h>

#include <string>

// Moves the files below `source` to the same relative places below `target` (replacing files
// there), making the folders on the way; false on the first failure.
inline bool RenameTreeByPath(const std::wstring& source, const std::wstring& target,
                             unsigned long& moved) {
  CreateDirectoryW(target.c_str(), nullptr);
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((source + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring from = source + L"\\" + name;
    const std::wstring to = target + L"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ok = RenameTreeByPath(from, to, moved);
    } else {
      ok = MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
      if (ok) ++moved;
    }
  } while (ok && FindNextFileW(find, &found));
  FindClose(find);
  return ok;
}
