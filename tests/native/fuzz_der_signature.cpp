// libFuzzer target for ParseDerSignature, which reads the signature file from the update
// hosts. Strict DER has one encoding per value: input that parses must be exactly what
// EncodeDerSignature writes for the numbers read. And the other way: the first 64 bytes of the
// input, taken as r and s, must encode to something that parses back to them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "package/der_signature.h"

namespace {

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "fuzz_der_signature: %s\n", what);
  std::abort();
}

bool IsZero(const std::array<uint8_t, 32>& number) {
  return std::all_of(number.begin(), number.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  const std::optional<EcdsaSignature> parsed = ParseDerSignature(input);
  if (parsed) {
    if (IsZero(parsed->r) || IsZero(parsed->s)) Finding("a zero number parsed");
    if (EncodeDerSignature(*parsed) != input) Finding("parsed input is not the one encoding");
  }

  if (size >= 64) {
    EcdsaSignature numbers;
    std::copy(data, data + 32, numbers.r.begin());
    std::copy(data + 32, data + 64, numbers.s.begin());
    if (!IsZero(numbers.r) && !IsZero(numbers.s)) {
      const std::optional<EcdsaSignature> back = ParseDerSignature(EncodeDerSignature(numbers));
      if (!back || back->r != numbers.r || back->s != numbers.s) {
        Finding("an encoded signature does not parse back to its numbers");
      }
    }
  }
  return 0;
}
