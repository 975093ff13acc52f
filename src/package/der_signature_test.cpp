/*
 * Tests that ParseDerSignature accepts only the strict DER form of two positive integers and
 * right-aligns them into 32 bytes, and that EncodeDerSignature reproduces each accepted input byte
 * for byte. Cases are written as hex strings: Hex turns them into bytes, and Number builds the
 * expected right-aligned array, so "01" compares equal to 31 zero bytes then 0x01.
 */
#include "package/der_signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two hex digits at a time; a trailing odd digit is dropped, and "" gives no bytes.
Bytes Hex(const std::string& hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Copies the bytes into the end of a zeroed array, so "80" becomes 31 zeros then 0x80, the same
// layout ReadInteger produces.
std::array<uint8_t, 32> Number(const std::string& hex) {
  const Bytes bytes = Hex(hex);
  std::array<uint8_t, 32> number = {};
  std::copy(bytes.begin(), bytes.end(), number.end() - static_cast<std::ptrdiff_t>(bytes.size()));
  return number;
}

}  // namespace

TEST(ParseDerSignature, TakesTwoMinimalPositiveIntegersRightAligned) {
  struct Case {
    std::string der;
    std::string r, s;
  };
  const std::string full(64, 'a');  // 0xaa...: needs a leading zero
  // In the last case 0x80 has its top bit set, so it is written 02 02 00 80 and the zero is
  // stripped on parsing. In the third, r has 31 bytes (length 0x1f) starting 0x77 and s has 32
  // bytes starting 0x7f, so neither needs a zero.
  const Case cases[] = {
      {"3006020101020102", "01", "02"},
      {"3046022100" + full + "022100" + full, full, full},
      {"3043021f" + std::string(62, '7') + "02207f" + std::string(62, 'f'), std::string(62, '7'),
       "7f" + std::string(62, 'f')},
      {"300702020080020101", "80", "01"},
  };
  for (const Case& c : cases) {
    const std::optional<EcdsaSignature> parsed = ParseDerSignature(Hex(c.der));
    ASSERT_TRUE(parsed.has_value()) << c.der;
    EXPECT_EQ(parsed->r, Number(c.r)) << c.der;
    EXPECT_EQ(parsed->s, Number(c.s)) << c.der;
  }
}

TEST(ParseDerSignature, RefusesEverythingElse) {
  const std::string full(64, 'a');
  const std::string cases[] = {
      "",
      "30",
      "3000",
      "3106020101020102",                     // not a SEQUENCE
      "3007020101020102",                     // length beyond the bytes
      "300602010102010200",                   // a byte after the SEQUENCE
      "3005020101020102",                     // SEQUENCE shorter than its integers
      "308106020101020102",                   // long form length
      "3006020101030102",                     // second element not an INTEGER
      "3003020101",                           // one integer only
      "3009020101020102020103",               // three integers
      "30050200020101",                       // empty integer
      "3006020100020101",                     // r is zero
      "3006020181020101",                     // negative r
      "300702020001020102",                   // needless leading zero
      "3046022100" + full + "0221ff" + full,  // negative s of 33 bytes
      "3046022100" + full + "02217f" + full,  // s of 33 bytes
      "3046022101" + full + "022100" + full,  // r above 2^256
      "3044022000" + std::string(62, '2') + "022000" + std::string(62, '2'),  // zero-padded
  };
  for (const std::string& der : cases) {
    EXPECT_FALSE(ParseDerSignature(Hex(der)).has_value()) << der;
  }
}

// Encoding must restore the same padding and lengths, such as a SEQUENCE length of 0x46 for two
// 33-byte integers.
TEST(EncodeDerSignature, WritesTheOneEncodingThatParsesBack) {
  const std::string full(64, 'a');
  for (const std::string& der :
       {std::string("3006020101020102"), "3046022100" + full + "022100" + full,
        "3043021f" + std::string(62, '7') + "02207f" + std::string(62, 'f'),
        std::string("300702020080020101")}) {
    const std::optional<EcdsaSignature> parsed = ParseDerSignature(Hex(der));
    ASSERT_TRUE(parsed.has_value()) << der;
    EXPECT_EQ(EncodeDerSignature(*parsed), Hex(der)) << der;
  }
}
