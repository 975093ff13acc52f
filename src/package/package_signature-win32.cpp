// ECDSA P-256 verification on CNG (BCrypt): the key imported as a BCRYPT_ECCPUBLIC_BLOB, the
// signature handed over as r then s, big-endian, 32 bytes each.
#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <cstring>

#include "package/package_signature.h"

namespace {

// The open ECDSA P-256 provider, closed when it goes out of scope.
struct EcdsaProvider {
  BCRYPT_ALG_HANDLE handle = nullptr;

  EcdsaProvider() {
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&handle, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) {
      handle = nullptr;
    }
  }
  EcdsaProvider(const EcdsaProvider&) = delete;
  EcdsaProvider& operator=(const EcdsaProvider&) = delete;
  ~EcdsaProvider() {
    if (handle) BCryptCloseAlgorithmProvider(handle, 0);
  }
};

}  // namespace

bool EcdsaAvailable() { return EcdsaProvider().handle != nullptr; }

bool VerifyWithKey(const Sha256Digest& digest, const EcdsaSignature& signature,
                   const PackagePublicKey& key) {
  EcdsaProvider provider;
  if (!provider.handle) return false;

  // BCRYPT_ECCKEY_BLOB header, then X and Y.
  UCHAR blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64] = {};
  BCRYPT_ECCKEY_BLOB header = {BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob, &header, sizeof(header));
  std::memcpy(blob + sizeof(header), key.x.data(), 32);
  std::memcpy(blob + sizeof(header) + 32, key.y.data(), 32);
  BCRYPT_KEY_HANDLE imported = nullptr;
  if (!BCRYPT_SUCCESS(BCryptImportKeyPair(provider.handle, nullptr, BCRYPT_ECCPUBLIC_BLOB,
                                          &imported, blob, sizeof(blob), 0))) {
    return false;
  }

  UCHAR rs[64];
  std::memcpy(rs, signature.r.data(), 32);
  std::memcpy(rs + 32, signature.s.data(), 32);
  Sha256Digest hashed = digest;
  const NTSTATUS status = BCryptVerifySignature(
      imported, nullptr, hashed.data(), static_cast<ULONG>(hashed.size()), rs, sizeof(rs), 0);
  BCryptDestroyKey(imported);
  return BCRYPT_SUCCESS(status);
}
