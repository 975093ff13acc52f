// The package's SHA-256 taken while it streams to disk, and the release statement beside the
// package fetched from the primary, else the fallback host; run through
// tests/support/run_in_testnet.py.
#include <gtest/gtest.h>

#include "remote/allowed_hosts.h"
#include "remote/http_client.h"
#include "remote/sha256.h"
#include "remote/statement_download.h"
#include "testing/file_bytes.h"
#include "testing/net_test.h"
#include "testing/temp_dir.h"
#include "testing/test_site.h"

namespace {

const std::wstring& Primary() { return AllowedHosts()[0]; }
const std::wstring& Fallback() { return AllowedHosts()[1]; }
const std::wstring& Third() { return AllowedHosts()[2]; }

std::vector<uint8_t> AsBytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

using StatementNet = NetTest;

}  // namespace

TEST_F(StatementNet, DownloadToFileHashesTheBodyAsItArrives) {
  // Several read pieces, and a size that is not a multiple of any of them.
  const uint64_t size = (3u << 20) + 12345;
  PublishPatternOnHost(Primary(), L"/hash/pkg.zip", size);
  Sha256Digest digest = {};
  std::wstring reason;
  ASSERT_TRUE(DownloadToFile(L"https://" + Primary() + L"/hash/pkg.zip", dir_ / L"pkg.zip", &reason,
                             &digest))
      << reason;
  const std::string written = ReadBytes(dir_ / L"pkg.zip");
  ASSERT_EQ(written.size(), size);
  EXPECT_EQ(digest, Sha256Of(AsBytes(written)));

  // A failed transfer leaves the digest as it was.
  SetFaultOnHost(Primary(), L"/hash/cut.zip", "truncate 1000");
  PublishPatternOnHost(Primary(), L"/hash/cut.zip", 100000);
  const Sha256Digest before = digest;
  EXPECT_FALSE(DownloadToFile(L"https://" + Primary() + L"/hash/cut.zip", dir_ / L"cut.zip",
                              &reason, &digest));
  EXPECT_EQ(digest, before);
}

TEST_F(StatementNet, StatementComesFromThePrimaryElseTheFallbackHost) {
  struct Case {
    const char* what;
    std::string primary, primaryFault, fallback;
    std::optional<std::string> expected;
  };
  const std::string oneKiB(1024, 's');
  const Case cases[] = {
      {"primary only", "statement-p", "", "", "statement-p"},
      {"both: the primary's", "statement-p", "", "statement-f", "statement-p"},
      {"fallback only", "", "", "statement-f", "statement-f"},
      {"primary fails", "statement-p", "status 500", "statement-f", "statement-f"},
      {"exactly 1 KiB", oneKiB, "", "", oneKiB},
      {"primary too large", oneKiB + "s", "", "statement-f", "statement-f"},
      {"both too large", oneKiB + "s", "", oneKiB + "t", std::nullopt},
      {"neither", "", "", "", std::nullopt},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::wstring path = L"/Upgrade/agent-" + std::to_wstring(++index) + L".zip";
    if (!c.primary.empty()) PublishOnHost(Primary(), path + L".release", c.primary);
    if (!c.primaryFault.empty()) SetFaultOnHost(Primary(), path + L".release", c.primaryFault);
    if (!c.fallback.empty()) PublishOnHost(Fallback(), path + L".release", c.fallback);
    std::wstring reason;
    const std::optional<std::vector<uint8_t>> got =
        DownloadStatement(L"https://" + Primary() + path, &reason);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << reason;
      EXPECT_EQ(*got, AsBytes(*c.expected)) << c.what;
    } else {
      EXPECT_FALSE(got.has_value()) << c.what;
    }
  }
  const std::vector<std::wstring> requests = TestSiteRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().rfind(Fallback() + L"\t443\tGET\t/Upgrade/agent-8.zip.release\t", 0),
            0u)
      << requests.back();
}

TEST_F(StatementNet, ALinkOutsideThePrimarysUpgradeFolderHasNoFallback) {
  PublishOnHost(Fallback(), L"/Upgrade/elsewhere.zip.release", "statement-f");
  std::wstring reason;
  EXPECT_FALSE(DownloadStatement(L"https://" + Third() + L"/Upgrade/elsewhere.zip", &reason));
  EXPECT_EQ(reason, L"HTTP status is not success: 404");
  EXPECT_FALSE(DownloadStatement(L"https://not-allowed.example/Upgrade/x.zip", &reason));
  EXPECT_EQ(reason, L"Host is not in the allowed list: not-allowed.example");
  EXPECT_EQ(
      TestSiteRequests().back().rfind(Third() + L"\t443\tGET\t/Upgrade/elsewhere.zip.release", 0),
      0u);
}
