// Streaming decoder of Deflate64 (ZIP method 9, "enhanced deflate"): deflate with a 64 KiB
// window, length code 285 meaning 3 plus 16 extra bits (lengths up to 65538), and distance
// codes 30 and 31 (32769 and 49153 plus 14 extra bits). Plain C++, no other library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// What one Inflate64Decode call ended with.
enum class Inflate64Status {
  kNeedInput,  // every byte given so far is used up: give the next ones
  kOutput,     // the output buffer is full: hand the bytes on and call again
  kEnd,        // the last block has ended
  kBad,        // the data is not a valid Deflate64 stream
  kTruncated,  // the input ended before the last block did
};

// One entry of a decoding table: a symbol's meaning and how many bits its code takes.
struct Inflate64Code {
  uint16_t value = 0;  // literal byte, base length or distance, or first entry of a subtable
  uint8_t bits = 0;    // bits that this table level consumes
  uint8_t op = 0;      // extra bits (0..16), or a kind (literal, end of block, link, invalid)
};

// The state of one stream: unread input, the window with the output, the current block.
struct Inflate64 {
  std::vector<unsigned char> input;        // unread bytes, then zero padding
  size_t inputPos = 0;                     // next byte to load into `bitBuffer`
  size_t inputEnd = 0;                     // end of the bytes given
  bool lastInput = false;                  // no bytes follow `inputEnd`
  uint64_t bitBuffer = 0;                  // loaded bits, lowest first
  unsigned bitCount = 0;                   // valid bits in `bitBuffer`
  std::vector<unsigned char> output;       // the last 64 KiB already handed out, then new output
  size_t outputPos = 0;                    // end of the output
  size_t handedOut = 0;                    // end of what Inflate64Decode has handed out
  uint8_t mode = 0;                        // block header, Huffman block, stored block, end, failed
  bool finalBlock = false;                 // the current block is the last one
  bool fixedTables = false;                // `lengthTable` and `distanceTable` hold the fixed codes
  uint32_t storedLeft = 0;                 // bytes of the current stored block still to copy
  std::vector<Inflate64Code> lengthTable;  // literal/length code of the current block
  std::vector<Inflate64Code> distanceTable;  // distance code of the current block
};

// Makes `stream` ready for a new Deflate64 stream, reusing its buffers.
void Inflate64Start(Inflate64& stream);

// Hands the decoder the next input bytes (copied); `last` when no more will follow.
void Inflate64Input(Inflate64& stream, const void* data, size_t size, bool last);

// Decodes until the output buffer is full, the input is used up, the stream ends or fails.
// `out` and `outSize` give the bytes decoded by this call (valid until the next call).
Inflate64Status Inflate64Decode(Inflate64& stream, const unsigned char*& out, size_t& outSize);

// After kEnd: input bytes given beyond the end of the stream.
uint64_t Inflate64UnusedInput(const Inflate64& stream);
