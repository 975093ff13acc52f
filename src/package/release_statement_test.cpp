/*
 * Tests the release statement parser and encoder against one canonical text. A builder makes the
 * valid statement, with or without its expiry line, and a helper swaps one substring in it to make
 * each variant. Accepted texts must parse to the expected fields and encode back to the same
 * bytes, with the signed text ending just before the signature line. Every variant in the refusal
 * table must parse to nothing. A last test checks UTC moments against known second counts and
 * formatting round trips, then refuses malformed or impossible dates.
 */
#include "package/release_statement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// 64 lowercase hex digits, as the canonical sha256 line requires.
const std::string kHash = "00ef37bc84f6287a4cc133187717e9b4a4fbfa91b414b58beb71cb372e7f1517";
// A DER signature with r = 0x0a and s = 0x80 (which needs a leading zero byte).
const std::string kSignature = "300702010a02020080";

// The default argument is the whole expiry line with its LF; passing "" leaves the optional line
// out, so the signature line follows the sequence line directly.
std::string Statement(const std::string& expires = "expires: 2027-01-31T00:00:00Z\n") {
  return "orvane-release 1\npackage: agent-2.0.zip\nsize: 5000\nsha256: " + kHash +
         "\nsequence: 20261213\n" + expires + "signature: " + kSignature + "\n";
}

// The valid statement with the first `from` replaced by `to`.
std::string Changed(const std::string& from, const std::string& to) {
  std::string text = Statement();
  const size_t at = text.find(from);
  // A `from` missing from the text is reported here; the unchanged valid text is then returned,
  // which the refusal test would also flag because it parses.
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

}  // namespace

TEST(ParseReleaseStatement, ReadsTheCanonicalFormAndWritesItBackByteForByte) {
  // The same checks hold with and without the optional expiry line.
  for (const std::string& text : {Statement(), Statement("")}) {
    const std::optional<ReleaseStatement> statement = ParseReleaseStatement(AsBytes(text));
    ASSERT_TRUE(statement) << text;
    EXPECT_EQ(statement->package, "agent-2.0.zip");
    EXPECT_EQ(statement->size, 5000u);
    EXPECT_EQ(LowerHex(statement->sha256.data(), statement->sha256.size()), kHash);
    EXPECT_EQ(statement->sequence, 20261213u);
    // r and s are one byte each in kSignature, so each lands in byte 31 of its field; s = 0x80
    // arrives without the leading zero byte DER needed for it.
    EXPECT_EQ(statement->signature.r[31], 0x0a);
    EXPECT_EQ(statement->signature.s[31], 0x80);
    // Encoding must give back the parsed bytes exactly, since the signature covers this exact
    // text.
    EXPECT_EQ(EncodeReleaseStatement(*statement), AsBytes(text));
    // The signed text is every line before the one starting "signature: ".
    EXPECT_EQ(SignedStatementText(*statement), text.substr(0, text.find("signature: ")));
  }
  const std::optional<ReleaseStatement> expiring = ParseReleaseStatement(AsBytes(Statement()));
  ASSERT_TRUE(expiring && expiring->expires);
  EXPECT_EQ(FormatUtcTime(*expiring->expires), "2027-01-31T00:00:00Z");
  EXPECT_FALSE(ParseReleaseStatement(AsBytes(Statement(""))).value().expires.has_value());

  // The largest numbers, and names at their limits.
  const std::string largest = Changed("size: 5000", "size: 18446744073709551615");
  // 18446744073709551615 is the largest uint64_t; one more, 18446744073709551616, is in the
  // refusal table.
  EXPECT_EQ(ParseReleaseStatement(AsBytes(largest)).value().size, UINT64_MAX);
  const std::string zero = Changed("sequence: 20261213", "sequence: 0");
  EXPECT_EQ(ParseReleaseStatement(AsBytes(zero)).value().sequence, 0u);
  // 251 letters plus ".zip" make 255 bytes, exactly kMaxStatementPackageName; the refusal table's
  // 252 letters make 256.
  const std::string longName = Changed("agent-2.0.zip", std::string(251, 'a') + ".zip");
  EXPECT_TRUE(ParseReleaseStatement(AsBytes(longName)));
  // Upper case, '%', '~', '!' and '_' are printable ASCII outside the excluded set, so they pass.
  EXPECT_TRUE(ParseReleaseStatement(AsBytes(Changed("agent-2.0.zip", "Agent_%20~!.ZIP"))));
}

TEST(ParseReleaseStatement, RefusesEverythingElse) {
  struct Case {
    const char* what;
    std::string text;
  };
  // Each case breaks the valid statement in one way. The size case uses a 240-letter name followed
  // by 1024 LFs, so the text passes kMaxStatementBytes whatever the parser checks first.
  const Case cases[] = {
      {"empty", ""},
      {"other header", Changed("orvane-release 1", "orvane-release 2")},
      {"CR LF", Changed("size: 5000\n", "size: 5000\r\n")},
      {"no last line end", Statement().substr(0, Statement().size() - 1)},
      {"something after", Statement() + "\n"},
      {"a line in front", "\n" + Statement()},
      {"lines out of order",
       Changed("size: 5000\nsha256: " + kHash, "sha256: " + kHash + "\nsize: 5000")},
      {"an unknown line", Changed("sequence:", "comment: x\nsequence:")},
      {"a line twice", Changed("size: 5000\n", "size: 5000\nsize: 5000\n")},
      {"no blank after the colon", Changed("size: 5000", "size:5000")},
      {"two blanks", Changed("size: 5000", "size:  5000")},
      {"upper-case key", Changed("size:", "Size:")},
      {"empty name", Changed("agent-2.0.zip", "")},
      {"name with a blank", Changed("agent-2.0.zip", "agent 2.0.zip")},
      {"name with a slash", Changed("agent-2.0.zip", "x/agent-2.0.zip")},
      {"name with a backslash", Changed("agent-2.0.zip", "x\\agent-2.0.zip")},
      {"name with a query", Changed("agent-2.0.zip", "agent-2.0.zip?x")},
      {"name with a tab", Changed("agent-2.0.zip", "agent\t2.0.zip")},
      {"name not ASCII", Changed("agent-2.0.zip", "agent-\xc3\xa9.zip")},
      {"name too long", Changed("agent-2.0.zip", std::string(252, 'a') + ".zip")},
      {"size zero", Changed("size: 5000", "size: 0")},
      {"size with a leading zero", Changed("size: 5000", "size: 05000")},
      {"size signed", Changed("size: 5000", "size: +5000")},
      {"size above 64 bits", Changed("size: 5000", "size: 18446744073709551616")},
      {"sequence above 64 bits", Changed("sequence: 20261213", "sequence: 99999999999999999999")},
      {"sequence with a leading zero", Changed("sequence: 20261213", "sequence: 00")},
      {"sequence empty", Changed("sequence: 20261213", "sequence: ")},
      {"hash in upper case", Changed(kHash, "00EF" + kHash.substr(4))},
      {"hash too short", Changed(kHash, kHash.substr(2))},
      {"hash too long", Changed(kHash, kHash + "00")},
      {"expiry without Z", Changed("2027-01-31T00:00:00Z", "2027-01-31T00:00:00")},
      {"expiry with a blank", Changed("2027-01-31T00:00:00Z", "2027-01-31 00:00:00Z")},
      {"expiry on 31 February", Changed("2027-01-31T00:00:00Z", "2027-02-31T00:00:00Z")},
      {"expiry on 29 February 2100", Changed("2027-01-31T00:00:00Z", "2100-02-29T00:00:00Z")},
      {"expiry with a leap second", Changed("2027-01-31T00:00:00Z", "2027-01-31T23:59:60Z")},
      {"expiry at hour 24", Changed("2027-01-31T00:00:00Z", "2027-01-31T24:00:00Z")},
      {"expiry before 1970", Changed("2027-01-31T00:00:00Z", "1969-12-31T23:59:59Z")},
      {"expiry empty", Changed("2027-01-31T00:00:00Z", "")},
      {"no signature", Changed("signature: " + kSignature + "\n", "")},
      {"signature in upper case", Changed(kSignature, "300702010A02020080")},
      {"signature of odd length", Changed(kSignature, kSignature + "0")},
      {"signature not minimal DER", Changed(kSignature, "30080202000102020080")},
      {"signature with bytes after it", Changed(kSignature, kSignature + "00")},
      {"larger than 1 KiB",
       Changed("agent-2.0.zip", std::string(240, 'a')) + std::string(kMaxStatementBytes, '\n')},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseReleaseStatement(AsBytes(c.text))) << c.what;
  }
}

TEST(ParseUtcTime, TakesRealMomentsAndCountsSecondsSince1970) {
  struct Case {
    const char* text;
    int64_t seconds;
  };
  // 2038-01-19T03:14:08Z is 2^31 seconds, one past the largest signed 32-bit count, so UtcSeconds
  // must count wider than that; 9999-12-31T23:59:59Z is the last moment ParseUtcTime takes.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2000-02-29T12:34:56Z", 951827696},
      {"2026-12-13T05:00:00Z", 1797138000},
      {"2038-01-19T03:14:08Z", 2147483648LL},
      {"9999-12-31T23:59:59Z", 253402300799LL},
  };
  for (const Case& c : cases) {
    const std::optional<UtcTime> time = ParseUtcTime(c.text);
    ASSERT_TRUE(time) << c.text;
    EXPECT_EQ(UtcSeconds(*time), c.seconds) << c.text;
    // Formatting must restore the parsed text exactly, zero padding included.
    EXPECT_EQ(FormatUtcTime(*time), c.text);
  }
  // In turn: month 13, month 00, April 31, a one-digit month, minute 60, and a sign in place of a
  // year digit.
  for (const char* bad : {"2026-13-01T00:00:00Z", "2026-00-10T00:00:00Z", "2026-04-31T00:00:00Z",
                          "2026-1-01T00:00:00Z", "2026-01-01T00:60:00Z", "+026-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseUtcTime(bad)) << bad;
  }
}
