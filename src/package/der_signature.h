// ECDSA signatures in DER, as openssl writes them: SEQUENCE { INTEGER r, INTEGER s }.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// The two numbers of an ECDSA P-256 signature, each as 32 big-endian bytes.
struct EcdsaSignature {
  std::array<uint8_t, 32> r;
  std::array<uint8_t, 32> s;
};

// r and s of a strictly DER-encoded signature (SEQUENCE of two positive INTEGERs in minimal
// form, each below 2^256, nothing after it); absent for anything else.
std::optional<EcdsaSignature> ParseDerSignature(const std::vector<uint8_t>& der);

// The one DER encoding of a signature whose r and s are not zero.
std::vector<uint8_t> EncodeDerSignature(const EcdsaSignature& signature);
