// The platform's floor for fetching: one plain WinHTTP GET, built like Orvane.Setup.exe
// (static, same toolchain), with nothing around it. With a URL only it reads the body into
// memory (the link file); with a file as well it writes the body there as it arrives (the
// archive). Prints the number of body bytes. Usage: bench_winhttp_fetch URL [FILE]
#include <windows.h>
#include <winhttp.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Fails the program with the step and the last error.
int Fail(const char* step) {
  std::fprintf(stderr, "%s failed: %lu\n", step, GetLastError());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: bench_winhttp_fetch URL [FILE]\n");
    return 2;
  }
  wchar_t host[256] = {};
  wchar_t path[4096] = {};
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof(parts);
  parts.lpszHostName = host;
  parts.dwHostNameLength = ARRAYSIZE(host);
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = ARRAYSIZE(path);
  if (!WinHttpCrackUrl(argv[1], 0, 0, &parts)) return Fail("WinHttpCrackUrl");

  HINTERNET session = WinHttpOpen(L"bench/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return Fail("WinHttpOpen");
  HINTERNET connection = WinHttpConnect(session, host, parts.nPort, 0);
  if (!connection) return Fail("WinHttpConnect");
  HINTERNET request = WinHttpOpenRequest(connection, L"GET", path, nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (!request) return Fail("WinHttpOpenRequest");
  if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                          0) ||
      !WinHttpReceiveResponse(request, nullptr)) {
    return Fail("HTTP request");
  }

  HANDLE file = INVALID_HANDLE_VALUE;
  if (argc == 3) {
    file = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
    if (file == INVALID_HANDLE_VALUE) return Fail("CreateFileW");
  }
  std::vector<char> buffer(1 << 20);
  std::string body;
  unsigned long long total = 0;
  for (;;) {
    DWORD read = 0;
    if (!WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
      return Fail("WinHttpReadData");
    }
    if (read == 0) break;
    total += read;
    if (file == INVALID_HANDLE_VALUE) {
      body.append(buffer.data(), read);
      continue;
    }
    DWORD written = 0;
    if (!WriteFile(file, buffer.data(), read, &written, nullptr) || written != read) {
      return Fail("WriteFile");
    }
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connection);
  WinHttpCloseHandle(session);
  std::printf("%llu bytes\n", total);
  return 0;
}
