// SHA-256 on CNG (BCrypt): one algorithm provider and one hash object per computation.
#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include "remote/sha256.h"

namespace {

// The hash step failed: close what is open and mark the computation.
void MarkFailed(Sha256& sha) {
  if (sha.hash) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(sha.hash));
  if (sha.algorithm) BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(sha.algorithm), 0);
  sha.hash = sha.algorithm = nullptr;
  sha.failed = true;
}

}  // namespace

Sha256::~Sha256() {
  if (hash) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(hash));
  if (algorithm) BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(algorithm), 0);
}

bool Sha256Start(Sha256& sha) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(
          BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    MarkFailed(sha);
    return false;
  }
  sha.algorithm = algorithm;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // No object buffer: the provider allocates the hash object itself.
  if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
    MarkFailed(sha);
    return false;
  }
  sha.hash = hash;
  return true;
}

void Sha256Add(Sha256& sha, const uint8_t* data, size_t size) {
  while (!sha.failed && size > 0) {
    const ULONG piece =
        static_cast<ULONG>(std::min<size_t>(size, std::numeric_limits<ULONG>::max()));
    if (!sha.hash || !BCRYPT_SUCCESS(BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(sha.hash),
                                                    const_cast<PUCHAR>(data), piece, 0))) {
      MarkFailed(sha);
      return;
    }
    data += piece;
    size -= piece;
  }
}

std::optional<Sha256Digest> Sha256Finish(Sha256& sha) {
  if (sha.failed || !sha.hash) return std::nullopt;
  Sha256Digest digest = {};
  if (!BCRYPT_SUCCESS(BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(sha.hash), digest.data(),
                                       static_cast<ULONG>(digest.size()), 0))) {
    MarkFailed(sha);
    return std::nullopt;
  }
  return digest;
}

std::optional<Sha256Digest> Sha256Of(const std::vector<uint8_t>& data) {
  Sha256 sha;
  if (!Sha256Start(sha)) return std::nullopt;
  Sha256Add(sha, data.data(), data.size());
  return Sha256Finish(sha);
}
