// The publisher's release statement of a package: a small file beside the package on the
// update hosts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Largest statement file accepted.
inline constexpr uint64_t kMaxStatementFileBytes = 1024;

// The statement URL of a package link: the link followed by ".release".
std::wstring StatementUrl(const std::wstring& link);

// The bytes of StatementUrl(link), else of its fallback URL on the fallback host, each
// checked against AllowedHosts first and at most kMaxStatementFileBytes long; absent when
// neither delivers, with the last failure's reason. Logs nothing.
std::optional<std::vector<uint8_t>> DownloadStatement(const std::wstring& link,
                                                      std::wstring* reason);
