// Publisher signatures: an ECDSA P-256 signature (DER, as openssl writes it) of a SHA-256
// digest (of a release statement, package/release_statement.h), made by one of the public keys
// compiled into the program.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/der_signature.h"
#include "remote/sha256.h"

// An ECDSA P-256 public key: the X and Y coordinates of its point, big-endian.
struct PackagePublicKey {
  std::array<uint8_t, 32> x;
  std::array<uint8_t, 32> y;
};

// The keys this program was built with (a generated table linked into each executable);
// empty when the build has none, and then releases are not checked at all.
const std::vector<PackagePublicKey>& BuiltInPackageKeys();

// Outcome of checking a signature against a digest and a key list.
enum class SignatureCheck { Verified, NotDer, NoKeyMadeIt, PlatformFailed };

// Reasons written after "Package signature check failed: ".
inline constexpr wchar_t kSignatureNotDer[] =
    L"The release statement's signature is not a DER-encoded ECDSA P-256 signature.";
inline constexpr wchar_t kSignatureNoKeyMadeIt[] =
    L"The release statement is not signed by any built-in key.";
inline constexpr wchar_t kSignaturePlatformFailed[] =
    L"The platform's ECDSA P-256 verification is not available.";

// True when `key` made `signature` over `digest` (platform ECDSA); false also when the
// platform refuses the key.
bool VerifyWithKey(const Sha256Digest& digest, const EcdsaSignature& signature,
                   const PackagePublicKey& key);

// True when the platform's ECDSA P-256 verification can be used at all.
bool EcdsaAvailable();

// Checks DER signature bytes over `digest` against each of `keys`; any one may have made it.
SignatureCheck CheckSignature(const Sha256Digest& digest, const std::vector<uint8_t>& der,
                              const std::vector<PackagePublicKey>& keys);

// The reason sentence of a failed check.
std::wstring SignatureCheckText(SignatureCheck check);
