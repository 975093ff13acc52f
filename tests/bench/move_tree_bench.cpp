// The cost of deploying by moving on handles against the platform's floor: makes a tree of
// FILES files in FOLDERS folders, then moves it into another folder of the same volume, ROUNDS
// times each way: (a) one MoveFileExW per file by path (the floor, as bench_rename_tree), (b)
// MoveTree on handles, where each folder new to the target is checked against the listing and
// renamed whole through its handle (a file of a folder the target has would be renamed on its
// own). Prints the times.
// Usage: move_tree_bench WORK_FOLDER [FILES [FOLDERS [ROUNDS]]]
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "package/deploy.h"
#include "rename_tree_by_path.h"
#include "util/path.h"

namespace {

// Writes `files` small files spread over `folders` folders below root.
void MakeTree(const std::wstring& root, int files, int folders) {
  for (int i = 0; i < files; ++i) {
    const std::wstring folder = JoinPath(root, L"d" + std::to_wstring(i % folders));
    CreateDirectoryW(root.c_str(), nullptr);
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring file = JoinPath(folder, L"f" + std::to_wstring(i) + L".dll");
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(handle, "payload", 7, &written, nullptr);
    CloseHandle(handle);
  }
}

double Seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: move_tree_bench WORK_FOLDER [FILES [FOLDERS [ROUNDS]]]\n");
    return 2;
  }
  const std::wstring work = argv[1];
  const int files = argc > 2 ? _wtoi(argv[2]) : 2000;
  const int folders = argc > 3 ? _wtoi(argv[3]) : 20;
  const int rounds = argc > 4 ? _wtoi(argv[4]) : 5;
  const std::wstring source = JoinPath(work, L"source");
  const std::wstring target = JoinPath(work, L"target");
  RemoveTree(work);
  CreateDirectoryW(work.c_str(), nullptr);
  double best[2] = {1e9, 1e9};
  double total[2] = {0, 0};
  for (int round = 0; round < rounds; ++round) {
    for (int way = 0; way < 2; ++way) {
      RemoveTree(source);
      RemoveTree(target);
      MakeTree(source, files, folders);
      unsigned long moved = 0;
      const auto start = std::chrono::steady_clock::now();
      const bool ok = way == 0 ? RenameTreeByPath(source, target, moved)
                               : MoveTree(source, target, {}, {}, nullptr);
      const double seconds = Seconds(std::chrono::steady_clock::now() - start);
      if (!ok) {
        std::fprintf(stderr, "move failed (way %d, round %d)\n", way, round);
        return 1;
      }
      best[way] = seconds < best[way] ? seconds : best[way];
      total[way] += seconds;
    }
  }
  RemoveTree(work);
  std::printf("%d files in %d folders, %d rounds\n", files, folders, rounds);
  const char* names[2] = {"MoveFileExW by path (floor)", "MoveTree on handles"};
  for (int way = 0; way < 2; ++way) {
    std::printf("%-28s best %7.1f ms  mean %7.1f ms  (%.1f us per file)\n", names[way],
                best[way] * 1000, total[way] / rounds * 1000, best[way] / files * 1e6);
  }
  return 0;
}
