#include "package/package_signature.h"

#include "log/setup_log.h"
#include "remote/signature_download.h"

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
