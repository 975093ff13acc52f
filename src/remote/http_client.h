// HTTPS GET over WinHTTP: URL checks against the allowed hosts, whole-body text and
// streamed file downloads. Nothing here logs; failures come back as a reason text.
//
// Reason convention (also in package/ and service/): `reason` may be null; on failure the
// operation overwrites *reason with one sentence, on success it leaves it untouched.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "remote/sha256.h"
#include "util/file.h"

// Largest body that HttpGet and DownloadText accept: a link file is one line, and packages
// go through DownloadToFile, which streams.
inline constexpr uint64_t kMaxBodyBytes = 1u << 20;

// Reasons of this client beyond the WinHTTP failure texts.
inline constexpr wchar_t kReasonInvalidUrl[] = L"Invalid URL.";
inline constexpr wchar_t kReasonNotHttps[] = L"Only HTTPS URLs are allowed.";
inline constexpr wchar_t kReasonHostNotAllowed[] = L"Host is not in the allowed list: ";
inline constexpr wchar_t kReasonBadStatus[] = L"HTTP status is not success: ";
inline constexpr wchar_t kReasonBodyTooLarge[] = L"Response body is too large.";
inline constexpr wchar_t kReasonBodyCutShort[] =
    L"Response body is shorter than its declared length.";
inline constexpr wchar_t kReasonRedirectNotAllowed[] = L"Redirect to a URL that is not allowed: ";
inline constexpr wchar_t kReasonTooManyRedirects[] = L"Too many redirects.";
inline constexpr wchar_t kReasonCannotCreate[] = L"Cannot create destination file.";
inline constexpr wchar_t kReasonCannotWrite[] = L"Cannot write destination file.";
inline constexpr wchar_t kReasonCannotHash[] = L"Cannot compute the SHA-256 of the download.";

// How long transfers may take. The program runs with the defaults; tests shorten them.
struct TransferTimeLimits {
  // A whole text body (link file, signature) from one host: request, redirects and body.
  uint64_t textMilliseconds = 30000;
  // A file download is abandoned when fewer than `lowSpeedBytes` of its body arrive in any
  // span of `lowSpeedMilliseconds`; the first span starts with the request.
  uint64_t lowSpeedBytes = 64 * 1024;
  uint64_t lowSpeedMilliseconds = 60000;
};

// The limits in force.
extern TransferTimeLimits gTransferTimeLimits;

// What one file download may take besides time.
struct DownloadLimits {
  // A body longer than this fails, declared or not, as soon as it passes it.
  uint64_t maxBytes = UINT64_MAX;
  // Asked before the body is written, with its declared length when it has one, and before
  // each write: "" while `bytes` more may be written in `folder`, else the reason to stop.
  // Null: no such check.
  std::wstring (*roomCheck)(const std::wstring& folder, uint64_t bytes) = nullptr;
};

// "Response did not arrive within N seconds." for a text limit of N seconds.
std::wstring TextTooSlowReason(uint64_t milliseconds);

// "Download abandoned: fewer than B bytes arrived in N seconds."
std::wstring TooSlowReason(uint64_t bytes, uint64_t milliseconds);

// "Response body is larger than the N bytes expected."
std::wstring LargerThanExpectedReason(uint64_t maxBytes);

// The arrivals of a download that still count for its low-speed limit, oldest first: each
// (time in ms, body bytes received up to then) whose span to the end of the body so far holds
// fewer than the limit's bytes. The start counts as an arrival of nothing.
struct LowSpeedWatch {
  uint64_t minBytes = 0;
  uint64_t spanMilliseconds = 0;
  uint64_t received = 0;
  std::deque<std::pair<uint64_t, uint64_t>> arrivals;
};

// A watch for a download that starts at `now` (ms).
LowSpeedWatch StartLowSpeedWatch(uint64_t now, uint64_t minBytes, uint64_t spanMilliseconds);

// Records that the body has `received` bytes in all at `now` (ms, never earlier than before).
void NoteArrival(LowSpeedWatch& watch, uint64_t now, uint64_t received);

// The time (ms) from which, unless more arrives before it, the last span held fewer bytes
// than the limit; UINT64_MAX for a limit of 0 bytes.
uint64_t LowSpeedDeadline(const LowSpeedWatch& watch);

// Redirects that one request follows at most. The platform follows none by itself: each one
// is followed here, and only to an https URL on an allowed host (ValidateUrl).
inline constexpr int kMaxRedirects = 5;

// The parts of a URL that a request needs, taken as written.
struct ParsedUrl {
  std::wstring scheme;
  std::wstring host;
  std::wstring path;  // path + query + fragment, "/" when all are empty
  uint16_t port = 0;
  bool secure = false;
};

// Splits an absolute http or https URL; absent for anything else.
std::optional<ParsedUrl> ParseUrl(const std::wstring& url);

// True when the URL is https and its host is one of `hosts` (case-insensitive, exact).
bool ValidateUrl(const std::wstring& url, const std::vector<std::wstring>& hosts,
                 std::wstring* reason);

// ValidateUrl's rules on a URL already split by ParseUrl (absent: not a usable URL).
bool ValidateParsedUrl(const std::optional<ParsedUrl>& parsed,
                       const std::vector<std::wstring>& hosts, std::wstring* reason);

// The whole body of a 2xx response; absent on failure or when the body is empty. Bodies
// above `maxBytes`, bodies shorter than their Content-Length and answers that take longer
// than gTransferTimeLimits.textMilliseconds in all are failures. Redirects
// (301, 302, 303, 307, 308 with a Location) are followed as kMaxRedirects says; a redirect to
// a URL that AllowedHosts refuses, or one too many, is a failure with its own reason.
std::optional<std::vector<uint8_t>> HttpGet(const std::wstring& url, std::wstring* reason,
                                            uint64_t maxBytes = kMaxBodyBytes);

// The body decoded as UTF-8 (a leading byte order mark dropped).
std::optional<std::wstring> DownloadText(const std::wstring& url, std::wstring* reason);

// Saves the body to `destination`, streamed through a temporary file beside it that is moved
// into place only after the whole body arrived: a failed transfer leaves no partial file and
// leaves an existing destination untouched. Memory use does not depend on the body's size.
// With `digest` (may be null), the SHA-256 of the body is computed as it streams to disk and
// stored there on success; the file is never read back for it. The file is written through one
// handle shared for reading only from its first byte; with `held` (may be null) that handle is
// handed over on success, so what the caller reads through it is what was hashed. The body must
// come at gTransferTimeLimits' low speed at least and stay within `limits`.
bool DownloadToFile(const std::wstring& url, const std::wstring& destination, std::wstring* reason,
                    Sha256Digest* digest = nullptr, HeldFile* held = nullptr,
                    const DownloadLimits& limits = {});

// UTF-8 bytes to text, without one leading byte order mark.
std::wstring DecodeUtf8Body(const std::vector<uint8_t>& data);

// "<operation> failed. WinHTTP error: <last error>".
std::wstring HttpErrorText(const std::wstring& operation);

// True for the statuses whose Location header names where to ask instead.
bool IsRedirectStatus(uint32_t status);

// The absolute URL that a Location value names, resolved against the URL that answered with
// it: absolute, scheme-relative ("//host/x"), absolute-path and relative references, with
// "." and ".." segments removed.
std::wstring ResolveLocation(const std::wstring& base, const std::wstring& location);

// A Content-Length header value as a number; absent unless it is 1 to 19 decimal digits.
std::optional<uint64_t> ParseContentLength(const std::wstring& value);

// The failure reason when a finished body of `received` bytes falls short of the declared
// length, or "" when it is whole (or no length was declared).
std::wstring BodyLengthProblem(std::optional<uint64_t> declared, uint64_t received);
