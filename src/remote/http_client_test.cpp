#include "remote/http_client.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <vector>

#include "remote/allowed_hosts.h"
#include "util/encoding.h"
#include "util/path.h"
#ifdef _WIN32
#include "testing/temp_dir.h"
#endif

namespace {

std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - (L'a' - L'A'));
  }
  return text;
}

const std::wstring& Primary() { return AllowedHosts()[0]; }

}  // namespace

TEST(AllowedHosts, AreTheBuildsThreeHostsInOrder) {
  ASSERT_EQ(AllowedHosts().size(), 3u);
  EXPECT_EQ(AllowedHosts()[0], L"primary.orvane.test");
  EXPECT_EQ(AllowedHosts()[1], L"fallback.orvane.test");
  EXPECT_EQ(AllowedHosts()[2], L"third.orvane.test");
}

TEST(ParseUrl, TakesTheComponentsAsWritten) {
  struct Case {
    std::wstring url;
    std::wstring scheme, host, path;
    uint16_t port;
    bool secure;
  };
  const Case cases[] = {
      {L"https://primary.orvane.test/Upgrade/pkglink.txt", L"https", L"primary.orvane.test",
       L"/Upgrade/pkglink.txt", 443, true},
      {L"HTTPS://Primary.Orvane.Test:8443/A%20b/c.ZIP?x=1&y=%41#frag", L"HTTPS",
       L"Primary.Orvane.Test", L"/A%20b/c.ZIP?x=1&y=%41#frag", 8443, true},
      {L"https://primary.orvane.test", L"https", L"primary.orvane.test", L"/", 443, true},
      {L"http://Other.Example/", L"http", L"Other.Example", L"/", 80, false},
      {L"HtTp://other.example:443/x", L"HtTp", L"other.example", L"/x", 443, false},
      {L"https://user:secret@primary.orvane.test/x", L"https", L"primary.orvane.test", L"/x", 443,
       true},
      {L"https://" + std::wstring(255, L'h') + L"/x", L"https", std::wstring(255, L'h'), L"/x", 443,
       true},
  };
  for (const Case& c : cases) {
    const std::optional<ParsedUrl> parsed = ParseUrl(c.url);
    ASSERT_TRUE(parsed.has_value()) << c.url;
    EXPECT_EQ(parsed->scheme, c.scheme) << c.url;
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->path, c.path) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    EXPECT_EQ(parsed->secure, c.secure) << c.url;
  }
}

TEST(ParseUrl, RefusesWhatIsNotAnAbsoluteHttpUrlOrTooLong) {
  const std::wstring refused[] = {
      L"",
      L"primary.orvane.test/Upgrade/pkglink.txt",
      L"/Upgrade/pkglink.txt",
      L"ftp://primary.orvane.test/a.zip",
      L"file:///C:/a.zip",
      L"https://" + std::wstring(256, L'h') + L"/x",
      L"https://primary.orvane.test/" + std::wstring(4096, L'p'),
      L"https://primary.orvane.test/x?" + std::wstring(4096, L'q'),
  };
  for (const std::wstring& url : refused) {
    EXPECT_FALSE(ParseUrl(url).has_value()) << url.substr(0, 60);
  }
}

TEST(ValidateUrl, AllowsOnlyHttpsOnTheListedHostsAndSaysWhyNot) {
  struct Case {
    std::wstring url;
    std::wstring reason;  // "" when the URL is allowed
  };
  const std::wstring p = Primary();
  const Case cases[] = {
      {L"https://" + p + L"/Upgrade/pkglink.txt", L""},
      {L"https://" + Upper(p) + L"/Upgrade/A.zip", L""},
      {L"https://" + p + L":8443/Upgrade/A.zip", L""},
      {L"https://" + AllowedHosts()[1] + L"/x", L""},
      {L"https://" + AllowedHosts()[2] + L"/x", L""},
      {L"https://sub." + p + L"/x", L"Host is not in the allowed list: sub." + p},
      {L"https://" + p + L".evil.example/x",
       L"Host is not in the allowed list: " + p + L".evil.example"},
      {L"https://Evil.Example/a.zip", L"Host is not in the allowed list: Evil.Example"},
      {L"https://" + Upper(p) + L".Evil/x",
       L"Host is not in the allowed list: " + Upper(p) + L".Evil"},
      {L"http://" + p + L"/Upgrade/A.zip", L"Only HTTPS URLs are allowed."},
      {L"http://evil.example/a.zip", L"Only HTTPS URLs are allowed."},
      {L"" + p + L"/Upgrade/A.zip", L"Invalid URL."},
      {L"ftp://" + p + L"/A.zip", L"Invalid URL."},
      {L"", L"Invalid URL."},
      {L"https://" + std::wstring(256, L'h') + L"/x", L"Invalid URL."},
  };
  for (const Case& c : cases) {
    std::wstring reason = L"earlier";
    EXPECT_EQ(ValidateUrl(c.url, AllowedHosts(), &reason), c.reason.empty()) << c.url;
    EXPECT_EQ(reason, c.reason.empty() ? L"earlier" : c.reason) << c.url;
    EXPECT_EQ(ValidateUrl(c.url, AllowedHosts(), nullptr), c.reason.empty()) << c.url;
  }
}

TEST(ValidateUrl, ComparesListEntriesWithoutCaseAndExactly) {
  const std::vector<std::wstring> hosts = {L"Updates.Example.COM"};
  std::wstring reason;
  EXPECT_TRUE(ValidateUrl(L"https://updates.example.com/a.zip", hosts, &reason));
  EXPECT_FALSE(ValidateUrl(L"https://example.com/a.zip", hosts, &reason));
  EXPECT_EQ(reason, L"Host is not in the allowed list: example.com");
  EXPECT_FALSE(ValidateUrl(L"https://updates.example.com/a.zip", {}, &reason));
  EXPECT_EQ(reason, L"Host is not in the allowed list: updates.example.com");
}

TEST(DecodeUtf8Body, DropsOneLeadingByteOrderMarkOnly) {
  struct Case {
    std::string bytes;
    std::wstring text;
  };
  const Case cases[] = {
      {"", L""},
      {"\xEF\xBB\xBF", L""},
      {"\xEF\xBB\xBF"
       "caf\xC3\xA9\r\n",
       L"caf\u00E9\r\n"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "a",
       L"\uFEFFa"},
      {"a\xEF\xBB\xBF", L"a\uFEFF"},
      {"\xF0\x9F\x98\x80", L"\xD83D\xDE00"},  // U+1F600 as UTF-16 units
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeUtf8Body(std::vector<uint8_t>(c.bytes.begin(), c.bytes.end())), c.text);
  }
  // Only the first two bytes of a mark: kept, and decoded as malformed UTF-8.
  const std::wstring half = DecodeUtf8Body({0xEF, 0xBB, 'a'});
  ASSERT_GE(half.size(), 2u);
  EXPECT_EQ(half.front(), L'\uFFFD');
  EXPECT_EQ(half.back(), L'a');
}

TEST(ParseContentLength, AcceptsPlainDecimalNumbersOnly) {
  EXPECT_EQ(ParseContentLength(L"0"), 0u);
  EXPECT_EQ(ParseContentLength(L"1048576"), 1048576u);
  EXPECT_EQ(ParseContentLength(L"104857600000"), 104857600000u);
  EXPECT_EQ(ParseContentLength(L"9999999999999999999"), 9999999999999999999u);
  for (const wchar_t* bad : {L"", L"-1", L" 12", L"12a", L"0x10", L"99999999999999999999"}) {
    EXPECT_FALSE(ParseContentLength(bad).has_value()) << bad;
  }
}

TEST(BodyLengthProblem, OnlyABodyShorterThanDeclaredIsAProblem) {
  EXPECT_EQ(BodyLengthProblem(std::nullopt, 0), L"");
  EXPECT_EQ(BodyLengthProblem(std::nullopt, 5), L"");
  EXPECT_EQ(BodyLengthProblem(0u, 0), L"");
  EXPECT_EQ(BodyLengthProblem(10u, 10), L"");
  EXPECT_EQ(BodyLengthProblem(10u, 9), L"Response body is shorter than its declared length.");
  EXPECT_EQ(BodyLengthProblem(10u, 0), L"Response body is shorter than its declared length.");
}

// Last-error codes and transfers exist only in the Windows build (the native build checks
// the rules above).
#ifdef _WIN32
TEST(HttpErrorText, NamesTheStepAndTheLastErrorInDecimal) {
  SetLastError(12029);
  EXPECT_EQ(HttpErrorText(L"HTTP request"), L"HTTP request failed. WinHTTP error: 12029");
  SetLastError(7);
  EXPECT_EQ(HttpErrorText(L"WinHttpOpen"), L"WinHttpOpen failed. WinHTTP error: 7");
}

TEST(HttpClient, AnUnusableUrlFailsBeforeAnyRequestAndCreatesNothing) {
  TestFolder dir;
  std::wstring reason = L"earlier";
  EXPECT_FALSE(HttpGet(L"ftp://primary.orvane.test/a", &reason).has_value());
  EXPECT_EQ(reason, L"Invalid URL.");
  reason = L"earlier";
  EXPECT_FALSE(DownloadText(L"not a url", &reason).has_value());
  EXPECT_EQ(reason, L"Invalid URL.");
  reason = L"earlier";
  EXPECT_FALSE(DownloadToFile(L"", dir / L"sub\\a.zip", &reason));
  EXPECT_EQ(reason, L"Invalid URL.");
  EXPECT_FALSE(IsDirectory(dir / L"sub"));
  EXPECT_FALSE(DownloadToFile(L"", dir / L"a.zip", nullptr));
}
#endif  // _WIN32

TEST(ResolveLocation, ResolvesEveryKindOfReferenceAgainstTheAnsweringUrl) {
  const std::wstring base = L"https://a.test/Upgrade/pkg/agent.zip?v=1#top";
  struct Case {
    const wchar_t* location;
    const wchar_t* url;
  };
  const Case cases[] = {
      {L"https://b.test/x.zip", L"https://b.test/x.zip"},
      {L"HTTP://b.test/x.zip", L"HTTP://b.test/x.zip"},
      {L"  https://b.test/x.zip \r", L"https://b.test/x.zip"},
      {L"//b.test:8443/x.zip", L"https://b.test:8443/x.zip"},
      {L"/other/x.zip?q=1", L"https://a.test/other/x.zip?q=1"},
      {L"/a/./b/../../c.zip", L"https://a.test/c.zip"},
      {L"/../../x.zip", L"https://a.test/x.zip"},
      {L"new.zip", L"https://a.test/Upgrade/pkg/new.zip"},
      {L"../up.zip", L"https://a.test/Upgrade/up.zip"},
      {L"./deeper/", L"https://a.test/Upgrade/pkg/deeper/"},
      {L"sub/..", L"https://a.test/Upgrade/pkg/"},
      {L"name:with-colon/../x.zip", L"name:with-colon/../x.zip"},  // a scheme, as written
      {L"a/b:c.zip", L"https://a.test/Upgrade/pkg/a/b:c.zip"},     // the colon after a "/"
      {L"?v=2", L"https://a.test/Upgrade/pkg/agent.zip?v=2"},
      {L"#end", L"https://a.test/Upgrade/pkg/agent.zip?v=1#end"},
      {L"", base.c_str()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveLocation(base, c.location), c.url) << c.location;
  }
  EXPECT_EQ(ResolveLocation(L"https://a.test", L"x.zip"), L"https://a.test/x.zip");
  EXPECT_EQ(ResolveLocation(L"https://a.test?q", L"x.zip"), L"https://a.test/x.zip");
}

TEST(IsRedirectStatus, IsTrueForTheStatusesThatCarryALocation) {
  for (const uint32_t status : {301u, 302u, 303u, 307u, 308u})
    EXPECT_TRUE(IsRedirectStatus(status));
  for (const uint32_t status : {200u, 300u, 304u, 305u, 306u, 309u, 404u}) {
    EXPECT_FALSE(IsRedirectStatus(status)) << status;
  }
}

// The low-speed limit looks at every span, not at spans laid end to end: a pause after a
// burst is measured from the last arrival that the bytes after it can no longer make up for.
TEST(LowSpeedWatch, TheDeadlineEndsTheFirstSpanThatStillHoldsTooFewBytes) {
  struct Arrival {
    uint64_t time;
    uint64_t received;
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    uint64_t deadline;
  };
  // 100 bytes per 60 ms span, starting at time 1000.
  const Case cases[] = {
      {"nothing yet: the first span starts with the request", {}, 1060},
      {"a trickle keeps the start", {{1010, 10}, {1030, 20}, {1050, 99}}, 1060},
      {"the limit met at once: the span after that arrival", {{1010, 100}}, 1070},
      {"met, then a trickle", {{1010, 100}, {1040, 150}}, 1070},
      {"the trickle makes up for the first arrival", {{1010, 100}, {1040, 150}, {1050, 200}}, 1100},
      {"a burst late in the first span, then silence", {{1059, 100}}, 1119},
      {"exactly the limit after the start", {{1020, 50}, {1030, 100}}, 1080},
      {"one byte short after the start", {{1020, 50}, {1030, 99}}, 1060},
      {"arrivals in one millisecond are one", {{1020, 40}, {1020, 100}}, 1080},
      {"a fast body: only the last span counts",
       {{1001, 1000}, {1002, 2000}, {1003, 3000}, {1500, 3050}},
       1063},
  };
  for (const Case& c : cases) {
    LowSpeedWatch watch = StartLowSpeedWatch(1000, 100, 60);
    for (const Arrival& a : c.arrivals) NoteArrival(watch, a.time, a.received);
    EXPECT_EQ(LowSpeedDeadline(watch), c.deadline) << c.name;
    EXPECT_LE(watch.arrivals.size(), c.arrivals.size() + 1) << c.name;
  }
  // Without a limit nothing is ever too slow.
  LowSpeedWatch unlimited = StartLowSpeedWatch(1000, 0, 60);
  NoteArrival(unlimited, 5000, 1);
  EXPECT_EQ(LowSpeedDeadline(unlimited), UINT64_MAX);
}

// The watch keeps only the arrivals that can still decide, so a long fast body holds few.
TEST(LowSpeedWatch, KeepsOnlyTheArrivalsOfTheLastLimitsWorthOfBytes) {
  LowSpeedWatch watch = StartLowSpeedWatch(0, 64 * 1024, 60000);
  for (uint64_t i = 1; i <= 100000; ++i) NoteArrival(watch, i, i * 16 * 1024);
  EXPECT_LE(watch.arrivals.size(), 5u);
  EXPECT_EQ(LowSpeedDeadline(watch), 99997u + 60000u);
}

TEST(TransferReasons, NameTheLimitInSecondsAndBytes) {
  EXPECT_EQ(TextTooSlowReason(30000), L"Response did not arrive within 30 seconds.");
  EXPECT_EQ(TextTooSlowReason(2500), L"Response did not arrive within 2.5 seconds.");
  EXPECT_EQ(TooSlowReason(65536, 60000),
            L"Download abandoned: fewer than 65536 bytes arrived in 60 seconds.");
  EXPECT_EQ(TooSlowReason(10, 1250),
            L"Download abandoned: fewer than 10 bytes arrived in 1.25 seconds.");
  EXPECT_EQ(LargerThanExpectedReason(42), L"Response body is larger than the 42 bytes expected.");
  // The program's own limits.
  const TransferTimeLimits limits;
  EXPECT_EQ(limits.textMilliseconds, 30000u);
  EXPECT_EQ(limits.lowSpeedBytes, 65536u);
  EXPECT_EQ(limits.lowSpeedMilliseconds, 60000u);
}
