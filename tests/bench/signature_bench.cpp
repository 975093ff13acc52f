// The cost of the package signature check on an archive of MiB mebibytes (default 128, the
// archive of the update benchmark's 200 MB package): the download with and without the SHA-256
// taken as it streams (alternating, median of five each), the hashing alone over the same
// bytes from memory, the signature's download and the ECDSA check. Run by hand inside the test
// network:
//   /usr/bin/python3 tests/support/run_in_testnet.py --build-dir build --
//       build/tests/bench/signature_bench.exe [MiB]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "package/package_signature.h"
#include "remote/allowed_hosts.h"
#include "remote/http_client.h"
#include "remote/sha256.h"
#include "remote/signature_download.h"
#include "testing/file_bytes.h"
#include "testing/temp_dir.h"
#include "testing/test_site.h"
#include "util/file.h"
#include "util/path.h"

// The test publisher key, then the other key (generated from test-signing/).
const std::vector<PackagePublicKey>& SigningTestKeys();

namespace {

constexpr int kRuns = 5;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point begin) {
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A file of test-signing/ in the build folder (this program lies three folders below it).
std::vector<uint8_t> SigningFile(const std::wstring& name) {
  const std::wstring build = ParentPath(ParentPath(ParentPath(CurrentExecutablePath())));
  const std::string bytes = ReadBytes(JoinPath(JoinPath(build, L"test-signing"), name));
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t packageBytes = uint64_t{argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128} << 20;
  if (TestSitesFolder().empty()) {
    std::fprintf(stderr, "run inside the test network: tests/support/run_in_testnet.py\n");
    return 2;
  }
  const std::wstring host = AllowedHosts()[0];
  const std::wstring url = L"https://" + host + L"/Upgrade/package.zip";
  PublishPatternOnHost(host, L"/Upgrade/package.zip", packageBytes);
  TestFolder dir;
  std::wstring reason;

  std::vector<double> plain, hashed;
  Sha256Digest digest = {};
  for (int run = 0; run < kRuns; ++run) {
    for (const bool withDigest : {run % 2 == 0, run % 2 != 0}) {
      const Clock::time_point begin = Clock::now();
      if (!DownloadToFile(url, dir / L"package.zip", &reason, withDigest ? &digest : nullptr)) {
        std::fprintf(stderr, "download failed: %ls\n", reason.c_str());
        return 1;
      }
      (withDigest ? hashed : plain).push_back(SecondsSince(begin));
    }
  }

  // The hashing alone, over the downloaded bytes held in memory, in the download's pieces.
  const std::string bytes = ReadBytes(dir / L"package.zip");
  constexpr size_t kPiece = 1u << 20;
  std::vector<double> hashing;
  for (int run = 0; run < kRuns; ++run) {
    const Clock::time_point begin = Clock::now();
    Sha256 sha;
    Sha256Start(sha);
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
      Sha256Add(sha, reinterpret_cast<const uint8_t*>(bytes.data()) + at,
                std::min(kPiece, bytes.size() - at));
    }
    const std::optional<Sha256Digest> whole = Sha256Finish(sha);
    hashing.push_back(SecondsSince(begin));
    if (whole != digest) {
      std::fprintf(stderr, "digests differ\n");
      return 1;
    }
  }

  // The signature's own request and the ECDSA check (on the test vectors' signature).
  PublishOnHost(host, L"/Upgrade/package.zip.sig", std::string(72, 's'));
  const std::vector<uint8_t> signature = SigningFile(L"message.bin.sig");
  const std::vector<uint8_t> messageDigest = SigningFile(L"message.bin.sha256");
  Sha256Digest signedDigest = {};
  std::copy_n(messageDigest.begin(), signedDigest.size(), signedDigest.begin());
  std::vector<double> fetch, verify;
  for (int run = 0; run < kRuns; ++run) {
    Clock::time_point begin = Clock::now();
    if (!DownloadSignature(url, &reason)) {
      std::fprintf(stderr, "signature download failed: %ls\n", reason.c_str());
      return 1;
    }
    fetch.push_back(SecondsSince(begin));
    begin = Clock::now();
    // The other key first: a build with two keys, of which the second made the signature.
    if (CheckSignature(signedDigest, signature, {SigningTestKeys()[1], SigningTestKeys()[0]}) !=
        SignatureCheck::Verified) {
      std::fprintf(stderr, "signature not verified\n");
      return 1;
    }
    verify.push_back(SecondsSince(begin));
  }

  const double mib = static_cast<double>(packageBytes) / (1 << 20);
  std::printf("Package signature check on a %.0f MiB archive (median of %d)\n", mib, kRuns);
  std::printf("  download without SHA-256     %7.3f s (%6.1f MiB/s)\n", Median(plain),
              mib / Median(plain));
  std::printf("  download with SHA-256        %7.3f s (%6.1f MiB/s)  +%.3f s (%+.1f%%)\n",
              Median(hashed), mib / Median(hashed), Median(hashed) - Median(plain),
              100.0 * (Median(hashed) / Median(plain) - 1.0));
  std::printf("  SHA-256 alone, from memory   %7.3f s (%6.1f MiB/s)\n", Median(hashing),
              mib / Median(hashing));
  std::printf("  signature download           %7.3f s\n", Median(fetch));
  std::printf("  ECDSA P-256 check, two keys  %7.4f s\n", Median(verify));
  return 0;
}
