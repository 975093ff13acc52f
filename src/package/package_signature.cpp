/*
 * Turns DER signature bytes into a verdict by parsing them once, checking that the platform ECDSA
 * provider opens, then trying each key in order until one verifies. SignatureCheckText gives each
 * failing verdict its reason sentence.
 */
#include "package/package_signature.h"

SignatureCheck CheckSignature(const Sha256Digest& digest, const std::vector<uint8_t>& der,
                              const std::vector<PackagePublicKey>& keys) {
  const std::optional<EcdsaSignature> signature = ParseDerSignature(der);
  if (!signature) return SignatureCheck::NotDer;
  // Checked after parsing, so malformed bytes report NotDer even where ECDSA is unavailable; an
  // empty key list ends at NoKeyMadeIt.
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
