// SHA-256 with the platform's own cryptography (CNG), computed piece by piece as bytes arrive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The 32 bytes of a SHA-256 digest.
using Sha256Digest = std::array<uint8_t, 32>;

// A SHA-256 being computed: the CNG algorithm and hash handles, closed when it goes out of
// scope. `failed` is set by the first step that fails; later steps then do nothing.
struct Sha256 {
  void* algorithm = nullptr;
  void* hash = nullptr;
  bool failed = false;

  Sha256() = default;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();
};

// Opens the algorithm and a fresh hash; false (and `failed`) when the platform refuses.
bool Sha256Start(Sha256& sha);

// Adds bytes to the hash; a failure sets `failed`.
void Sha256Add(Sha256& sha, const uint8_t* data, size_t size);

// The digest of everything added; absent when any step failed.
std::optional<Sha256Digest> Sha256Finish(Sha256& sha);

// The digest of one whole buffer; absent when the platform refuses.
std::optional<Sha256Digest> Sha256Of(const std::vector<uint8_t>& data);
