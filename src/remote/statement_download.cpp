#include "remote/statement_download.h"

#include "remote/allowed_hosts.h"
#include "remote/http_client.h"
#include "remote/package_link.h"

namespace {

// One allowed URL's body, at most kMaxStatementFileBytes.
std::optional<std::vector<uint8_t>> FetchAllowed(const std::wstring& url, std::wstring* reason) {
  if (!ValidateUrl(url, AllowedHosts(), reason)) return std::nullopt;
  return HttpGet(url, reason, kMaxStatementFileBytes);
}

}  // namespace

std::wstring StatementUrl(const std::wstring& link) { return link + L".release"; }

std::optional<std::vector<uint8_t>> DownloadStatement(const std::wstring& link,
                                                      std::wstring* reason) {
  const std::wstring url = StatementUrl(link);
  std::optional<std::vector<uint8_t>> bytes = FetchAllowed(url, reason);
  if (bytes) return bytes;
  const std::wstring fallbackUrl = BuildFallbackUrl(url);
  if (fallbackUrl.empty()) return std::nullopt;
  return FetchAllowed(fallbackUrl, reason);
}
