#include "package/inflate64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// One step of a stream written by StreamWriter: literal bytes, a copy from earlier output,
// or a stored block.
struct Step {
  enum Kind { kLiterals, kCopy, kStored } kind;
  std::string bytes;      // kLiterals, kStored
  uint32_t length = 0;    // kCopy
  uint32_t distance = 0;  // kCopy
  bool longCode = false;  // kCopy: length code 285 even where 257..284 could say it
};

Step Literals(const std::string& bytes) { return {Step::kLiterals, bytes}; }
Step Copy(uint32_t length, uint32_t distance, bool longCode = false) {
  return {Step::kCopy, "", length, distance, longCode};
}
Step Stored(const std::string& bytes) { return {Step::kStored, bytes}; }

// Writes Deflate64 streams bit by bit, lowest bit first, with the fixed Huffman codes.
struct StreamWriter {
  std::string bytes;
  uint64_t pending = 0;
  unsigned pendingBits = 0;

  void Bits(uint32_t value, unsigned count) {
    pending |= uint64_t{value} << pendingBits;
    pendingBits += count;
    while (pendingBits >= 8) {
      bytes += static_cast<char>(pending & 0xFF);
      pending >>= 8;
      pendingBits -= 8;
    }
  }
  void AlignToByte() {
    if (pendingBits > 0) Bits(0, 8 - pendingBits);
  }
  // A Huffman code goes out from its first (highest) bit.
  void Code(uint32_t code, unsigned length) {
    for (unsigned i = length; i-- > 0;) Bits((code >> i) & 1, 1);
  }
  void LiteralLength(unsigned symbol) {
    if (symbol < 144) {
      Code(0x30 + symbol, 8);
    } else if (symbol < 256) {
      Code(0x190 + symbol - 144, 9);
    } else if (symbol < 280) {
      Code(symbol - 256, 7);
    } else {
      Code(0xC0 + symbol - 280, 8);
    }
  }
  void CopyStep(const Step& step) {
    static const uint16_t kLengthBase[] = {3,  4,  5,  6,   7,   8,   9,   10, 11, 13,
                                           15, 17, 19, 23,  27,  31,  35,  43, 51, 59,
                                           67, 83, 99, 115, 131, 163, 195, 227};
    static const uint8_t kLengthExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                           2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
    if (step.longCode || step.length > 258) {
      LiteralLength(285);
      Bits(step.length - 3, 16);
    } else {
      unsigned code = 27;
      while (kLengthBase[code] > step.length) --code;
      LiteralLength(257 + code);
      Bits(step.length - kLengthBase[code], kLengthExtra[code]);
    }
    // Distance codes: two per extra-bit count from 0 up, bases doubling.
    unsigned code = 0;
    uint32_t base = 1;
    for (; code < 31; ++code) {
      const unsigned extra = code < 2 ? 0 : code / 2 - 1;
      if (step.distance < base + (uint32_t{1} << extra)) break;
      base += uint32_t{1} << extra;
    }
    Code(code, 5);
    Bits(step.distance - base, code < 2 ? 0 : code / 2 - 1);
  }
  // A block of the steps: stored steps each as a stored block, the rest in fixed blocks.
  void Block(const std::vector<Step>& steps, bool last) {
    for (size_t i = 0; i < steps.size();) {
      const bool final = last && i + 1 == steps.size();
      if (steps[i].kind == Step::kStored) {
        Bits(final ? 1 : 0, 1);
        Bits(0, 2);
        AlignToByte();
        const uint32_t size = static_cast<uint32_t>(steps[i].bytes.size());
        Bits(size, 16);
        Bits(size ^ 0xFFFF, 16);
        bytes += steps[i].bytes;
        ++i;
        continue;
      }
      size_t end = i;
      while (end < steps.size() && steps[end].kind != Step::kStored) ++end;
      Bits(last && end == steps.size() ? 1 : 0, 1);
      Bits(1, 2);
      for (; i < end; ++i) {
        if (steps[i].kind == Step::kLiterals) {
          for (const char c : steps[i].bytes) LiteralLength(static_cast<unsigned char>(c));
        } else {
          CopyStep(steps[i]);
        }
      }
      LiteralLength(256);
    }
  }
  std::string Finish() {
    AlignToByte();
    return bytes;
  }
};

// The stream of the steps, and what decoding it must give, worked out step by step.
std::string Encode(const std::vector<Step>& steps) {
  StreamWriter writer;
  writer.Block(steps, true);
  return writer.Finish();
}

std::string Expected(const std::vector<Step>& steps) {
  std::string out;
  for (const Step& step : steps) {
    if (step.kind == Step::kCopy) {
      for (uint32_t i = 0; i < step.length; ++i) out += out[out.size() - step.distance];
    } else {
      out += step.bytes;
    }
  }
  return out;
}

// Decodes `stream` given in pieces of `piece` bytes; the status it ended with.
Inflate64Status Decode(const std::string& stream, size_t piece, std::string& out,
                       uint64_t* unused = nullptr) {
  Inflate64 state;
  Inflate64Start(state);
  out.clear();
  size_t given = 0;
  for (;;) {
    const unsigned char* data = nullptr;
    size_t size = 0;
    const Inflate64Status status = Inflate64Decode(state, data, size);
    out.append(reinterpret_cast<const char*>(data), size);
    if (status == Inflate64Status::kOutput) continue;
    if (status != Inflate64Status::kNeedInput) {
      if (unused) *unused = Inflate64UnusedInput(state);
      return status;
    }
    if (given == stream.size() && given > 0) return status;  // asks after the last byte
    const size_t take = std::min(piece, stream.size() - given);
    Inflate64Input(state, stream.data() + given, take, given + take == stream.size());
    given += take;
  }
}

std::string Pseudorandom(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

}  // namespace

// Each case exercises what Deflate64 adds to deflate or what the decoder does at its edges;
// every stream is decoded whole, in 1-byte pieces and in pieces of odd sizes.
TEST(Inflate64, DecodesDeflate64Codes) {
  const std::string history = Pseudorandom(60000, 7);
  const struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"length code 285 with its 16 extra bits, distance codes 30 and 31",
       {Stored(history), Copy(65538, 60000), Copy(3, 40000, true), Copy(100, 32769),
        Copy(70, 49153), Copy(65535, 65536)}},
      {"285 for short copies: 3 plus the extra bits, not deflate's 258",
       {Literals("abc"), Copy(3, 3, true), Copy(258, 1, true), Copy(258, 2)}},
      {"every deflate length and short distance",
       {Literals("0123456789abcdef"), Copy(3, 1), Copy(4, 2), Copy(10, 5), Copy(11, 7),
        Copy(18, 16), Copy(66, 8), Copy(257, 30), Copy(227, 20)}},
      {"output far beyond the decoder's buffer, stored blocks between",
       {Literals("x"), Copy(65538, 1), Copy(65538, 1), Stored("middle"), Copy(65538, 7),
        Copy(65538, 65536), Copy(65538, 13), Stored(history), Copy(65538, 60001), Copy(65538, 9),
        Literals("end")}},
      {"an empty stored block", {Stored("")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stream = Encode(c.steps);
    const std::string expected = Expected(c.steps);
    for (const size_t piece : {stream.size(), size_t{1}, size_t{1023}, size_t{4097}}) {
      SCOPED_TRACE(piece);
      std::string out;
      uint64_t unused = 99;
      ASSERT_EQ(Decode(stream, piece, out, &unused), Inflate64Status::kEnd);
      EXPECT_EQ(unused, 0u);
      ASSERT_EQ(out.size(), expected.size());
      EXPECT_TRUE(out == expected);
    }
  }
}

// Streams that are not valid, and valid ones with bytes after their end.
TEST(Inflate64, RefusesInvalidStreams) {
  auto bits = [](std::initializer_list<std::pair<uint32_t, unsigned>> fields) {
    StreamWriter writer;
    for (const auto& [value, count] : fields) writer.Bits(value, count);
    return writer.Finish() + std::string(8, '\0');
  };
  StreamWriter farBack;
  farBack.Block({Literals("ab"), Copy(5, 3)}, true);
  StreamWriter fixed286;
  fixed286.Bits(1, 1);
  fixed286.Bits(1, 2);
  fixed286.LiteralLength(286);
  const struct {
    const char* what;
    std::string stream;
    Inflate64Status status;
  } cases[] = {
      {"block type 3", bits({{1, 1}, {3, 2}}), Inflate64Status::kBad},
      {"stored length and complement disagree", bits({{1, 1}, {0, 2}, {0, 5}, {5, 16}, {5, 16}}),
       Inflate64Status::kBad},
      {"a copy from before the first byte", farBack.Finish(), Inflate64Status::kBad},
      {"literal/length symbol 286", fixed286.Finish() + std::string(8, '\0'),
       Inflate64Status::kBad},
      // HLIT 0, HDIST 0, 4 code length codes of length 0: no code at all.
      {"a dynamic block without codes", bits({{1, 1}, {2, 2}, {0, 5}, {0, 5}, {0, 4}, {0, 12}}),
       Inflate64Status::kBad},
      // Code length codes 16, 17, 18 and 0 all of length 1: four codes of one bit.
      {"an over-subscribed code", bits({{1, 1}, {2, 2}, {0, 5}, {0, 5}, {0, 4}, {0x249, 12}}),
       Inflate64Status::kBad},
      {"nothing at all", "", Inflate64Status::kTruncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const size_t piece : {size_t{1}, size_t{100000}}) {
      std::string out;
      EXPECT_EQ(Decode(c.stream, piece, out), c.status);
    }
  }

  const std::vector<Step> steps = {Literals("hello "), Copy(12, 6), Stored(Pseudorandom(3000, 1))};
  const std::string whole = Encode(steps);
  std::string out;
  uint64_t unused = 0;
  EXPECT_EQ(Decode(whole + "tail", 7, out, &unused), Inflate64Status::kEnd);
  EXPECT_EQ(unused, 4u);
  EXPECT_EQ(out, Expected(steps));
  // Cut anywhere, the stream is truncated (or, cut in a code, invalid); never complete.
  for (size_t size = 0; size < whole.size(); size += (size < 40 ? 1 : 97)) {
    for (const size_t piece : {size_t{1}, size_t{100000}}) {
      const Inflate64Status status = Decode(whole.substr(0, size), piece, out);
      EXPECT_TRUE(status == Inflate64Status::kTruncated || status == Inflate64Status::kBad)
          << size << " " << static_cast<int>(status);
    }
  }
}

// A known-answer stream assembled by hand, field by field, independently of the decoder and of
// StreamWriter: one fixed-code block. Each field is written as its bits in the order they are
// read from the stream: a Huffman code from its first (highest) bit, a number of extra bits from
// its lowest bit. Fixed codes: literal 0..143 = 0x30 + byte in 8 bits; length symbol 256..279
// = symbol - 256 in 7 bits, 280..287 = 0xC0 + symbol - 280 in 8 bits; distance symbol = itself in
// 5 bits. 7-Zip (7zz x) decodes the same bits, stored as method 9 in a ZIP, to the same output.
TEST(Inflate64, DecodesAHandAssembledStreamOfTheLongestMatchesAndFarthestDistances) {
  const char* const kFields[] = {
      "1",                 // BFINAL: the last block
      "10",                // BTYPE 1 (fixed codes), lowest bit first
      "01110001",          // literal 'A' (0x41): code 0x71
      "11000101",          // length symbol 285: code 0xC5
      "1111111111111111",  // 16 extra bits 65535: length 3 + 65535 = 65538, the longest
      "00000",             // distance symbol 0: distance 1; 'A' now 65539 times
      "01110010",          // literal 'B' (0x42): code 0x72
      "11000101",          // length symbol 285
      "0000000000000000",  // 16 extra bits 0: length 3 (not plain deflate's 258)
      "00000",             // distance 1; 'B' now 4 times
      "01110011",          // literal 'C' (0x43): code 0x73
      "11000101",          // length symbol 285
      "1101110000111001",  // 16 extra bits 39995 (0x9C3B): length 39998
      "00000",             // distance 1; 'C' now 39999 times, output 105542 bytes
      "11000101",          // length symbol 285
      "1000000000000000",  // 16 extra bits 1: length 4
      "11110",             // distance symbol 30: 32769 + 14 extra bits
      "11111100001110",    // 14 extra bits 7231 (0x1C3F): distance 40000, back to the last 'B':
                           // "BCCC"
      "01110100",          // literal 'D' (0x44): code 0x74
      "11000101",          // length symbol 285
      "0010110111000110",  // 16 extra bits 25524 (0x63B4): length 25527
      "00000",             // distance 1; 'D' now 25528 times, output 131074 bytes
      "11000101",          // length symbol 285
      "0100000000000000",  // 16 extra bits 2: length 5
      "11111",             // distance symbol 31: 49153 + 14 extra bits
      "11111111111111",    // 14 extra bits 16383: distance 65536, back to the last 'A': "ABBBB"
      "0000000",           // symbol 256: end of block
  };
  const struct {
    char byte;
    size_t count;
  } kOutput[] = {{'A', 65539}, {'B', 4},     {'C', 39999}, {'B', 1},
                 {'C', 3},     {'D', 25528}, {'A', 1},     {'B', 4}};

  std::string stream;
  size_t bit = 0;
  for (const char* field : kFields) {
    for (const char* c = field; *c != '\0'; ++c, ++bit) {
      if (bit % 8 == 0) stream += '\0';
      if (*c == '1') stream.back() = static_cast<char>(stream.back() | (1 << (bit % 8)));
    }
  }
  ASSERT_EQ(bit, 244u);
  std::string expected;
  for (const auto& run : kOutput) expected.append(run.count, run.byte);
  ASSERT_EQ(expected.size(), 131079u);

  for (const size_t piece : {stream.size(), size_t{1}, size_t{3}}) {
    SCOPED_TRACE(piece);
    std::string out;
    uint64_t unused = 99;
    ASSERT_EQ(Decode(stream, piece, out, &unused), Inflate64Status::kEnd);
    EXPECT_EQ(unused, 0u);
    ASSERT_EQ(out.size(), expected.size());
    // The first byte that differs, rather than two 128 KiB strings.
    const auto differ = std::mismatch(out.begin(), out.end(), expected.begin());
    EXPECT_EQ(differ.first - out.begin(), out.end() - out.begin());
  }
}
