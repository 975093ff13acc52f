// The WinHTTP functions the program calls, standing in for the import of winhttp.dll (which
// is not a KnownDLL): each looks its entry point up in winhttp.dll from System32 and calls it.
// One that cannot be looked up fails as WinHTTP fails, with the last error set. A WinHTTP
// function used anywhere in the program is added here; the build fails until it is.
#include <windows.h>
#include <winhttp.h>

#include "util/system_dll.h"

namespace {
// The module every function below names; each passes it to ORVANE_CALL_SYSTEM_DLL together with
// its own name, so the entry point looked up is the one the function replaces.
constexpr wchar_t kWinHttp[] = L"winhttp.dll";
}  // namespace

extern "C" {

// Declared extern "C" and WINAPI with the winhttp.h signature, so callers link to this instead of
// the import; the third macro argument, nullptr here, is the result when the lookup fails, as
// WinHttpOpen itself returns null on failure.
HINTERNET WINAPI WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR bypass,
                             DWORD flags) {
  ORVANE_CALL_SYSTEM_DLL(kWinHttp, WinHttpOpen, nullptr, agent, accessType, proxy, bypass, flags);
}

HINTERNET WINAPI WinHttpConnect(HINTERNET session, LPCWSTR server, INTERNET_PORT port,
                                DWORD reserved) {
  ORVANE_CALL_SYSTEM_DLL(kWinHttp, WinHttpConnect, nullptr, session, server, port, reserved);
}

// acceptTypes is a null-terminated array of strings, passed through as the pointer given.
HINTERNET WINAPI WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR object,
                                    LPCWSTR version, LPCWSTR referrer, LPCWSTR* acceptTypes,
                                    DWORD flags) {
  ORVANE_CALL_SYSTEM_DLL(kWinHttp, WinHttpOpenRequest, nullptr, connection, verb, object, version,
                         referrer, acceptTypes, flags);
}

// Functions returning a BOOL pass FALSE as the failure result, as WinHTTP does, so a caller's
// check of GetLastError after a false result works whether the lookup or the call failed.
WINBOOL WINAPI WinHttpCloseHandle(HINTERNET handle) {
  ORVANE_CALL_SYSTEM_DLL(kWinHttp, WinHttpCloseHandle, FALSE, handle);
}

// Arguments go through unchanged and in order; a length of 0 tells WinHttpCrackUrl that url is
// null-terminated.
WINBOOL WINAPI WinHttpCrackUrl(LPCWSTR url, DWORD length, DWORD flags,
                               LPURL_COMPONENTS components) {
  ORVANE_CALL_SYSTEM_DLL(kWinHttp, WinHttpCrackUrl, FALSE, url, length, flags, components);
}

// The four timeouts are in milliseconds and go through as given.
WINBOOL WINAPI WinHttpSetTimeouts(HINTERNET handle, int resolve, int connect, int send,
                                  int receive) {
  ORVANE_CALL_SYSTEM_DLL(kWinHttp, WinHttpSetTimeouts, FALSE, handle, resolve, connect, send,
                         receive);
}

WINBOOL WINAPI WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
  ORVANE_CALL_SYSTEM_DLL(kWinHttp, WinHttpSetOption, FALSE, handle, option, buffer, length);
}

WINBOOL WINAPI WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength,
                                  LPVOID optional, DWORD optionalLength, DWORD totalLength,
                                  DWORD_PTR context) {
  ORVANE_CALL_SYSTEM_DLL(kWinHttp, WinHttpSendRequest, FALSE, request, headers, headersLength,
                         optional, optionalLength, totalLength, context);
}

WINBOOL WINAPI WinHttpReceiveResponse(HINTERNET request, LPVOID reserved) {
  ORVANE_CALL_SYSTEM_DLL(kWinHttp, WinHttpReceiveResponse, FALSE, request, reserved);
}

// On a buffer too small WinHTTP returns false and writes the needed byte count to length; that
// reaches the caller unchanged.
WINBOOL WINAPI WinHttpQueryHeaders(HINTERNET request, DWORD level, LPCWSTR name, LPVOID buffer,
                                   LPDWORD length, LPDWORD index) {
  ORVANE_CALL_SYSTEM_DLL(kWinHttp, WinHttpQueryHeaders, FALSE, request, level, name, buffer, length,
                         index);
}

// available receives the number of bytes that can be read now.
WINBOOL WINAPI WinHttpQueryDataAvailable(HINTERNET request, LPDWORD available) {
  ORVANE_CALL_SYSTEM_DLL(kWinHttp, WinHttpQueryDataAvailable, FALSE, request, available);
}

// A true result with *read set to 0 marks the end of the response body.
WINBOOL WINAPI WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD toRead, LPDWORD read) {
  ORVANE_CALL_SYSTEM_DLL(kWinHttp, WinHttpReadData, FALSE, request, buffer, toRead, read);
}

// The strings WinHTTP places in info are the caller's to free with GlobalFree.
WINBOOL WINAPI WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* info) {
  ORVANE_CALL_SYSTEM_DLL(kWinHttp, WinHttpGetDefaultProxyConfiguration, FALSE, info);
}

WINBOOL WINAPI WinHttpQueryAuthSchemes(HINTERNET request, LPDWORD supported, LPDWORD first,
                                       LPDWORD target) {
  ORVANE_CALL_SYSTEM_DLL(kWinHttp, WinHttpQueryAuthSchemes, FALSE, request, supported, first,
                         target);
}

// user and password go to WinHTTP as given; nothing here keeps a copy of them.
WINBOOL WINAPI WinHttpSetCredentials(HINTERNET request, DWORD target, DWORD scheme, LPCWSTR user,
                                     LPCWSTR password, LPVOID params) {
  ORVANE_CALL_SYSTEM_DLL(kWinHttp, WinHttpSetCredentials, FALSE, request, target, scheme, user,
                         password, params);
}

}  // extern "C"
