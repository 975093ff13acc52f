// The publisher's signature of a package: a small file beside the package on the update hosts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Largest signature file accepted (a DER ECDSA P-256 signature is at most 72 bytes).
inline constexpr uint64_t kMaxSignatureBytes = 1024;

// The signature URL of a package link: the link followed by ".sig".
std::wstring SignatureUrl(const std::wstring& link);

// The bytes of SignatureUrl(link), else of its fallback URL on the fallback host, each
// checked against AllowedHosts first and at most kMaxSignatureBytes long; absent when neither
// delivers, with the last failure's reason. Logs nothing.
std::optional<std::vector<uint8_t>> DownloadSignature(const std::wstring& link,
                                                      std::wstring* reason);
