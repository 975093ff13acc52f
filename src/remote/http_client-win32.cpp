// The HTTPS client on WinHTTP: one synchronous GET per call, its own session, connection and
// request, all closed before the call returns.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <string>

#include "remote/allowed_hosts.h"
#include "remote/http_client.h"
#include "remote/proxy.h"
#include "util/file.h"
#include "util/path.h"

namespace {

constexpr wchar_t kUserAgent[] = L"Orvane.Setup/1.0";
// What DownloadToFile gathers before it writes: few, large writes, whatever the pieces the
// platform hands out as they arrive.
constexpr DWORD kFileChunkBytes = 1024 * 1024;

// The handles of one GET and what the response declared; closes the handles, request first,
// when it goes out of scope or before the next hop of a redirect.
struct OpenGet {
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  SessionProxy proxy = SessionProxy::kMachineSetting;  // how the session found its proxy
  std::optional<uint64_t> declaredLength;

  OpenGet() = default;
  OpenGet(const OpenGet&) = delete;
  OpenGet& operator=(const OpenGet&) = delete;
  ~OpenGet() { Close(); }

  void Close() {
    if (request) WinHttpCloseHandle(request);
    if (connection) WinHttpCloseHandle(connection);
    if (session) WinHttpCloseHandle(session);
    request = connection = session = nullptr;
    declaredLength.reset();
  }
};

// Sets the reason (when asked for) and gives false, so failures read as one line.
bool Fail(std::wstring* reason, const std::wstring& text) {
  if (reason) *reason = text;
  return false;
}

// Fails with the WinHTTP error of the step that just failed.
bool FailWinHttp(std::wstring* reason, const wchar_t* operation) {
  return reason ? Fail(reason, HttpErrorText(operation)) : false;
}

// The Content-Length of the response, when it has a valid one.
std::optional<uint64_t> DeclaredLength(HINTERNET request) {
  wchar_t value[32] = {};
  DWORD size = sizeof(value);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                           value, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  return ParseContentLength(std::wstring(value, size / sizeof(wchar_t)));
}

uint64_t NowMs() { return GetTickCount64(); }

// Limits each wait of the next calls on `handle` to what is left before `deadline` (a
// GetTickCount64 time), and never above the usual time-outs; false when nothing is left.
bool LimitWaits(HINTERNET handle, uint64_t deadline) {
  const uint64_t now = NowMs();
  if (now >= deadline) return false;
  const uint64_t left = deadline - now;
  const auto cap = [left](int usual) { return static_cast<int>(std::min<uint64_t>(usual, left)); };
  WinHttpSetTimeouts(handle, cap(15000), cap(15000), cap(30000), cap(300000));
  // The wait for the response's headers has a time-out of its own (none at all under Wine).
  DWORD headers = static_cast<DWORD>(cap(300000));
  WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headers, sizeof(headers));
  return true;
}

// True when an administrator set a WinHTTP proxy for the machine (netsh winhttp set proxy).
bool MachineProxySet() {
  WINHTTP_PROXY_INFO info = {};
  if (!WinHttpGetDefaultProxyConfiguration(&info)) return false;
  const bool named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy &&
                     info.lpszProxy[0] != L'\0';
  if (info.lpszProxy) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
  return named;
}

// Opens the session the ways SessionProxyOrder gives, the first the platform accepts.
bool OpenSession(OpenGet& get) {
  for (const SessionProxy way : SessionProxyOrder(MachineProxySet())) {
    const DWORD access = way == SessionProxy::kDiscovery ? WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
                                                         : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
    get.session =
        WinHttpOpen(kUserAgent, access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (get.session) {
      get.proxy = way;
      return true;
    }
  }
  return false;
}

// The status of the response that just arrived (0 when it cannot be read).
DWORD ResponseStatus(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof(status);
  WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  return status;
}

// The reason phrase of the response that just arrived ("" when it has none).
std::wstring ResponseStatusText(HINTERNET request) {
  wchar_t text[128] = {};
  DWORD size = sizeof(text) - sizeof(wchar_t);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, text,
                           &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::wstring();
  }
  return std::wstring(text, size / sizeof(wchar_t));
}

// Answers a proxy's 407 once with the machine's own account, where ProxyAnswerScheme allows
// it; true when the request was sent again and has its new response.
bool AnswerProxyWithMachineAccount(const OpenGet& get) {
  DWORD supported = 0;
  DWORD first = 0;
  DWORD target = 0;
  if (!WinHttpQueryAuthSchemes(get.request, &supported, &first, &target) ||
      target != WINHTTP_AUTH_TARGET_PROXY) {
    return false;
  }
  const ProxySchemes offered = {
      .negotiate = (supported & WINHTTP_AUTH_SCHEME_NEGOTIATE) != 0,
      .ntlm = (supported & WINHTTP_AUTH_SCHEME_NTLM) != 0,
      .basic = (supported & WINHTTP_AUTH_SCHEME_BASIC) != 0,
      .digest = (supported & WINHTTP_AUTH_SCHEME_DIGEST) != 0,
  };
  const std::optional<MachineAuthScheme> scheme = ProxyAnswerScheme(offered, get.proxy);
  if (!scheme) return false;
  // The default credentials (no name, no password) are the running account's: the machine
  // account when the program runs as SYSTEM.
  DWORD policy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
  WinHttpSetOption(get.request, WINHTTP_OPTION_AUTOLOGON_POLICY, &policy, sizeof(policy));
  const DWORD answer = *scheme == MachineAuthScheme::kNegotiate ? WINHTTP_AUTH_SCHEME_NEGOTIATE
                                                                : WINHTTP_AUTH_SCHEME_NTLM;
  return WinHttpSetCredentials(get.request, WINHTTP_AUTH_TARGET_PROXY, answer, nullptr, nullptr,
                               nullptr) &&
         WinHttpSendRequest(get.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                            0, 0, 0) &&
         WinHttpReceiveResponse(get.request, nullptr);
}

// Opens the handles for one URL and sends the GET without letting the platform follow
// redirects; true with the response's status. No wait lasts beyond `deadline`.
bool SendGet(const std::wstring& url, OpenGet& get, DWORD& status, uint64_t deadline,
             std::wstring* reason) {
  const std::optional<ParsedUrl> parsed = ParseUrl(url);
  if (!parsed) return Fail(reason, kReasonInvalidUrl);

  if (!OpenSession(get)) return FailWinHttp(reason, L"WinHttpOpen");
  if (!LimitWaits(get.session, deadline)) return Fail(reason, L"");

  get.connection = WinHttpConnect(get.session, parsed->host.c_str(), parsed->port, 0);
  if (!get.connection) return FailWinHttp(reason, L"WinHttpConnect");

  get.request =
      WinHttpOpenRequest(get.connection, L"GET", parsed->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES, parsed->secure ? WINHTTP_FLAG_SECURE : 0);
  if (!get.request) return FailWinHttp(reason, L"WinHttpOpenRequest");
  // No security flags are set: the platform checks the server's certificate (authority,
  // usage, host name, dates) as for any other program. What is fetched here runs as SYSTEM.

  // Redirects are followed by StartGet, which checks where they lead; the platform would
  // follow them anywhere. Either option is enough; a request that takes neither is not sent.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  DWORD disable = WINHTTP_DISABLE_REDIRECTS;
  const bool policySet =
      WinHttpSetOption(get.request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
  const bool disabled =
      WinHttpSetOption(get.request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof(disable));
  if (!policySet && !disabled) return FailWinHttp(reason, L"WinHttpSetOption");

  if (!LimitWaits(get.request, deadline)) return Fail(reason, L"");
  if (!WinHttpSendRequest(get.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                          0, 0)) {
    return FailWinHttp(reason, L"HTTP request");
  }
  if (!LimitWaits(get.request, deadline)) return Fail(reason, L"");
  if (!WinHttpReceiveResponse(get.request, nullptr)) return FailWinHttp(reason, L"HTTP request");

  status = ResponseStatus(get.request);
  if (status == HTTP_STATUS_PROXY_AUTH_REQ && LimitWaits(get.request, deadline) &&
      AnswerProxyWithMachineAccount(get)) {
    status = ResponseStatus(get.request);
  }
  return true;
}

// The response's Location header, when it has one.
std::optional<std::wstring> LocationHeader(HINTERNET request) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                           value.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

// Sends the GET, follows the redirects that lead to allowed URLs, and checks the final
// status: true with a 2xx response ready to be read, else false with the reason. No wait
// lasts beyond `deadline`: the caller tells a failure at or after it by the time.
bool StartGet(const std::wstring& firstUrl, OpenGet& get, uint64_t deadline, std::wstring* reason) {
  std::wstring url = firstUrl;
  for (int redirects = 0;; ++redirects) {
    get.Close();
    DWORD status = 0;
    if (!SendGet(url, get, status, deadline, reason)) return false;
    const std::optional<std::wstring> location =
        IsRedirectStatus(status) ? LocationHeader(get.request) : std::nullopt;
    if (!location) {
      if (status < 200 || status > 299) {
        return Fail(reason, BadStatusReason(status, ResponseStatusText(get.request)));
      }
      get.declaredLength = DeclaredLength(get.request);
      return true;
    }
    const std::wstring next = ResolveLocation(url, *location);
    std::wstring refused;
    if (!ValidateUrl(next, AllowedHosts(), &refused)) {
      return Fail(reason, kReasonRedirectNotAllowed + refused);
    }
    if (redirects == kMaxRedirects) return Fail(reason, kReasonTooManyRedirects);
    url = next;
  }
}

// How many body bytes are ready (0 at the end of the body), waiting for them at most until
// `deadline`.
bool BodyAvailable(const OpenGet& get, DWORD& available, uint64_t deadline, std::wstring* reason) {
  available = 0;
  if (!LimitWaits(get.request, deadline)) return Fail(reason, L"");
  if (!WinHttpQueryDataAvailable(get.request, &available)) {
    return FailWinHttp(reason, L"WinHttpQueryDataAvailable");
  }
  return true;
}

// The waits of a body read in many small pieces against a deadline that moves: setting the
// platform's time-outs before every piece costs more than the piece, so they are set again only
// when a wait starting now would end before the deadline or more than a second after it.
struct PieceWaits {
  uint64_t milliseconds = 0;  // the wait last set (0: none yet)
};

// BodyAvailable with the waits of `waits`: a wait may end up to a second after `deadline`.
bool PieceAvailable(const OpenGet& get, DWORD& available, uint64_t deadline, PieceWaits& waits,
                    std::wstring* reason) {
  available = 0;
  const uint64_t now = NowMs();
  if (now >= deadline) return Fail(reason, L"");
  const uint64_t end = now + waits.milliseconds;
  if (waits.milliseconds == 0 || end < deadline || end > deadline + 1000) {
    if (!LimitWaits(get.request, deadline + 500)) return Fail(reason, L"");
    waits.milliseconds = std::min<uint64_t>(deadline + 500 - now, 300000);
  }
  if (!WinHttpQueryDataAvailable(get.request, &available)) {
    return FailWinHttp(reason, L"WinHttpQueryDataAvailable");
  }
  return true;
}

// Replaces the reason of a failure that came at or after `deadline` with `late`: a wait the
// deadline cut short fails with the platform's time-out, which tells nothing of the limit.
bool FailLate(uint64_t deadline, const std::wstring& late, std::wstring* reason) {
  if (NowMs() >= deadline) Fail(reason, late);
  return false;
}

// Reads up to `size` body bytes into `into`; `read` is 0 only when the body ended early.
bool ReadBody(const OpenGet& get, uint8_t* into, DWORD size, DWORD& read, std::wstring* reason) {
  read = 0;
  if (!WinHttpReadData(get.request, into, size, &read)) {
    return FailWinHttp(reason, L"WinHttpReadData");
  }
  return true;
}

// True when the finished body is as long as the response declared.
bool BodyComplete(const OpenGet& get, uint64_t received, std::wstring* reason) {
  const std::wstring problem = BodyLengthProblem(get.declaredLength, received);
  return problem.empty() || Fail(reason, problem);
}

// A name beside the destination that no other download of any process uses.
std::wstring PartialNameFor(const std::wstring& destination) {
  static unsigned counter = 0;
  return destination + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(++counter) + L".part";
}

// Writes all bytes to the file; false on a failed or short write.
bool WriteAll(HANDLE file, const uint8_t* data, DWORD size) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(file, data, size, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

// The partial file a download writes to; deleted unless it was moved into place.
struct PartialFile {
  std::wstring path;
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool kept = false;

  PartialFile() = default;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    if (!path.empty() && !kept) DeleteFileW(path.c_str());
  }
};

// Creates the destination's folder and the partial file beside the destination.
bool CreatePartial(const std::wstring& destination, PartialFile& partial, std::wstring* reason) {
  EnsureDirectory(ParentPath(destination));
  if (IsDirectory(destination)) return Fail(reason, kReasonCannotCreate);
  const std::wstring path = PartialNameFor(destination);
  // Shared for reading only, from its first byte until it is closed (after the extraction
  // when the caller holds it): no one can change, rename or delete what is hashed and read.
  partial.handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (partial.handle == INVALID_HANDLE_VALUE) return Fail(reason, kReasonCannotCreate);
  partial.path = path;
  return true;
}

// The full path of a file in the form the file system's rename takes ("\\??\\C:\\..."); ""
// when it cannot be had.
std::wstring NtPathOf(const std::wstring& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return std::wstring();
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return std::wstring();
  full.resize(length);
  if (full.rfind(L"\\\\?\\", 0) == 0) return L"\\??\\" + full.substr(4);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

// Renames the partial file over the destination through its own handle, which stays open: the
// file that was written is the file at the destination, whatever happened to the partial
// file's name meanwhile. It is not forced to disk first: a kill cannot lose what was written,
// and the package is checked entry by entry (sizes and CRC-32) when it is extracted, so data
// lost to a power failure is refused there.
bool MovePartialIntoPlace(PartialFile& partial, const std::wstring& destination,
                          std::wstring* reason) {
  const std::wstring target = NtPathOf(destination);
  if (target.empty()) return Fail(reason, kReasonCannotCreate);
  std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(wchar_t));
  FILE_RENAME_INFO* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), rename->FileName);
  if (!SetFileInformationByHandle(partial.handle, FileRenameInfo, rename,
                                  static_cast<DWORD>(buffer.size()))) {
    return Fail(reason, kReasonCannotCreate);
  }
  partial.kept = true;
  return true;
}

}  // namespace

std::optional<ParsedUrl> ParseUrl(const std::wstring& url) {
  wchar_t scheme[16] = {};
  wchar_t host[256] = {};
  wchar_t path[4096] = {};
  wchar_t extra[4096] = {};
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof(parts);
  parts.lpszScheme = scheme;
  parts.dwSchemeLength = ARRAYSIZE(scheme);
  parts.lpszHostName = host;
  parts.dwHostNameLength = ARRAYSIZE(host);
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = ARRAYSIZE(path);
  parts.lpszExtraInfo = extra;
  parts.dwExtraInfoLength = ARRAYSIZE(extra);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return std::nullopt;

  ParsedUrl parsed;
  parsed.scheme.assign(scheme, parts.dwSchemeLength);
  parsed.host.assign(host, parts.dwHostNameLength);
  parsed.path.assign(path, parts.dwUrlPathLength);
  if (parts.dwExtraInfoLength > 0) parsed.path.append(extra, parts.dwExtraInfoLength);
  if (parsed.path.empty()) parsed.path = L"/";
  parsed.port = parts.nPort;
  parsed.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  return parsed;
}

std::optional<std::vector<uint8_t>> HttpGet(const std::wstring& url, std::wstring* reason,
                                            uint64_t maxBytes) {
  // One deadline for the whole answer: a host that sends a byte now and then cannot hold the
  // run for longer than this, whatever each single wait allows.
  const uint64_t limit = gTransferTimeLimits.textMilliseconds;
  const uint64_t deadline = NowMs() + limit;
  const std::wstring late = TextTooSlowReason(limit);
  OpenGet get;
  if (!StartGet(url, get, deadline, reason)) {
    FailLate(deadline, late, reason);
    return std::nullopt;
  }
  if (get.declaredLength && *get.declaredLength > maxBytes) {
    Fail(reason, kReasonBodyTooLarge);
    return std::nullopt;
  }

  std::vector<uint8_t> buffer;
  for (;;) {
    DWORD available = 0;
    if (!BodyAvailable(get, available, deadline, reason)) {
      FailLate(deadline, late, reason);
      return std::nullopt;
    }
    if (available == 0) break;
    if (buffer.size() + available > maxBytes) {
      Fail(reason, kReasonBodyTooLarge);
      return std::nullopt;
    }
    const size_t oldSize = buffer.size();
    buffer.resize(oldSize + available);
    DWORD read = 0;
    if (!ReadBody(get, buffer.data() + oldSize, available, read, reason)) return std::nullopt;
    buffer.resize(oldSize + read);
    if (read == 0) break;
  }
  if (!BodyComplete(get, buffer.size(), reason)) return std::nullopt;
  // A success status without a body is a failure that has no reason of its own.
  if (buffer.empty()) return std::nullopt;
  return buffer;
}

bool DownloadToFile(const std::wstring& url, const std::wstring& destination, std::wstring* reason,
                    Sha256Digest* digest, HeldFile* held, const DownloadLimits& limits) {
  const TransferTimeLimits speed = gTransferTimeLimits;
  LowSpeedWatch watch =
      StartLowSpeedWatch(NowMs(), speed.lowSpeedBytes, speed.lowSpeedMilliseconds);
  const std::wstring late = TooSlowReason(speed.lowSpeedBytes, speed.lowSpeedMilliseconds);
  OpenGet get;
  if (!StartGet(url, get, LowSpeedDeadline(watch), reason)) {
    return FailLate(LowSpeedDeadline(watch), late, reason);
  }
  // A body that cannot be taken whole is refused before anything is written.
  const std::wstring folder = ParentPath(destination);
  if (get.declaredLength) {
    if (*get.declaredLength > limits.maxBytes) {
      return Fail(reason, LargerThanExpectedReason(limits.maxBytes));
    }
    if (limits.roomCheck) {
      const std::wstring problem = limits.roomCheck(folder, *get.declaredLength);
      if (!problem.empty()) return Fail(reason, problem);
    }
  }
  Sha256 sha;
  if (digest && !Sha256Start(sha)) return Fail(reason, kReasonCannotHash);

  // The body is read as it arrives, so that the low-speed limit is checked between waits,
  // and written in large pieces. The partial file is created with the first piece, so an
  // empty body creates nothing on disk.
  std::vector<uint8_t> chunk(kFileChunkBytes);
  DWORD filled = 0;
  PartialFile partial;
  uint64_t received = 0;
  uint64_t written = 0;
  const auto flush = [&]() {
    if (filled == 0) return true;
    if (limits.roomCheck) {
      const std::wstring problem = limits.roomCheck(folder, filled);
      if (!problem.empty()) return Fail(reason, problem);
    }
    if (partial.handle == INVALID_HANDLE_VALUE && !CreatePartial(destination, partial, reason)) {
      return false;
    }
    if (!WriteAll(partial.handle, chunk.data(), filled)) return Fail(reason, kReasonCannotWrite);
    if (digest) Sha256Add(sha, chunk.data(), filled);
    written += filled;
    filled = 0;
    return true;
  };
  PieceWaits waits;
  for (;;) {
    DWORD available = 0;
    if (!PieceAvailable(get, available, LowSpeedDeadline(watch), waits, reason)) {
      return FailLate(LowSpeedDeadline(watch), late, reason);
    }
    if (available == 0) break;  // the end of the body
    DWORD read = 0;
    const DWORD wanted = std::min<DWORD>(available, kFileChunkBytes - filled);
    if (!ReadBody(get, chunk.data() + filled, wanted, read, reason)) return false;
    if (read == 0) break;
    filled += read;
    received += read;
    NoteArrival(watch, NowMs(), received);
    if (received > limits.maxBytes) return Fail(reason, LargerThanExpectedReason(limits.maxBytes));
    if (filled == kFileChunkBytes && !flush()) return false;
  }
  if (!flush()) return false;
  if (!BodyComplete(get, received, reason)) return false;
  if (written == 0) return false;  // no body: a failure without a reason of its own
  std::optional<Sha256Digest> finished;
  if (digest && !(finished = Sha256Finish(sha))) return Fail(reason, kReasonCannotHash);
  if (!MovePartialIntoPlace(partial, destination, reason)) return false;
  if (digest) *digest = *finished;
  if (held) {
    ReleaseHeldFile(*held);
    held->handle = partial.handle;
    partial.handle = INVALID_HANDLE_VALUE;
  }
  return true;
}

std::wstring HttpErrorText(const std::wstring& operation) {
  const DWORD code = GetLastError();
  return operation + L" failed. WinHTTP error: " + std::to_wstring(code);
}
