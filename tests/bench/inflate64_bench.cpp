// Decoding speed of the Deflate64 decoder against zlib's inflate on the same files: DEFLATE_ZIP
// and DEFLATE64_ZIP hold the same files, written by 7zz with Deflate and with Deflate64. Each
// entry's data is decoded from memory into a 256 KiB buffer that is thrown away, `rounds`
// times; the best round counts. Prints MB/s (of decoded output) of each and their ratio, for
// tests/bench/inflate64_bench.sh. Usage: inflate64_bench DEFLATE_ZIP DEFLATE64_ZIP [rounds]
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "package/inflate64.h"
#include "package/zip_reader.h"

namespace {

// The compressed data of each entry of `method`, in memory.
struct Packed {
  std::vector<std::string> data;
  uint64_t outputBytes = 0;
};

bool Load(const char* path, uint16_t method, Packed& packed) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  std::istringstream archive(bytes.str());
  ZipDirectory directory;
  if (!ReadZipDirectory(archive, directory, nullptr) ||
      !CheckZipEntries(archive, directory, nullptr)) {
    return false;
  }
  for (const ZipEntry& entry : directory.entries) {
    if (entry.isDirectory || entry.method != method) continue;
    packed.data.push_back(bytes.str().substr(entry.dataOffset, entry.compressedSize));
    packed.outputBytes += entry.uncompressedSize;
  }
  return !packed.data.empty();
}

// Decodes every entry with zlib; the bytes produced.
uint64_t InflateAll(const Packed& packed, std::vector<unsigned char>& buffer) {
  uint64_t produced = 0;
  for (const std::string& data : packed.data) {
    z_stream stream{};
    inflateInit2(&stream, -MAX_WBITS);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int status = Z_OK;
    while (status == Z_OK) {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      status = inflate(&stream, Z_NO_FLUSH);
      produced += buffer.size() - stream.avail_out;
    }
    inflateEnd(&stream);
  }
  return produced;
}

// Decodes every entry with Inflate64, given in 128 KiB pieces as extraction gives them.
uint64_t Inflate64All(const Packed& packed, Inflate64& stream) {
  constexpr size_t kPiece = 128 * 1024;
  uint64_t produced = 0;
  for (const std::string& data : packed.data) {
    Inflate64Start(stream);
    size_t given = 0;
    for (;;) {
      const unsigned char* out = nullptr;
      size_t size = 0;
      const Inflate64Status status = Inflate64Decode(stream, out, size);
      produced += size;
      if (status == Inflate64Status::kOutput) continue;
      if (status != Inflate64Status::kNeedInput) break;
      const size_t take = std::min(kPiece, data.size() - given);
      Inflate64Input(stream, data.data() + given, take, given + take == data.size());
      given += take;
    }
  }
  return produced;
}

// Seconds that one `decode()` takes; -1 when it does not produce `expected` bytes.
template <typename Decode>
double Seconds(uint64_t expected, Decode decode) {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t produced = decode();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return produced == expected ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: inflate64_bench DEFLATE_ZIP DEFLATE64_ZIP [rounds]\n");
    return 2;
  }
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
  Packed deflated, deflated64;
  if (!Load(argv[1], 8, deflated) || !Load(argv[2], 9, deflated64)) {
    std::fprintf(stderr, "no Deflate or no Deflate64 entries\n");
    return 1;
  }
  std::vector<unsigned char> buffer(256 * 1024);
  Inflate64 stream;
  // Alternating rounds, so that both see the same load on a shared machine.
  double zlibBest = 1e30, ownBest = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const double z = Seconds(deflated.outputBytes, [&] { return InflateAll(deflated, buffer); });
    const double own =
        Seconds(deflated64.outputBytes, [&] { return Inflate64All(deflated64, stream); });
    if (z < 0 || own < 0) {
      std::fprintf(stderr, "decoding failed\n");
      return 1;
    }
    zlibBest = std::min(zlibBest, z);
    ownBest = std::min(ownBest, own);
  }
  const double zlibRate = deflated.outputBytes / zlibBest / 1e6;
  const double ownRate = deflated64.outputBytes / ownBest / 1e6;
  std::printf("zlib_inflate_mb_per_s %.1f\ninflate64_mb_per_s %.1f\nratio %.2f\n", zlibRate,
              ownRate, ownRate / zlibRate);
  std::printf("deflate_entries %zu deflate64_entries %zu output_bytes %llu\n", deflated.data.size(),
              deflated64.data.size(), static_cast<unsigned long long>(deflated64.outputBytes));
  return 0;
}
