// libFuzzer target for the Deflate64 decoder: the input's first byte chooses a piece size,
// the rest is a raw stream. The stream is decoded twice, whole and in pieces of that size;
// beyond "no crash, no sanitizer report", both runs must end alike with the same output, a
// decoder that asks for input it was told is the last is a finding, and so is a stream that
// ends having used more input than it was given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "package/inflate64.h"

namespace {

// More output than this ends a run early: a small input can describe a lot of output.
constexpr size_t kOutputLimit = 8 * 1024 * 1024;

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "fuzz_inflate64: %s\n", what);
  std::abort();
}

// What one run ended with; `output` holds what was decoded.
struct Run {
  Inflate64Status status = Inflate64Status::kBad;
  std::string output;
  bool stopped = false;  // ended at kOutputLimit
};

Run Decode(const uint8_t* data, size_t size, size_t piece) {
  Run run;
  Inflate64 stream;
  Inflate64Start(stream);
  size_t given = 0;
  bool lastGiven = false;
  for (;;) {
    const unsigned char* out = nullptr;
    size_t outSize = 0;
    run.status = Inflate64Decode(stream, out, outSize);
    run.output.append(reinterpret_cast<const char*>(out), outSize);
    if (run.output.size() > kOutputLimit) {
      run.stopped = true;
      run.output.resize(kOutputLimit);
      return run;
    }
    if (run.status == Inflate64Status::kOutput) continue;
    if (run.status != Inflate64Status::kNeedInput) break;
    if (lastGiven) Finding("asked for input after the last");
    const size_t take = std::min(piece, size - given);
    lastGiven = given + take == size;
    Inflate64Input(stream, data + given, take, lastGiven);
    given += take;
  }
  if (run.status == Inflate64Status::kEnd && Inflate64UnusedInput(stream) > size) {
    Finding("more unused input than was given");
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] * 7;
  const Run whole = Decode(data + 1, size - 1, size);
  const Run pieces = Decode(data + 1, size - 1, piece);
  const size_t common = std::min(whole.output.size(), pieces.output.size());
  if (whole.output.compare(0, common, pieces.output, 0, common) != 0) {
    Finding("pieces and the whole decode to different bytes");
  }
  if (!whole.stopped && !pieces.stopped &&
      (whole.status != pieces.status || whole.output.size() != pieces.output.size())) {
    Finding("pieces and the whole end differently");
  }
  return 0;
}
