#include "package/inflate64.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr size_t kWindowSize = 64 * 1024;
constexpr size_t kMaxMatch = 3 + 0xFFFF;
// Output is handed out once this much is in the buffer (the window plus 256 KiB of new bytes).
constexpr size_t kFlushAt = kWindowSize + 256 * 1024;
// One symbol started below kFlushAt ends below kFlushAt + kMaxMatch; copies run 8 bytes at a
// time and may write up to 7 bytes beyond their end.
constexpr size_t kOutputSize = kFlushAt + kMaxMatch + 16;
// More input than one block header (at most about 570 bytes) or one symbol with its extra
// bits can use: below this, more input is asked for before the next unit is decoded.
constexpr size_t kInputMargin = 1024;
// Zeros after the input, so that 8-byte loads near its end stay inside the buffer.
constexpr size_t kInputPadding = kInputMargin + 16;

constexpr unsigned kLengthRootBits = 10;
constexpr unsigned kDistanceRootBits = 8;
constexpr unsigned kCodeLengthBits = 7;
constexpr unsigned kMaxCodeBits = 15;
constexpr size_t kLengthSymbols = 288;
constexpr size_t kDistanceSymbols = 32;
// A root table and, for each symbol at most, one subtable of up to 2^(15 - root bits) entries.
constexpr size_t kLengthTableSize =
    (size_t{1} << kLengthRootBits) +
    kLengthSymbols * (size_t{1} << (kMaxCodeBits - kLengthRootBits));
constexpr size_t kDistanceTableSize =
    (size_t{1} << kDistanceRootBits) +
    kDistanceSymbols * (size_t{1} << (kMaxCodeBits - kDistanceRootBits));

// Kinds in Inflate64Code::op; values up to 16 are the count of extra bits after a base.
constexpr uint8_t kOpLink = 0x40;  // | subtable bits
constexpr uint8_t kOpLiteral = 0x80;
constexpr uint8_t kOpEndOfBlock = 0x81;
constexpr uint8_t kOpInvalid = 0x82;

enum Mode : uint8_t { kModeHeader, kModeHuffman, kModeStored, kModeEnd, kModeFailed };

// Base lengths and extra bits of the length symbols 257..285; 285 is Deflate64's own.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Base distances and extra bits of the distance symbols 0..31; 30 and 31 are Deflate64's own.
constexpr uint16_t kDistanceBase[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                        17,   25,   33,   49,    65,    97,    129,   193,
                                        257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                        4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t kDistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                        7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic block gives the code length code's lengths.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

enum class Alphabet { kLiteralLength, kDistance, kCodeLength };

// What a symbol means once decoded.
Inflate64Code SymbolMeaning(Alphabet alphabet, unsigned symbol) {
  Inflate64Code code;
  switch (alphabet) {
    case Alphabet::kLiteralLength:
      if (symbol < 256) {
        code.op = kOpLiteral;
        code.value = static_cast<uint16_t>(symbol);
      } else if (symbol == 256) {
        code.op = kOpEndOfBlock;
      } else if (symbol <= 285) {
        code.op = kLengthExtra[symbol - 257];
        code.value = kLengthBase[symbol - 257];
      } else {
        code.op = kOpInvalid;
      }
      break;
    case Alphabet::kDistance:
      code.op = kDistanceExtra[symbol];
      code.value = kDistanceBase[symbol];
      break;
    case Alphabet::kCodeLength:
      code.op = kOpLiteral;
      code.value = static_cast<uint16_t>(symbol);
      break;
  }
  return code;
}

unsigned ReverseBits(unsigned code, unsigned length) {
  unsigned reversed = 0;
  for (unsigned i = 0; i < length; ++i, code >>= 1) reversed = (reversed << 1) | (code & 1);
  return reversed;
}

// Builds the decoding table of a canonical Huffman code from its code lengths: a root table
// indexed by the next `rootBits` bits, with a subtable for each root entry whose codes are
// longer. Codes that the lengths leave unused decode as invalid. False when the lengths
// over-subscribe the code space.
bool BuildTable(const uint8_t* lengths, unsigned count, Alphabet alphabet, unsigned rootBits,
                std::vector<Inflate64Code>& table) {
  std::array<unsigned, kMaxCodeBits + 1> perLength{};
  for (unsigned s = 0; s < count; ++s) ++perLength[lengths[s]];
  perLength[0] = 0;
  int left = 1;
  for (unsigned length = 1; length <= kMaxCodeBits; ++length) {
    left = (left << 1) - static_cast<int>(perLength[length]);
    if (left < 0) return false;
  }
  std::array<unsigned, kMaxCodeBits + 2> next{};
  for (unsigned length = 1, code = 0; length <= kMaxCodeBits; ++length) {
    code = (code + perLength[length - 1]) << 1;
    next[length] = code;
  }

  const size_t rootSize = size_t{1} << rootBits;
  Inflate64Code invalid;
  invalid.op = kOpInvalid;
  table.assign(rootSize, invalid);
  // Reversed codes (the stream sends codes from their first bit, read lowest first).
  std::array<uint16_t, kLengthSymbols> reversed{};
  std::array<uint8_t, size_t{1} << kLengthRootBits> longest{};
  for (unsigned s = 0; s < count; ++s) {
    const unsigned length = lengths[s];
    if (length == 0) continue;
    reversed[s] = static_cast<uint16_t>(ReverseBits(next[length]++, length));
    if (length > rootBits) {
      uint8_t& most = longest[reversed[s] & (rootSize - 1)];
      most = std::max<uint8_t>(most, static_cast<uint8_t>(length));
    }
  }
  for (size_t prefix = 0; prefix < rootSize; ++prefix) {
    if (longest[prefix] == 0) continue;
    const unsigned subBits = longest[prefix] - rootBits;
    Inflate64Code& link = table[prefix];
    link.op = static_cast<uint8_t>(kOpLink | subBits);
    link.bits = static_cast<uint8_t>(rootBits);
    link.value = static_cast<uint16_t>(table.size());
    table.resize(table.size() + (size_t{1} << subBits), invalid);
  }
  for (unsigned s = 0; s < count; ++s) {
    const unsigned length = lengths[s];
    if (length == 0) continue;
    Inflate64Code code = SymbolMeaning(alphabet, s);
    if (length <= rootBits) {
      code.bits = static_cast<uint8_t>(length);
      for (size_t i = reversed[s]; i < rootSize; i += size_t{1} << length) table[i] = code;
    } else {
      const Inflate64Code link = table[reversed[s] & (rootSize - 1)];
      const size_t subSize = size_t{1} << (link.op & ~kOpLink);
      code.bits = static_cast<uint8_t>(length - rootBits);
      for (size_t i = reversed[s] >> rootBits; i < subSize; i += size_t{1} << code.bits) {
        table[link.value + i] = code;
      }
    }
  }
  return true;
}

// The decoder's hot state in locals; written back when a call returns.
struct Cursor {
  const unsigned char* in;
  uint64_t bits;
  unsigned count;

  // Loads whole bytes until at least 56 bits are valid. Reads 8 bytes at `in`, which the
  // padding after the input always allows.
  void Refill() {
    uint64_t word;
    std::memcpy(&word, in, sizeof word);
    bits |= word << count;
    in += (63 - count) >> 3;
    count |= 56;
  }
  uint32_t Peek(unsigned n) const { return static_cast<uint32_t>(bits & ((uint64_t{1} << n) - 1)); }
  void Drop(unsigned n) {
    bits >>= n;
    count -= n;
  }
  uint32_t Take(unsigned n) {
    const uint32_t value = Peek(n);
    Drop(n);
    return value;
  }
  // Gives back the whole bytes loaded but not used, and drops the bits above `count`.
  void Unload() {
    in -= count >> 3;
    count &= 7;
    bits &= (uint64_t{1} << count) - 1;
  }
};

// Decodes one symbol with a table built by BuildTable; needs 15 valid bits.
Inflate64Code DecodeSymbol(Cursor& c, const Inflate64Code* table, unsigned rootBits) {
  Inflate64Code code = table[c.Peek(rootBits)];
  if ((code.op & 0xC0) == kOpLink) {
    c.Drop(code.bits);
    code = table[code.value + c.Peek(code.op & ~kOpLink)];
  }
  c.Drop(code.bits);
  return code;
}

void UseFixedTables(Inflate64& s) {
  if (s.fixedTables) return;
  uint8_t lengths[kLengthSymbols + kDistanceSymbols];
  std::fill(lengths, lengths + 144, 8);
  std::fill(lengths + 144, lengths + 256, 9);
  std::fill(lengths + 256, lengths + 280, 7);
  std::fill(lengths + 280, lengths + 288, 8);
  std::fill(lengths + 288, lengths + 320, 5);
  BuildTable(lengths, kLengthSymbols, Alphabet::kLiteralLength, kLengthRootBits, s.lengthTable);
  BuildTable(lengths + kLengthSymbols, kDistanceSymbols, Alphabet::kDistance, kDistanceRootBits,
             s.distanceTable);
  s.fixedTables = true;
}

// Reads a dynamic block's code descriptions and builds its tables. False on invalid ones.
bool ReadDynamicTables(Inflate64& s, Cursor& c) {
  c.Refill();
  const unsigned lengthCount = c.Take(5) + 257;
  const unsigned distanceCount = c.Take(5) + 1;
  const unsigned codeLengthCount = c.Take(4) + 4;
  uint8_t codeLengths[19] = {};
  for (unsigned i = 0; i < codeLengthCount; ++i) {
    if (c.count < 3) c.Refill();
    codeLengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(c.Take(3));
  }
  std::vector<Inflate64Code> codeLengthTable;
  if (!BuildTable(codeLengths, 19, Alphabet::kCodeLength, kCodeLengthBits, codeLengthTable)) {
    return false;
  }
  uint8_t lengths[kLengthSymbols + kDistanceSymbols] = {};
  const unsigned total = lengthCount + distanceCount;
  for (unsigned i = 0; i < total;) {
    c.Refill();
    const Inflate64Code code = codeLengthTable[c.Peek(kCodeLengthBits)];
    if (code.op == kOpInvalid) return false;
    c.Drop(code.bits);
    unsigned repeat = 1;
    uint8_t length = static_cast<uint8_t>(code.value);
    if (code.value == 16) {
      if (i == 0) return false;
      length = lengths[i - 1];
      repeat = 3 + c.Take(2);
    } else if (code.value == 17) {
      length = 0;
      repeat = 3 + c.Take(3);
    } else if (code.value == 18) {
      length = 0;
      repeat = 11 + c.Take(7);
    }
    if (repeat > total - i) return false;
    std::fill(lengths + i, lengths + i + repeat, length);
    i += repeat;
  }
  if (lengths[256] == 0) return false;  // a block that cannot end
  s.fixedTables = false;
  return BuildTable(lengths, lengthCount, Alphabet::kLiteralLength, kLengthRootBits,
                    s.lengthTable) &&
         BuildTable(lengths + lengthCount, distanceCount, Alphabet::kDistance, kDistanceRootBits,
                    s.distanceTable);
}

}  // namespace

void Inflate64Start(Inflate64& stream) {
  stream.input.assign(kInputPadding, 0);
  stream.inputPos = 0;
  stream.inputEnd = 0;
  stream.lastInput = false;
  stream.bitBuffer = 0;
  stream.bitCount = 0;
  stream.output.resize(kOutputSize);
  stream.outputPos = 0;
  stream.handedOut = 0;
  stream.mode = kModeHeader;
  stream.finalBlock = false;
  stream.fixedTables = false;
  stream.storedLeft = 0;
  stream.lengthTable.reserve(kLengthTableSize);
  stream.distanceTable.reserve(kDistanceTableSize);
}

void Inflate64Input(Inflate64& stream, const void* data, size_t size, bool last) {
  // Whole bytes still in the bit buffer go back to the input, which then starts at 0.
  Cursor c{stream.input.data() + stream.inputPos, stream.bitBuffer, stream.bitCount};
  c.Unload();
  const size_t start = static_cast<size_t>(c.in - stream.input.data());
  const size_t kept = stream.inputEnd > start ? stream.inputEnd - start : 0;
  std::memmove(stream.input.data(), stream.input.data() + start, kept);
  stream.input.resize(kept + size + kInputPadding);
  if (size > 0) std::memcpy(stream.input.data() + kept, data, size);
  std::fill(stream.input.begin() + static_cast<std::ptrdiff_t>(kept + size), stream.input.end(), 0);
  stream.inputPos = 0;
  stream.inputEnd = kept + size;
  stream.lastInput = last;
  stream.bitBuffer = c.bits;
  stream.bitCount = c.count;
}

uint64_t Inflate64UnusedInput(const Inflate64& stream) {
  const uint64_t usedBits = uint64_t{stream.inputPos} * 8 - stream.bitCount;
  const uint64_t usedBytes = (usedBits + 7) / 8;
  return usedBytes < stream.inputEnd ? stream.inputEnd - usedBytes : 0;
}

Inflate64Status Inflate64Decode(Inflate64& s, const unsigned char*& out, size_t& outSize) {
  // The bytes handed out last time are no longer needed beyond the window.
  if (s.outputPos >= kFlushAt) {
    std::memmove(s.output.data(), s.output.data() + s.outputPos - kWindowSize, kWindowSize);
    s.outputPos = kWindowSize;
    s.handedOut = kWindowSize;
  }
  unsigned char* const window = s.output.data();
  unsigned char* o = window + s.outputPos;
  unsigned char* const flushAt = window + kFlushAt;
  const unsigned char* const inputBase = s.input.data();
  const unsigned char* const inputEnd = inputBase + s.inputEnd;
  // Units start only below this point: with more input to come, while a whole unit is surely
  // there; after the last input, until the loaded bits surely run past its end.
  const unsigned char* const inputLimit =
      s.lastInput ? inputEnd + 8
                  : (s.inputEnd > kInputMargin ? inputEnd - kInputMargin : inputBase);
  Cursor c{inputBase + s.inputPos, s.bitBuffer, s.bitCount};
  const Inflate64Code* lengthTable = s.lengthTable.data();
  const Inflate64Code* distanceTable = s.distanceTable.data();

  const bool enoughInput = s.lastInput || s.inputEnd > kInputMargin;

  Inflate64Status status = Inflate64Status::kBad;
  for (;;) {
    if (s.mode == kModeFailed) break;
    if (s.mode == kModeEnd) {
      status = Inflate64Status::kEnd;
      break;
    }
    if (o >= flushAt) {
      status = Inflate64Status::kOutput;
      break;
    }
    if (!enoughInput || c.in > inputLimit ||
        (s.mode == kModeStored && s.storedLeft > 0 && c.in >= inputEnd)) {
      status = s.lastInput ? Inflate64Status::kTruncated : Inflate64Status::kNeedInput;
      break;
    }
    if (s.mode == kModeHeader) {
      c.Refill();
      s.finalBlock = c.Take(1) != 0;
      const unsigned type = c.Take(2);
      if (type == 0) {
        // A stored block starts at a byte boundary with its length and the length's complement.
        c.Drop(c.count & 7);
        c.Unload();
        if (inputEnd - c.in < 4) {
          status = s.lastInput ? Inflate64Status::kTruncated : Inflate64Status::kNeedInput;
          break;
        }
        const uint32_t length = c.in[0] | (c.in[1] << 8);
        const uint32_t complement = c.in[2] | (c.in[3] << 8);
        c.in += 4;
        if ((length ^ 0xFFFF) != complement) {
          s.mode = kModeFailed;
          status = Inflate64Status::kBad;
          break;
        }
        s.storedLeft = length;
        s.mode = kModeStored;
      } else if (type == 1) {
        UseFixedTables(s);
        s.mode = kModeHuffman;
      } else if (type == 2 && ReadDynamicTables(s, c)) {
        s.mode = kModeHuffman;
      } else {
        s.mode = kModeFailed;
        status = Inflate64Status::kBad;
        break;
      }
      lengthTable = s.lengthTable.data();
      distanceTable = s.distanceTable.data();
    } else if (s.mode == kModeStored) {
      const size_t n = std::min<size_t>(
          {s.storedLeft, static_cast<size_t>(inputEnd - c.in), static_cast<size_t>(flushAt - o)});
      std::memcpy(o, c.in, n);
      o += n;
      c.in += n;
      s.storedLeft -= static_cast<uint32_t>(n);
      if (s.storedLeft == 0) s.mode = s.finalBlock ? kModeEnd : kModeHeader;
    } else {
      // The hot loop: one symbol per round while input and output room are surely there.
      bool failed = false;
      while (o < flushAt && c.in <= inputLimit) {
        c.Refill();
        Inflate64Code code = DecodeSymbol(c, lengthTable, kLengthRootBits);
        if (code.op == kOpLiteral) {
          *o++ = static_cast<unsigned char>(code.value);
          continue;
        }
        if (code.op > 16) {
          if (code.op == kOpEndOfBlock) {
            s.mode = s.finalBlock ? kModeEnd : kModeHeader;
          } else {
            failed = true;
          }
          break;
        }
        const size_t length = code.value + c.Take(code.op);
        if (c.count < 29) c.Refill();
        code = DecodeSymbol(c, distanceTable, kDistanceRootBits);
        if (code.op > 16) {
          failed = true;
          break;
        }
        const size_t distance = code.value + c.Take(code.op);
        if (distance > static_cast<size_t>(o - window)) {
          failed = true;
          break;
        }
        const unsigned char* from = o - distance;
        unsigned char* const end = o + length;
        if (distance >= 8) {
          do {
            std::memcpy(o, from, 8);
            o += 8;
            from += 8;
          } while (o < end);
        } else if (distance == 1) {
          std::memset(o, *from, length);
        } else {
          for (size_t i = 0; i < length; ++i) o[i] = from[i];
        }
        o = end;
      }
      if (failed) {
        s.mode = kModeFailed;
        status = Inflate64Status::kBad;
        break;
      }
    }
  }
  // The last block's end must come from the input, not from the padding after it.
  if (status == Inflate64Status::kEnd &&
      uint64_t(c.in - inputBase) * 8 - c.count > uint64_t{s.inputEnd} * 8) {
    status = Inflate64Status::kTruncated;
  }
  if (status == Inflate64Status::kTruncated) s.mode = kModeFailed;
  s.inputPos = static_cast<size_t>(c.in - inputBase);
  s.bitBuffer = c.bits;
  s.bitCount = c.count;
  s.outputPos = static_cast<size_t>(o - window);
  out = window + s.handedOut;
  outSize = s.outputPos - s.handedOut;
  s.handedOut = s.outputPos;
  return status;
}
