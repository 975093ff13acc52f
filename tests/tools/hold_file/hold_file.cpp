// Holds files open the way another program would, for the failure scenarios: each path is
// opened for reading and shared for reading and writing but not for deletion, so that the file
// can be read but neither replaced nor deleted. Prints "held" once every file is open, then
// keeps them open until its standard input ends. With --mutex it creates and holds a named
// mutex instead, as any program of any user may.
//   hold_file PATH...
//   hold_file --mutex NAME
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    wprintf(L"usage: hold_file PATH...\n");
    return 2;
  }
  std::vector<HANDLE> handles;
  if (argc == 3 && std::wstring(argv[1]) == L"--mutex") {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, argv[2]);
    if (mutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
      wprintf(L"cannot hold the mutex %ls: %lu\n", argv[2], GetLastError());
      return 1;
    }
    handles.push_back(mutex);
    argc = 1;  // no paths
  }
  for (int i = 1; i < argc; ++i) {
    HANDLE handle = CreateFileW(argv[i], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      wprintf(L"cannot open %ls: %lu\n", argv[i], GetLastError());
      return 1;
    }
    handles.push_back(handle);
  }
  wprintf(L"held\n");
  fflush(stdout);
  char buffer[64];
  DWORD read = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &read, nullptr) &&
         read > 0) {
  }
  for (HANDLE handle : handles) CloseHandle(handle);
  return 0;
}
