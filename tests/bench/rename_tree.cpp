// The platform's floor for deploying by moving: renames every file of one folder tree into
// the same places under another folder on the same volume (MoveFileExW with replace), making
// the folders on the way, with nothing around it. Prints the number of files moved.
// Usage: bench_rename_tree SOURCE TARGET
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// Moves the files below `source` to the same relative places below `target`; false on the
// first failure.
bool MoveTree(const std::wstring& source, const std::wstring& target, unsigned long& moved) {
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
      ok = MoveTree(from, to, moved);
    } else {
      ok = MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
      if (ok) ++moved;
    }
  } while (ok && FindNextFileW(find, &found));
  FindClose(find);
  return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_rename_tree SOURCE TARGET\n");
    return 2;
  }
  unsigned long moved = 0;
  if (!MoveTree(argv[1], argv[2], moved)) {
    std::fprintf(stderr, "move failed after %lu files: %lu\n", moved, GetLastError());
    return 1;
  }
  std::printf("%lu files moved\n", moved);
  return 0;
}
