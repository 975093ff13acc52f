/*
 * Parses and rebuilds release statements. A statement is a fixed header line, then the lines
 * package, size, sha256, sequence, an optional expires, and signature, each written as "key:
 * value" and ending in LF. The lines must come in exactly that order, with nothing after the last
 * one. Parsing accepts only one spelling of each value: decimal without leading zeros, lowercase
 * hex, and a fixed-width UTC time. Because of that, SignedStatementText rebuilt from the parsed
 * fields reproduces the bytes of every line before the signature.
 */
#include "package/release_statement.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace {

constexpr char kHeaderLine[] = "orvane-release 1\n";

// The text after `key` + ": " up to the line's LF, when the line at `at` starts with it;
// advances `at` past the LF.
std::optional<std::string> ReadLine(const std::string& text, size_t& at, const std::string& key) {
  const std::string start = key + ": ";
  if (text.compare(at, start.size(), start) != 0) return std::nullopt;
  const size_t end = text.find('\n', at + start.size());
  if (end == std::string::npos) return std::nullopt;
  std::string value = text.substr(at + start.size(), end - at - start.size());
  at = end + 1;
  return value;
}

// A decimal number without sign or needless leading zero that fits 64 bits.
std::optional<uint64_t> ParseDecimal(const std::string& text) {
  // At most 20 digits, the length of UINT64_MAX; a leading 0 is allowed only for "0" itself.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks that value*10+digit stays within UINT64_MAX. For 18446744073709551615 the last step
    // has value 1844674407370955161 and digit 5, which equals (max-5)/10 and is accepted; a final
    // digit of 6 would exceed it and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Lowercase hex digits only, two per byte.
std::optional<std::vector<uint8_t>> ParseLowerHex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes(text.size() / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int nibble;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // Each digit shifts the byte left by four bits, so "a5" gives 0xa5; uppercase letters are
    // refused.
    bytes[i / 2] = static_cast<uint8_t>(bytes[i / 2] << 4 | nibble);
  }
  return bytes;
}

// A file name as a link's last segment carries it: printable ASCII without blanks, path
// separators, query or fragment marks.
bool IsPackageName(const std::string& name) {
  if (name.empty() || name.size() > kMaxStatementPackageName) return false;
  for (const char c : name) {
    // Control characters, space and DEL are refused; bytes above 0x7f are refused by the first
    // test where char is signed and by the second where it is not.
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '\\' || c == '?' || c == '#') return false;
  }
  return true;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // ParseUtcTime checks the month range before calling this, so the table index stays in range;
  // years divisible by 100 but not by 400 get no February 29.
  return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// The digits of text[at, at + count) as a number; -1 when any is not a digit.
int Digits(const std::string& text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    // -1 makes every range check in ParseUtcTime fail, because each lower bound is 0 or higher.
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<UtcTime> ParseUtcTime(const std::string& text) {
  // YYYY-MM-DDThh:mm:ssZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  UtcTime time;
  time.year = Digits(text, 0, 4);
  time.month = Digits(text, 5, 2);
  time.day = Digits(text, 8, 2);
  time.hour = Digits(text, 11, 2);
  time.minute = Digits(text, 14, 2);
  time.second = Digits(text, 17, 2);
  // A field of non-digits has already become -1 here and fails its lower bound; the day is checked
  // against the real length of its month.
  if (time.year < 1970 || time.month < 1 || time.month > 12 || time.day < 1 ||
      time.day > DaysInMonth(time.year, time.month) || time.hour < 0 || time.hour > 23 ||
      time.minute < 0 || time.minute > 59 || time.second < 0 || time.second > 59) {
    return std::nullopt;
  }
  return time;
}

std::string FormatUtcTime(const UtcTime& time) {
  char text[32];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02dZ", time.year, time.month,
                time.day, time.hour, time.minute, time.second);
  return text;
}

int64_t UtcSeconds(const UtcTime& time) {
  // Days since 1970-01-01 of a date in the proleptic Gregorian calendar (years counted from
  // March, so that the leap day ends a year).
  const int64_t year = time.month <= 2 ? time.year - 1 : time.year;
  const int64_t era = year / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t month = time.month > 2 ? time.month - 3 : time.month + 9;
  const int64_t dayOfYear = (153 * month + 2) / 5 + time.day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  const int64_t days = era * 146097 + dayOfEra - 719468;
  return days * 86400 + time.hour * 3600 + time.minute * 60 + time.second;
}

std::string LowerHex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 0x0f];
  }
  return text;
}

std::optional<ReleaseStatement> ParseReleaseStatement(const std::vector<uint8_t>& bytes) {
  if (bytes.size() > kMaxStatementBytes) return std::nullopt;
  const std::string text(bytes.begin(), bytes.end());
  // The header must match exactly, from the first byte.
  if (text.compare(0, sizeof(kHeaderLine) - 1, kHeaderLine) != 0) return std::nullopt;
  size_t at = sizeof(kHeaderLine) - 1;
  ReleaseStatement statement;

  const std::optional<std::string> package = ReadLine(text, at, "package");
  if (!package || !IsPackageName(*package)) return std::nullopt;
  statement.package = *package;

  const std::optional<std::string> size = ReadLine(text, at, "size");
  const std::optional<uint64_t> sizeValue = size ? ParseDecimal(*size) : std::nullopt;
  // A size of zero is refused.
  if (!sizeValue || *sizeValue == 0) return std::nullopt;
  statement.size = *sizeValue;

  const std::optional<std::string> sha256 = ReadLine(text, at, "sha256");
  const std::optional<std::vector<uint8_t>> digest = sha256 ? ParseLowerHex(*sha256) : std::nullopt;
  // The digest must have exactly as many bytes as the sha256 array.
  if (!digest || digest->size() != statement.sha256.size()) return std::nullopt;
  std::copy(digest->begin(), digest->end(), statement.sha256.begin());

  const std::optional<std::string> sequence = ReadLine(text, at, "sequence");
  const std::optional<uint64_t> sequenceValue = sequence ? ParseDecimal(*sequence) : std::nullopt;
  if (!sequenceValue) return std::nullopt;
  statement.sequence = *sequenceValue;

  // The expires key is peeked first, so a missing line moves on to the signature, while a present
  // line with a badly formed time refuses the statement.
  if (text.compare(at, 9, "expires: ") == 0) {
    const std::optional<std::string> expires = ReadLine(text, at, "expires");
    statement.expires = expires ? ParseUtcTime(*expires) : std::nullopt;
    if (!statement.expires) return std::nullopt;
  }

  const std::optional<std::string> signature = ReadLine(text, at, "signature");
  const std::optional<std::vector<uint8_t>> der =
      signature ? ParseLowerHex(*signature) : std::nullopt;
  const std::optional<EcdsaSignature> numbers = der ? ParseDerSignature(*der) : std::nullopt;
  // at must reach the end of the text, so any byte after the signature line refuses the statement.
  if (!numbers || at != text.size()) return std::nullopt;
  statement.signature = *numbers;
  return statement;
}

// The text the signature covers: every line before the signature, rebuilt from the fields in the
// order ParseReleaseStatement reads them.
std::string SignedStatementText(const ReleaseStatement& statement) {
  std::string text = kHeaderLine;
  text += "package: " + statement.package + "\n";
  text += "size: " + std::to_string(statement.size) + "\n";
  text += "sha256: " + LowerHex(statement.sha256.data(), statement.sha256.size()) + "\n";
  text += "sequence: " + std::to_string(statement.sequence) + "\n";
  if (statement.expires) text += "expires: " + FormatUtcTime(*statement.expires) + "\n";
  return text;
}

std::vector<uint8_t> EncodeReleaseStatement(const ReleaseStatement& statement) {
  // The signature is written as lowercase DER hex after the signed text, in the layout
  // ParseReleaseStatement reads.
  const std::vector<uint8_t> der = EncodeDerSignature(statement.signature);
  const std::string text =
      SignedStatementText(statement) + "signature: " + LowerHex(der.data(), der.size()) + "\n";
  return std::vector<uint8_t>(text.begin(), text.end());
}
