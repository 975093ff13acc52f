// Real transfers against the local update hosts; run through tests/support/run_in_testnet.py.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "remote/allowed_hosts.h"
#include "remote/http_client.h"
#include "testing/file_bytes.h"
#include "testing/net_test.h"
#include "testing/temp_dir.h"
#include "testing/test_site.h"
#include "util/path.h"

namespace {

// The first entry of AllowedHosts() is the host most requests go to. The redirect test also reads
// entry 1, so these tests need at least two allowed hosts.
const std::wstring& Primary() { return AllowedHosts()[0]; }

std::wstring Url(const std::wstring& path, uint16_t port = 0) {
  return L"https://" + Primary() + (port ? L":" + std::to_wstring(port) : L"") + path;
}

// Byte i is i % 251, so the bytes run 0..250 and then start again at 0. Byte 251 is 0 and byte 252
// is 1.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// The names in a folder, sorted.
std::vector<std::wstring> Entries(const std::wstring& folder) {
  // The iterator's order is not fixed, so the names are collected and then sorted. This lets tests
  // compare them against a literal vector.
  std::vector<std::wstring> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().wstring());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// True when the file holds exactly the pattern of PublishPatternOnHost, read piece by piece.
bool HoldsPattern(const std::wstring& path, uint64_t size) {
  // A missing file leaves the stream failed. The loop then never runs, and the result is true only
  // for a size of 0.
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  // A piece of 251 * 4096 bytes is a whole number of pattern cycles. Each piece read from the file
  // therefore starts at pattern offset 0 and can be compared against the same expected block.
  const std::string expected = Pattern(251 * 4096);
  std::string piece(expected.size(), '\0');
  uint64_t seen = 0;
  // The gcount() test keeps the last, partial piece. read() fails on that piece even though it
  // filled some bytes.
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    const size_t got = static_cast<size_t>(in.gcount());
    // Only the bytes actually read are compared, so a short final piece is checked against the
    // start of the block.
    if (piece.compare(0, got, expected, 0, got) != 0) return false;
    seen += got;
  }
  // Comparing the count catches a file that holds the right bytes but is shorter or longer than
  // the size asked for.
  return seen == size;
}

// "HTTP request failed. WinHTTP error: " and a WinHTTP code (12001 to 12199).
bool IsWinHttpRequestFailure(const std::wstring& reason) {
  const std::wstring prefix = L"HTTP request failed. WinHTTP error: ";
  // rfind with position 0 only matches at the start, so this is a prefix test.
  if (reason.rfind(prefix, 0) != 0) return false;
  const std::wstring code = reason.substr(prefix.size());
  // The code must be exactly five digits, which makes stoul safe here. The range check then keeps
  // 12001 to 12199 and rejects values such as 12000 or 12200.
  return code.size() == 5 && code.find_first_not_of(L"0123456789") == std::wstring::npos &&
         std::stoul(code) > 12000 && std::stoul(code) < 12200;
}

using HttpClientNet = NetTest;

}  // namespace

// The published body starts with the UTF-8 byte order mark and holds a two-byte "é". The expected
// text has no mark and has é as one wide character, with CRLF and LF kept as sent.
TEST_F(HttpClientNet, DownloadsTextWithoutTheMarkAndSendsThePathAsWritten) {
  PublishOnHost(Primary(), L"/text/link.txt",
                "\xEF\xBB\xBF"
                "caf\xC3\xA9\r\nsecond line\n");
  // The reason is preset to show that a successful call leaves it alone. Only failures write to
  // it.
  std::wstring reason = L"earlier";
  EXPECT_EQ(DownloadText(Url(L"/text/link.txt"), &reason), L"caf\u00E9\r\nsecond line\n");
  // The query is sent exactly as written (%41 is not decoded), and the fragment is not sent. The
  // request log below checks both.
  EXPECT_EQ(DownloadText(Url(L"/text/link.txt?a=1&b=%41#frag"), &reason),
            L"caf\u00E9\r\nsecond line\n");
  EXPECT_EQ(reason, L"earlier");

  // Nothing after the host: the request asks for "/" (a folder on the test host: 404).
  EXPECT_FALSE(DownloadText(L"https://" + Primary(), &reason).has_value());
  EXPECT_EQ(reason, L"HTTP status is not success: 404");

  // Each logged request is a tab-separated line: host, port, method, path, a user agent field, and
  // last a comma-separated list of header names. The newest entry is at the back.
  const std::vector<std::wstring> requests = TestSiteRequests();
  ASSERT_GE(requests.size(), 3u);
  // All three requests went to the primary host on the default port 443.
  const std::wstring host = Primary() + L"\t443\tGET\t";
  EXPECT_EQ(requests[requests.size() - 3].rfind(host + L"/text/link.txt\tOrvane.Setup/1.0\t", 0),
            0u)
      << requests[requests.size() - 3];
  EXPECT_EQ(requests[requests.size() - 2].rfind(host + L"/text/link.txt?a=1&b=%41", 0), 0u)
      << requests[requests.size() - 2];
  EXPECT_EQ(requests.back().rfind(host + L"/\tOrvane.Setup/1.0\t", 0), 0u) << requests.back();

  // A plain GET: no headers beyond those the platform always sends.
  for (size_t i = requests.size() - 3; i < requests.size(); ++i) {
    // The header names are the text after the last tab. A trailing comma is added so the loop
    // below also yields the final name.
    std::wstring names = requests[i].substr(requests[i].rfind(L'\t') + 1) + L",";
    for (size_t start = 0, end; (end = names.find(L',', start)) != std::wstring::npos;
         start = end + 1) {
      const std::wstring name = names.substr(start, end - start);
      EXPECT_TRUE(name == L"Host" || name == L"User-Agent" || name == L"Connection") << name;
    }
  }
}

TEST_F(HttpClientNet, TextBodiesUpToOneMebibyteAreReadWholeAndLargerOnesRefused) {
  // 1 << 20 is 1048576 bytes, the largest body accepted. The next file is one byte over.
  PublishOnHost(Primary(), L"/text/exact.txt", std::string(1 << 20, 'a'));
  PublishOnHost(Primary(), L"/text/over.txt", std::string((1 << 20) + 1, 'a'));
  PublishOnHost(Primary(), L"/text/chunked.txt", std::string(3 << 20, 'a'));
  // Chunked transfer declares no length, so the 3 MiB body can only be refused while it is being
  // read. It gets the same reason as a declared oversize length.
  SetFaultOnHost(Primary(), L"/text/chunked.txt", "chunked");  // no length declared

  std::wstring reason = L"earlier";
  // HttpGet returns the raw bytes. Here it is checked at the same 1 MiB size that DownloadText
  // accepts.
  const std::optional<std::vector<uint8_t>> exact = HttpGet(Url(L"/text/exact.txt"), &reason);
  ASSERT_TRUE(exact.has_value()) << reason;
  EXPECT_EQ(exact->size(), 1u << 20);
  EXPECT_EQ(DownloadText(Url(L"/text/exact.txt"), &reason)->size(), 1u << 20);
  EXPECT_EQ(reason, L"earlier");
  for (const wchar_t* path : {L"/text/over.txt", L"/text/chunked.txt"}) {
    reason = L"earlier";
    EXPECT_FALSE(DownloadText(Url(path), &reason).has_value()) << path;
    EXPECT_EQ(reason, L"Response body is too large.") << path;
  }
}

TEST_F(HttpClientNet, DownloadsFilesOfOneAndOneHundredMebibytes) {
  // The sizes are 1048576 and 104857600 bytes. Each is written with Pattern and checked by
  // HoldsPattern in pieces, so the 100 MiB file is never held whole in memory.
  for (const uint64_t size : {uint64_t{1} << 20, uint64_t{100} << 20}) {
    const std::wstring path = L"/files/" + std::to_wstring(size) + L".bin";
    PublishPatternOnHost(Primary(), path, size);
    const std::wstring destination = dir_ / (std::to_wstring(size) + L".bin");
    std::wstring reason = L"earlier";
    ASSERT_TRUE(DownloadToFile(Url(path), destination, &reason)) << reason;
    EXPECT_EQ(reason, L"earlier");
    EXPECT_TRUE(HoldsPattern(destination, size)) << size;
  }
  // Sorted, "1048576.bin" comes first because '.' sorts before '0'. Any leftover working file
  // would add an entry and fail this check.
  EXPECT_EQ(Entries(dir_.path()), (std::vector<std::wstring>{L"1048576.bin", L"104857600.bin"}));
}

TEST_F(HttpClientNet, StatusOutsideTwoHundredsFailsWithTheStatus) {
  PublishOnHost(Primary(), L"/status/target.txt", "target");
  struct Case {
    std::string fault;
    std::wstring reason;
  };
  const Case cases[] = {
      {"", L"HTTP status is not success: 404"},  // nothing published there
      {"status 404 gone", L"HTTP status is not success: 404"},
      {"status 500 broken", L"HTTP status is not success: 500"},
      {"status 503", L"HTTP status is not success: 503"},
      // Redirect statuses that name no place to go, and one that is not followed at all.
      {"status 300", L"HTTP status is not success: 300"},
      {"status 302", L"HTTP status is not success: 302"},
      {"status 307 moved", L"HTTP status is not success: 307"},
  };
  // Every case reuses one path. An empty fault clears any earlier one, so the 404 then comes from
  // nothing being published at "/status/x.txt".
  for (const Case& c : cases) {
    if (c.fault.empty()) {
      ClearFaultOnHost(Primary(), L"/status/x.txt");
    } else {
      SetFaultOnHost(Primary(), L"/status/x.txt", c.fault);
    }
    std::wstring reason;
    EXPECT_FALSE(DownloadText(Url(L"/status/x.txt"), &reason).has_value()) << c.fault;
    EXPECT_EQ(reason, c.reason) << c.fault;
    reason.clear();
    // The file download must report the same status text as the text download.
    EXPECT_FALSE(DownloadToFile(Url(L"/status/x.txt"), dir_ / L"x.bin", &reason)) << c.fault;
    EXPECT_EQ(reason, c.reason) << c.fault;
  }
  // No failed status may leave a file, partial or temporary, in the folder.
  EXPECT_TRUE(Entries(dir_.path()).empty());
}

TEST_F(HttpClientNet, RedirectsAreFollowedWithinTheAllowedHostsOnly) {
  // Built in UTF-8 because fault strings are narrow.
  const std::string fallback = "https://" + ToUtf8(AllowedHosts()[1]);
  PublishOnHost(AllowedHosts()[1], L"/redir/target.txt", "on the fallback host");
  PublishOnHost(Primary(), L"/redir/target.txt", "on the primary host");

  // Every redirect status, absolute and relative locations, and a chain of five.
  struct Followed {
    std::string fault;
    std::wstring body;
  };
  // These locations are taken as written. "//host/..." takes the scheme of the current URL.
  // "../redir/./target.txt" from "/redir/from.txt" resolves to "/redir/target.txt" on the primary
  // host.
  const Followed followed[] = {
      {"redirect 301 " + fallback + "/redir/target.txt", L"on the fallback host"},
      {"redirect 302 " + fallback + "/redir/target.txt", L"on the fallback host"},
      {"redirect 303 //" + ToUtf8(AllowedHosts()[1]) + "/redir/target.txt",
       L"on the fallback host"},
      {"redirect 307 /redir/target.txt", L"on the primary host"},
      {"redirect 308 ../redir/./target.txt", L"on the primary host"},
      {"redirect 302 /redir/chain/2", L"on the fallback host"},  // five redirects in all
  };
  // Each chain step redirects to the bare name i + 1, which resolves against "/redir/chain/i". So
  // "/redir/chain/2" leads on to "/redir/chain/3".
  for (int i = 1; i < 5; ++i) {
    SetFaultOnHost(Primary(), L"/redir/chain/" + std::to_wstring(i),
                   "redirect 302 " + std::to_string(i + 1));
  }
  // Counting from "/redir/from.txt": from→chain/2, 2→3, 3→4, 4→5, 5→fallback. That is five
  // redirects, the most that is followed.
  SetFaultOnHost(Primary(), L"/redir/chain/5", "redirect 302 " + fallback + "/redir/target.txt");
  for (const Followed& f : followed) {
    SetFaultOnHost(Primary(), L"/redir/from.txt", f.fault);
    std::wstring reason = L"earlier";
    EXPECT_EQ(DownloadText(Url(L"/redir/from.txt"), &reason), f.body) << f.fault;
    EXPECT_EQ(reason, L"earlier") << f.fault;
  }
  // The last fault set in the loop is the five-step chain. This file download therefore ends on
  // the fallback host, and it passes a null reason.
  EXPECT_TRUE(DownloadToFile(Url(L"/redir/from.txt"), dir_ / L"pkg.zip", nullptr));
  EXPECT_EQ(ReadBytes(dir_ / L"pkg.zip"), "on the fallback host");

  // Anywhere else, or one redirect too many, fails with a
  // reason of its own; nothing is asked of a place that is not allowed.
  struct Refused {
    std::string fault;
    std::wstring reason;
  };
  // The checks are applied to each redirect target before any request goes to it. The reason text
  // is the URL check's own message behind a fixed prefix.
  const Refused refused[] = {
      {"redirect 302 https://elsewhere.test/redir/target.txt",
       L"Redirect to a URL that is not allowed: Host is not in the allowed list: elsewhere.test"},
      {"redirect 301 http://" + ToUtf8(AllowedHosts()[1]) + "/redir/target.txt",
       L"Redirect to a URL that is not allowed: Only HTTPS URLs are allowed."},
      {"redirect 302 //elsewhere.test/x.zip",
       L"Redirect to a URL that is not allowed: Host is not in the allowed list: elsewhere.test"},
      {"redirect 307 ftp://" + ToUtf8(Primary()) + "/x.zip",
       L"Redirect to a URL that is not allowed: Invalid URL."},
      {"redirect 302 /redir/from.txt", L"Too many redirects."},
      {"redirect 302 /redir/chain/1", L"Too many redirects."},  // six
  };
  for (const Refused& r : refused) {
    SetFaultOnHost(Primary(), L"/redir/from.txt", r.fault);
    const size_t before = TestSiteRequests().size();
    std::wstring reason;
    EXPECT_FALSE(DownloadText(Url(L"/redir/from.txt"), &reason).has_value()) << r.fault;
    EXPECT_EQ(reason, r.reason) << r.fault;
    // A refused target costs only the first request. Too many redirects costs six: from.txt plus
    // five followed targets, with the sixth redirect never requested.
    const size_t asked = TestSiteRequests().size() - before;
    EXPECT_EQ(asked, r.reason == L"Too many redirects." ? 6u : 1u) << r.fault;
    reason.clear();
    EXPECT_FALSE(DownloadToFile(Url(L"/redir/from.txt"), dir_ / L"refused.zip", &reason));
    EXPECT_EQ(reason, r.reason) << r.fault;
  }
  // Only the file from the successful chain remains. None of the refused downloads left
  // "refused.zip" behind.
  EXPECT_EQ(Entries(dir_.path()), std::vector<std::wstring>{L"pkg.zip"});
}

TEST_F(HttpClientNet, ASuccessWithoutABodyFailsWithoutAReasonAndCreatesNothing) {
  // Both statuses count as success but carry no body. Each call fails without touching the reason,
  // which stays "earlier".
  for (const char* fault : {"status 200", "status 204"}) {
    SetFaultOnHost(Primary(), L"/empty/x.bin", fault);
    std::wstring reason = L"earlier";
    EXPECT_FALSE(HttpGet(Url(L"/empty/x.bin"), &reason).has_value()) << fault;
    EXPECT_FALSE(DownloadText(Url(L"/empty/x.bin"), &reason).has_value()) << fault;
    // The destination sits in a missing subfolder. The final check shows that even that folder is
    // not created for a body-less answer.
    EXPECT_FALSE(DownloadToFile(Url(L"/empty/x.bin"), dir_ / L"new\\x.bin", &reason)) << fault;
    EXPECT_EQ(reason, L"earlier") << fault;
  }
  EXPECT_TRUE(Entries(dir_.path()).empty());

  // A body that is only the byte order mark is a present, empty text.
  PublishOnHost(Primary(), L"/empty/bom.txt", "\xEF\xBB\xBF");
  // Removing the mark leaves an empty string. This is still a value, unlike the body-less answers
  // above, which return nothing.
  EXPECT_EQ(DownloadText(Url(L"/empty/bom.txt"), nullptr), L"");
}

TEST_F(HttpClientNet, ABodyCutShortIsAFailureAndLeavesNoFile) {
  // 300000 bytes are declared in each answer, while the faults below send only 1000 or 0 of them.
  PublishOnHost(Primary(), L"/cut/pkg.zip", Pattern(300000));
  // An existing destination shows that a cut-short download does not replace it.
  WriteBytes(dir_ / L"pkg.zip", "previous package");
  for (const char* fault : {"truncate 1000", "truncate 0"}) {
    SetFaultOnHost(Primary(), L"/cut/pkg.zip", fault);
    std::wstring reason;
    EXPECT_FALSE(DownloadText(Url(L"/cut/pkg.zip"), &reason).has_value()) << fault;
    EXPECT_EQ(reason, L"Response body is shorter than its declared length.") << fault;
    reason.clear();
    EXPECT_FALSE(DownloadToFile(Url(L"/cut/pkg.zip"), dir_ / L"pkg.zip", &reason)) << fault;
    EXPECT_EQ(reason, L"Response body is shorter than its declared length.") << fault;
  }
  // The previous contents survive both failures, and no temporary file is left next to them.
  EXPECT_EQ(ReadBytes(dir_ / L"pkg.zip"), "previous package");
  EXPECT_EQ(Entries(dir_.path()), std::vector<std::wstring>{L"pkg.zip"});
}

TEST_F(HttpClientNet, ConnectionFailuresNameTheRequestStep) {
  // The host accepts and then closes without answering.
  SetFaultOnHost(Primary(), L"/fail/closed.txt", "close");
  const std::wstring urls[] = {
      Url(L"/fail/closed.txt"),                           // closed without a response
      L"https://nowhere." + Primary() + L"/pkglink.txt",  // unknown host
      Url(L"/pkglink.txt", TestSitePort(L"CLOSED")),      // nothing listens
  };
  for (const std::wstring& url : urls) {
    std::wstring reason;
    // These three failures only have to match the WinHTTP reason form. The specific codes are
    // pinned separately below for the unknown host and the closed port.
    EXPECT_FALSE(DownloadToFile(url, dir_ / L"x.bin", &reason)) << url;
    EXPECT_TRUE(IsWinHttpRequestFailure(reason)) << url << L" " << reason;
  }
  std::wstring reason;
  // reason is not cleared between these calls. Each failure overwrites it, so each check sees only
  // its own call.
  EXPECT_FALSE(DownloadText(L"https://nowhere." + Primary() + L"/x", &reason));
  EXPECT_EQ(reason, L"HTTP request failed. WinHTTP error: 12007");
  EXPECT_FALSE(DownloadText(Url(L"/x", TestSitePort(L"CLOSED")), &reason));
  EXPECT_EQ(reason, L"HTTP request failed. WinHTTP error: 12029");
  EXPECT_TRUE(Entries(dir_.path()).empty());
}

TEST_F(HttpClientNet, CertificatesAreCheckedAndTheTrustedOneAccepted) {
  PublishOnHost(Primary(), L"/tls/link.txt", "trusted");
  EXPECT_EQ(DownloadText(Url(L"/tls/link.txt"), nullptr), L"trusted");
  // TestSitePort maps each name to a test-site listener whose certificate fails in that way. Each
  // is refused at the request step with a WinHTTP code.
  for (const wchar_t* port : {L"UNTRUSTED", L"WRONG_NAME", L"EXPIRED"}) {
    std::wstring reason;
    EXPECT_FALSE(DownloadText(Url(L"/tls/link.txt", TestSitePort(port)), &reason).has_value())
        << port;
    EXPECT_TRUE(IsWinHttpRequestFailure(reason)) << port << L" " << reason;
    // File downloads are refused the same way, with a null reason and a destination without
    // extension. No file may appear.
    EXPECT_FALSE(DownloadToFile(Url(L"/tls/link.txt", TestSitePort(port)), dir_ / L"x", nullptr));
  }
  EXPECT_TRUE(Entries(dir_.path()).empty());
}

TEST_F(HttpClientNet, DownloadToFileCreatesFoldersAndReplacesOnlyAfterSuccess) {
  PublishOnHost(Primary(), L"/pkg/new.zip", "new package");
  std::wstring reason = L"earlier";
  // Backslashes form nested folders. a, b and c do not exist yet and are created by the download.
  ASSERT_TRUE(DownloadToFile(Url(L"/pkg/new.zip"), dir_ / L"a\\b\\c\\package.zip", &reason));
  EXPECT_EQ(ReadBytes(dir_ / L"a\\b\\c\\package.zip"), "new package");
  // Only the final file is in the new folder, so no working file is left beside it.
  EXPECT_EQ(Entries(dir_ / L"a\\b\\c"), std::vector<std::wstring>{L"package.zip"});

  WriteBytes(dir_ / L"package.zip", "a longer previous package");
  // The old contents are longer than the new body. Reading exactly "new package" afterwards shows
  // the file was replaced whole, not overwritten in place with a tail left over.
  ASSERT_TRUE(DownloadToFile(Url(L"/pkg/new.zip"), dir_ / L"package.zip", &reason));
  EXPECT_EQ(ReadBytes(dir_ / L"package.zip"), "new package");
  EXPECT_EQ(reason, L"earlier");

  // A destination that names a folder.
  ASSERT_TRUE(EnsureDirectory(dir_ / L"folder.zip\\inside"));
  EXPECT_FALSE(DownloadToFile(Url(L"/pkg/new.zip"), dir_ / L"folder.zip", &reason));
  EXPECT_EQ(reason, L"Cannot create destination file.");
  EXPECT_TRUE(IsDirectory(dir_ / L"folder.zip\\inside"));

  // A destination that another program holds open without sharing stays as it was.
  WriteBytes(dir_ / L"locked.zip", "in use");
  // A share mode of 0 lets no other handle open the file while this one is open.
  HANDLE locked = CreateFileW((dir_ / L"locked.zip").c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(locked, INVALID_HANDLE_VALUE);
  reason.clear();
  EXPECT_FALSE(DownloadToFile(Url(L"/pkg/new.zip"), dir_ / L"locked.zip", &reason));
  EXPECT_EQ(reason, L"Cannot create destination file.");
  // The handle is closed before reading the file back, since ReadBytes could not open it
  // otherwise.
  CloseHandle(locked);
  EXPECT_EQ(ReadBytes(dir_ / L"locked.zip"), "in use");

  // A failed transfer leaves an existing destination untouched.
  SetFaultOnHost(Primary(), L"/pkg/broken.zip", "status 500");
  // A 500 answer must leave "package.zip" from the earlier successful download as it was.
  EXPECT_FALSE(DownloadToFile(Url(L"/pkg/broken.zip"), dir_ / L"package.zip", &reason));
  EXPECT_EQ(ReadBytes(dir_ / L"package.zip"), "new package");

  EXPECT_EQ(Entries(dir_.path()),
            (std::vector<std::wstring>{L"a", L"folder.zip", L"locked.zip", L"package.zip"}));
}

namespace {

// Shortened transfer time limits for one test; the program's own come back afterwards.
class ShortLimits {
 public:
  // Saves the process-wide limits and installs shorter ones. The destructor puts the saved ones
  // back when the test's scope ends, even if an assertion returns early.
  ShortLimits(uint64_t textMs, uint64_t lowSpeedBytes, uint64_t lowSpeedMs)
      : saved_(gTransferTimeLimits) {
    // The fields are, in order: the whole-answer limit for text in milliseconds, the low-speed
    // byte count, and the low-speed span in milliseconds.
    gTransferTimeLimits = {textMs, lowSpeedBytes, lowSpeedMs};
  }
  ~ShortLimits() { gTransferTimeLimits = saved_; }

 private:
  TransferTimeLimits saved_;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The room a test grants to downloads, and what the last check was asked.
uint64_t gRoomLeft = 0;
// Tests reset these before each download, since TestRoom updates them across calls.
uint64_t gRoomAsked = 0;
int gRoomChecks = 0;

// Stands in as a room check. An empty string grants the bytes and takes them from gRoomLeft. Any
// other string refuses and becomes the reason. For example, with 5 bytes left, a request for
// 1048576 bytes is refused with "No room for 1048576 bytes.".
std::wstring TestRoom(const std::wstring&, uint64_t bytes) {
  ++gRoomChecks;
  gRoomAsked = bytes;
  if (bytes > gRoomLeft) return L"No room for " + std::to_wstring(bytes) + L" bytes.";
  gRoomLeft -= bytes;
  return std::wstring();
}

}  // namespace

// The whole answer to a text request must come within the text limit, however the host
// stalls; answers within it are taken.
TEST_F(HttpClientNet, TextAnswersMustArriveWithinTheLimitInAll) {
  // The text limit is 2 seconds. The low-speed values are set but not reached by these cases.
  const ShortLimits limits(2000, 64 * 1024, 60000);
  PublishOnHost(Primary(), L"/time/link.txt", std::string(200, 'a'));
  struct Case {
    const char* fault;
    bool arrives;
  };
  // "slow N" sends N bytes a second, so 200 bytes at "slow 4" takes 50 s and at "slow 400" takes
  // 0.5 s. "delay 1" waits a second before answering.
  const Case cases[] = {
      {"hang", false},        // no answer at all
      {"slow 4", false},      // a byte every quarter second: 50 s for the body
      {"endless 20", false},  // two bytes ten times a second, never ending (below the size cap)
      {"delay 1", true},      // late but within the limit
      {"slow 400", true},     // 0.5 s for the body
  };
  for (const Case& c : cases) {
    SetFaultOnHost(Primary(), L"/time/link.txt", c.fault);
    std::wstring reason = L"earlier";
    const auto start = std::chrono::steady_clock::now();
    const std::optional<std::wstring> text = DownloadText(Url(L"/time/link.txt"), &reason);
    const double seconds = SecondsSince(start);
    if (c.arrives) {
      EXPECT_EQ(text, std::wstring(200, L'a')) << c.fault << L" " << reason;
      EXPECT_EQ(reason, L"earlier") << c.fault;
    } else {
      EXPECT_FALSE(text.has_value()) << c.fault;
      EXPECT_EQ(reason, L"Response did not arrive within 2 seconds.") << c.fault;
      // Failures must take at least about the full 2 s and end well before 8 s. So the limit
      // covers the whole answer rather than restarting on each wait.
      EXPECT_GE(seconds, 1.9) << c.fault;
      EXPECT_LT(seconds, 8.0) << c.fault;  // one limit, not one per wait
    }
  }
}

// A file download is abandoned once fewer than the low-speed bytes arrive in a span; a
// transfer above that speed goes through however long it takes.
TEST_F(HttpClientNet, FileDownloadsSlowerThanTheLowSpeedLimitAreAbandoned) {
  // 64 * 1024 is 65536 bytes per 1500 ms span, as the reason text below shows. The 30 s text limit
  // is well above any case here.
  const ShortLimits limits(30000, 64 * 1024, 1500);
  PublishOnHost(Primary(), L"/speed/pkg.zip", Pattern(400000));
  struct Case {
    const char* fault;
    bool arrives;
  };
  // At "slow 20000" a 1.5 s span brings 30000 bytes, under 65536, so it fails. At "slow 200000" a
  // span brings 300000 bytes, so the 400000 bytes finish in 2 s.
  const Case cases[] = {
      {"hang", false},           // no answer: the first span starts with the request
      {"slow 20000", false},     // 30 KB per span
      {"endless 20000", false},  // the same without a length
      {"delay 1", true},         // a late answer, then the body at once
      {"slow 200000", true},     // 300 KB per span: 2 s for the body
  };
  for (const Case& c : cases) {
    SetFaultOnHost(Primary(), L"/speed/pkg.zip", c.fault);
    std::wstring reason = L"earlier";
    const auto start = std::chrono::steady_clock::now();
    const bool ok = DownloadToFile(Url(L"/speed/pkg.zip"), dir_ / L"pkg.zip", &reason);
    const double seconds = SecondsSince(start);
    if (c.arrives) {
      EXPECT_TRUE(ok) << c.fault << L" " << reason;
      EXPECT_EQ(ReadBytes(dir_ / L"pkg.zip"), Pattern(400000)) << c.fault;
      // The successful file is removed so the empty-folder check below applies to every case.
      std::filesystem::remove(std::filesystem::path(dir_ / L"pkg.zip"));
    } else {
      EXPECT_FALSE(ok) << c.fault;
      EXPECT_EQ(reason, L"Download abandoned: fewer than 65536 bytes arrived in 1.5 seconds.")
          << c.fault;
      EXPECT_GE(seconds, 1.4) << c.fault;
      EXPECT_LT(seconds, 8.0) << c.fault;
    }
    // Whether the download succeeds or is abandoned, nothing stays in the folder after each case.
    EXPECT_TRUE(Entries(dir_.path()).empty()) << c.fault;
  }
}

// A body longer than the expected size, or than the room the check grants, is refused before
// anything is written when its length is declared, and stopped as soon as it passes otherwise.
TEST_F(HttpClientNet, FileDownloadsStayWithinTheExpectedSizeAndTheRoomGranted) {
  PublishOnHost(Primary(), L"/size/pkg.zip", Pattern(3 << 20));
  PublishOnHost(Primary(), L"/size/chunked.zip", Pattern(3 << 20));
  SetFaultOnHost(Primary(), L"/size/chunked.zip", "chunked");
  SetFaultOnHost(Primary(), L"/size/endless.zip", "endless 20000000");
  struct Case {
    const wchar_t* path;
    uint64_t maxBytes;
    uint64_t room;
    std::wstring reason;  // "" for success
    uint64_t lastAsked;   // what the room check was asked last
  };
  // whole is 3145728 bytes. The expected-size messages show 3145727 for whole - 1 and 5242880 for
  // 5 << 20.
  const uint64_t whole = 3 << 20;
  // With a declared length the room is first asked for the whole length. The first case shows 1
  // MiB pieces are still asked for afterwards. A declared length over maxBytes fails before any
  // room check, which is why lastAsked is 0. Without a length, each 1 MiB piece is checked. Room
  // (2 << 20) + 5 grants two pieces and leaves 5 bytes, so the third request for 1048576 is
  // refused. Room 4 << 20 grants four pieces, then refuses the fifth.
  const Case cases[] = {
      {L"/size/pkg.zip", whole, UINT64_MAX, L"", 1 << 20},
      {L"/size/pkg.zip", whole - 1, UINT64_MAX,
       L"Response body is larger than the 3145727 bytes expected.", 0},
      {L"/size/chunked.zip", whole, UINT64_MAX, L"", 1 << 20},
      {L"/size/chunked.zip", whole - 1, UINT64_MAX,
       L"Response body is larger than the 3145727 bytes expected.", 1 << 20},
      {L"/size/endless.zip", 5 << 20, UINT64_MAX,
       L"Response body is larger than the 5242880 bytes expected.", 1 << 20},
      // The declared length is asked for first: nothing is written when it does not fit.
      {L"/size/pkg.zip", UINT64_MAX, whole - 1, L"No room for 3145728 bytes.", whole},
      // Without a length, each piece is asked for before it is written.
      {L"/size/chunked.zip", UINT64_MAX, (2 << 20) + 5, L"No room for 1048576 bytes.", 1 << 20},
      {L"/size/endless.zip", UINT64_MAX, 4 << 20, L"No room for 1048576 bytes.", 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::wstring(c.path) + L" max " + std::to_wstring(c.maxBytes) + L" room " +
                 std::to_wstring(c.room));
    DownloadLimits limits;
    limits.maxBytes = c.maxBytes;
    // TestRoom takes the path and the byte count, and is called by the download before it writes.
    limits.roomCheck = TestRoom;
    gRoomLeft = c.room;
    gRoomAsked = 0;
    gRoomChecks = 0;
    std::wstring reason = L"earlier";
    const bool ok =
        DownloadToFile(Url(c.path), dir_ / L"pkg.zip", &reason, nullptr, nullptr, limits);
    EXPECT_EQ(ok, c.reason.empty());
    EXPECT_EQ(reason, c.reason.empty() ? L"earlier" : c.reason);
    // Only the last request is recorded, since each TestRoom call overwrites gRoomAsked.
    EXPECT_EQ(gRoomAsked, c.lastAsked);
    if (ok) {
      EXPECT_EQ(ReadBytes(dir_ / L"pkg.zip"), Pattern(whole));
      std::filesystem::remove(std::filesystem::path(dir_ / L"pkg.zip"));
    }
    EXPECT_TRUE(Entries(dir_.path()).empty());
  }
}

TEST_F(HttpClientNet, AHeldDownloadCannotBeChangedRenamedOrDeletedUntilReleased) {
  const std::string body = Pattern(300 * 1024);
  PublishOnHost(Primary(), L"/held/pkg.zip", body);
  const std::wstring path = dir_ / L"package.zip";
  // Receives a handle that keeps the downloaded file open after DownloadToFile returns.
  // ReleaseHeldFile closes it and sets it back to null.
  HeldFile held;
  Sha256Digest digest = {};
  std::wstring reason;
  ASSERT_TRUE(DownloadToFile(Url(L"/held/pkg.zip"), path, &reason, &digest, &held)) << reason;
  ASSERT_NE(held.handle, nullptr);
  EXPECT_EQ(Entries(dir_.path()), std::vector<std::wstring>{L"package.zip"});

  // What another program (or a planted process of a local user) tries while it is held.
  WriteBytes(dir_ / L"swap.zip", "swapped in");
  struct Attempt {
    const char* what;
    // A plain function pointer, so only lambdas without captures fit. Each lambda returns true
    // when the operation on the held file succeeded.
    bool (*attempt)(const std::wstring& path, const std::wstring& other);
  };
  const Attempt attempts[] = {
      {"open for writing",
       [](const std::wstring& p, const std::wstring&) {
         // The attempt asks for full sharing itself. A refusal therefore comes from the access the
         // held handle allows others.
         HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
         if (h == INVALID_HANDLE_VALUE) return false;
         CloseHandle(h);
         return true;
       }},
      {"open for deletion",
       [](const std::wstring& p, const std::wstring&) {
         HANDLE h =
             CreateFileW(p.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
         if (h == INVALID_HANDLE_VALUE) return false;
         CloseHandle(h);
         return true;
       }},
      {"delete",
       [](const std::wstring& p, const std::wstring&) { return DeleteFileW(p.c_str()) != 0; }},
      {"rename away",
       [](const std::wstring& p, const std::wstring&) {
         return MoveFileExW(p.c_str(), (p + L".away").c_str(), 0) != 0;
       }},
      {"replace by another file",
       [](const std::wstring& p, const std::wstring& other) {
         return MoveFileExW(other.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
       }},
  };
  for (const Attempt& a : attempts) {
    // Every attempt must fail while the download is held, including replacing it with "swap.zip".
    EXPECT_FALSE(a.attempt(path, dir_ / L"swap.zip")) << a.what;
  }

  // Read through the held handle from the start, twice: the bytes downloaded and hashed.
  for (int round = 0; round < 2; ++round) {
    // Each call gives a new buffer that starts at byte 0. The second round shows the first read
    // did not leave the position at the end.
    const std::unique_ptr<std::streambuf> buffer = ReadHeldFile(held);
    ASSERT_TRUE(buffer);
    std::istream in(buffer.get());
    const std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(read, body) << "round " << round;
  }
  // The digest filled by DownloadToFile must equal the SHA-256 of the published body.
  EXPECT_EQ(std::optional<Sha256Digest>(digest),
            Sha256Of(std::vector<uint8_t>(body.begin(), body.end())));

  // Released, the file is an ordinary file again.
  ReleaseHeldFile(held);
  EXPECT_EQ(held.handle, nullptr);
  // With the hold released, replacing the file succeeds. This is the same operation that failed in
  // the attempts above.
  EXPECT_TRUE(MoveFileExW((dir_ / L"swap.zip").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ReadBytes(path), "swapped in");
}
