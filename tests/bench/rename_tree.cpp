// The platform's floor for deploying by moving: renames every file of one folder tree into
// the same places under another folder on the same volume (MoveFileExW with replace), making
// the folders on the way, with nothing around it. Prints the number of files moved.
// Usage: bench_rename_tree SOURCE TARGET
#include <windows.h>

#include <cstdio>
#include <string>

#include "rename_tree_by_path.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_rename_tree SOURCE TARGET\n");
    return 2;
  }
  unsigned long moved = 0;
  if (!RenameTreeByPath(argv[1], argv[2], moved)) {
    std::fprintf(stderr, "move failed after %lu files: %lu\n", moved, GetLastError());
    return 1;
  }
  std::printf("%lu files moved\n", moved);
  return 0;
}
