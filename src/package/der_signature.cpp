#include "package/der_signature.h"

#include <cstddef>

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

namespace {

// Appends r or s as a minimal positive DER INTEGER.
void AppendInteger(const std::array<uint8_t, 32>& number, std::vector<uint8_t>& out) {
  size_t first = 0;
  while (first < 31 && number[first] == 0) ++first;
  const bool pad = (number[first] & 0x80) != 0;
  out.push_back(0x02);
  out.push_back(static_cast<uint8_t>(32 - first + (pad ? 1 : 0)));
  if (pad) out.push_back(0x00);
  for (size_t i = first; i < number.size(); ++i) out.push_back(number[i]);
}

}  // namespace

std::vector<uint8_t> EncodeDerSignature(const EcdsaSignature& signature) {
  // SEQUENCE, its length (set once both INTEGERs are in), then r and s.
  std::vector<uint8_t> der;
  der.reserve(72);
  der.push_back(0x30);
  der.push_back(0x00);
  AppendInteger(signature.r, der);
  AppendInteger(signature.s, der);
  der[1] = static_cast<uint8_t>(der.size() - 2);
  return der;
}
