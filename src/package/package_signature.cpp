#include "package/package_signature.h"

#include <cstddef>

#include "log/setup_log.h"
#include "remote/signature_download.h"

namespace {

// Reads one DER INTEGER at `at` as a positive number of at most 32 bytes, right-aligned
// into `out`; advances `at`. Minimal encoding only: no needless leading zero, not negative.
bool ReadInteger(const std::vector<uint8_t>& der, size_t& at, std::array<uint8_t, 32>& out) {
  if (at + 2 > der.size() || der[at] != 0x02) return false;
  const size_t length = der[at + 1];
  at += 2;
  if (length == 0 || length > 33 || at + length > der.size()) return false;
  const uint8_t* value = der.data() + at;
  at += length;
  if (value[0] & 0x80) return false;  // negative
  size_t size = length;
  if (value[0] == 0x00) {
    if (size == 1 || !(value[1] & 0x80)) return false;  // zero, or a needless leading zero
    ++value;
    --size;
  }
  if (size > 32) return false;
  out.fill(0);
  for (size_t i = 0; i < size; ++i) out[32 - size + i] = value[i];
  return true;
}

}  // namespace

std::optional<EcdsaSignature> ParseDerSignature(const std::vector<uint8_t>& der) {
  // SEQUENCE with a short-form length: two INTEGERs of at most 35 bytes each fit below 128.
  if (der.size() < 2 || der[0] != 0x30 || der[1] >= 0x80 || der[1] + 2u != der.size()) {
    return std::nullopt;
  }
  EcdsaSignature signature;
  size_t at = 2;
  if (!ReadInteger(der, at, signature.r) || !ReadInteger(der, at, signature.s)) return std::nullopt;
  if (at != der.size()) return std::nullopt;
  return signature;
}

SignatureCheck CheckSignature(const Sha256Digest& digest, const std::vector<uint8_t>& der,
                              const std::vector<PackagePublicKey>& keys) {
  const std::optional<EcdsaSignature> signature = ParseDerSignature(der);
  if (!signature) return SignatureCheck::NotDer;
  if (!EcdsaAvailable()) return SignatureCheck::PlatformFailed;
  for (const PackagePublicKey& key : keys) {
    if (VerifyWithKey(digest, *signature, key)) return SignatureCheck::Verified;
  }
  return SignatureCheck::NoKeyMadeIt;
}

std::wstring SignatureCheckText(SignatureCheck check) {
  switch (check) {
    case SignatureCheck::Verified:
      return std::wstring();
    case SignatureCheck::NotDer:
      return kSignatureNotDer;
    case SignatureCheck::NoKeyMadeIt:
      return kSignatureNoKeyMadeIt;
    case SignatureCheck::PlatformFailed:
      break;
  }
  return kSignaturePlatformFailed;
}

bool VerifyPackageSignature(const std::wstring& link, const Sha256Digest& digest,
                            const std::vector<PackagePublicKey>& keys, SetupLog& log) {
  const std::wstring prefix = L"Package signature check failed: ";
  const std::optional<std::vector<uint8_t>> der = DownloadSignature(link, nullptr);
  if (!der) {
    log.Error(prefix + kSignatureMissing);
    return false;
  }
  const SignatureCheck check = CheckSignature(digest, *der, keys);
  if (check != SignatureCheck::Verified) {
    log.Error(prefix + SignatureCheckText(check));
    return false;
  }
  log.Info(L"Package signature verified.");
  return true;
}
