/*
 * Parses JSON text into JsonValue trees by recursive descent and writes trees back as indented
 * text. A JsonParser holds the text and a cursor. ParseValue looks at the next character and hands
 * off to the object, array, string or number rule; the container rules call ParseValue again for
 * each member or element. Each failure records its message and returns false all the way up.
 * ParseJson builds the parser, parses one root and then requires that only white space follows it.
 * WriteValue recurses the same way for output, with a unit limit that lets WriteJsonUpTo stop
 * early.
 */
#include "config/json.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <type_traits>

// Plain standard C++ only: this file also builds natively where wchar_t has 32 bits.

namespace {

// A code unit as an unsigned number, whatever the width and signedness of wchar_t.
std::uint32_t Unit(wchar_t c) { return static_cast<std::make_unsigned_t<wchar_t>>(c); }

// The state of one parse: the text, the next unread position, the open containers.
struct JsonParser {
  // Held by reference, so the text must outlive the parser; ParseJson keeps both inside one call.
  const std::wstring& text;
  size_t pos = 0;
  // Containers open at the cursor: Enter raises it, and the object and array rules lower it only
  // on success, since any failure abandons the whole parse.
  int depth = 0;
  // ParseJson clamps this to at most kMaxJsonDepth.
  int maxDepth = kMaxJsonDepth;
  std::wstring message;  // set once, by the rule that detects the failure

  bool AtEnd() const { return pos >= text.size(); }

  // Returns false so a rule can record its message and return in one statement.
  bool Fail(const wchar_t* why) {
    message = why;
    return false;
  }

  void SkipWhiteSpace() {
    while (!AtEnd() && std::iswspace(static_cast<std::wint_t>(text[pos]))) ++pos;
  }

  // Skips white space, then takes c when it is next.
  bool Consume(wchar_t c) {
    SkipWhiteSpace();
    if (AtEnd() || text[pos] != c) return false;
    ++pos;
    return true;
  }

  // compare clips the length at the text's end, so a cut-off word such as "tru" at the end
  // compares unequal instead of reading past it.
  bool Follows(const wchar_t* word, size_t length) const {
    return text.compare(pos, length, word) == 0;
  }

  bool ParseValue(JsonValue& out);
  bool ParseObject(JsonValue& out);
  bool ParseArray(JsonValue& out);
  bool ParseString(std::wstring& out);
  bool ParseNumber(JsonValue& out);
  bool Enter();
};

// No white space is skipped after the value; the container rules do that through Consume, and
// ParseJson does it for the root.
bool JsonParser::ParseValue(JsonValue& out) {
  SkipWhiteSpace();
  if (AtEnd()) return Fail(L"Unexpected end of JSON.");
  const wchar_t c = text[pos];
  if (c == L'{') return ParseObject(out);
  if (c == L'[') return ParseArray(out);
  if (c == L'"') {
    std::wstring s;
    if (!ParseString(s)) return false;
    out.data = std::move(s);
    return true;
  }
  // A leading minus or digit chooses the number rule; a '+' or '.' first falls through to the
  // invalid-value failure.
  if (c == L'-' || std::iswdigit(static_cast<std::wint_t>(c))) return ParseNumber(out);
  // Keywords match as prefixes: in "trueX" the "true" is taken and X is left to the caller, which
  // then fails on a missing ',' or on trailing characters.
  if (Follows(L"true", 4)) {
    pos += 4;
    out.data = true;
    return true;
  }
  if (Follows(L"false", 5)) {
    pos += 5;
    out.data = false;
    return true;
  }
  if (Follows(L"null", 4)) {
    pos += 4;
    out.data = nullptr;
    return true;
  }
  return Fail(L"Invalid JSON value.");
}

// Counts one more open container; a corrupt or hostile file must not exhaust the stack.
bool JsonParser::Enter() {
  // The count rises before the check, so with maxDepth 512 the 512th nested container passes and
  // the 513th fails; a maxDepth of 0 or less rejects any container.
  if (++depth > maxDepth) return Fail(L"JSON nesting is too deep.");
  return true;
}

bool JsonParser::ParseObject(JsonValue& out) {
  // ParseValue already saw '{' at pos with no white space before it, so this Consume takes it and
  // its result is not needed.
  Consume(L'{');
  if (!Enter()) return false;
  JsonObject object;
  // An immediate '}' gives the empty object. Otherwise a member must follow, so "{,}" or a
  // trailing comma fails in ParseString with "Expected string.".
  if (!Consume(L'}')) {
    for (;;) {
      std::wstring key;
      if (!ParseString(key)) return false;
      if (!Consume(L':')) return Fail(L"Expected ':' after object key.");
      JsonValue value;
      if (!ParseValue(value)) return false;
      object[std::move(key)] = std::move(value);  // the last duplicate wins
      if (Consume(L'}')) break;
      if (!Consume(L',')) return Fail(L"Expected ',' or '}' in object.");
    }
  }
  // Lowered only when a container completes, so depth always equals the number of containers
  // enclosing the cursor.
  --depth;
  out.data = std::move(object);
  return true;
}

bool JsonParser::ParseArray(JsonValue& out) {
  Consume(L'[');
  if (!Enter()) return false;
  JsonArray array;
  // An immediate ']' gives the empty array; after a trailing comma, ParseValue meets ']' and fails
  // with "Invalid JSON value.".
  if (!Consume(L']')) {
    for (;;) {
      JsonValue value;
      if (!ParseValue(value)) return false;
      array.push_back(std::move(value));
      if (Consume(L']')) break;
      if (!Consume(L',')) return Fail(L"Expected ',' or ']' in array.");
    }
  }
  --depth;
  out.data = std::move(array);
  return true;
}

// The value of one hex digit in either case, or -1 for any other unit.
int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

bool JsonParser::ParseString(std::wstring& out) {
  // Consume skips white space first, which lets a key follow '{' or ',' with spaces in between.
  if (!Consume(L'"')) return Fail(L"Expected string.");
  for (;;) {
    if (AtEnd()) return Fail(L"Unterminated string.");
    // Units between the quotes are taken one at a time; only '"' and '\\' are special.
    const wchar_t c = text[pos++];
    if (c == L'"') return true;
    if (c != L'\\') {
      out.push_back(c);  // control characters included
      continue;
    }
    if (AtEnd()) return Fail(L"Invalid escape sequence.");
    switch (text[pos++]) {
      case L'"':
        out.push_back(L'"');
        break;
      case L'\\':
        out.push_back(L'\\');
        break;
      case L'/':
        out.push_back(L'/');
        break;
      case L'b':
        out.push_back(L'\b');
        break;
      case L'f':
        out.push_back(L'\f');
        break;
      case L'n':
        out.push_back(L'\n');
        break;
      case L'r':
        out.push_back(L'\r');
        break;
      case L't':
        out.push_back(L'\t');
        break;
      case L'u': {
        if (text.size() - pos < 4) return Fail(L"Invalid unicode escape.");
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
          const int digit = HexDigit(text[pos++]);
          if (digit < 0) return Fail(L"Invalid unicode escape.");
          // The digits accumulate most significant first: "00e9" gives ((0*16+0)*16+14)*16+9 =
          // 233.
          value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        out.push_back(static_cast<wchar_t>(value));  // surrogates and U+0000 as they are
        break;
      }
      default:
        return Fail(L"Invalid escape sequence.");
    }
  }
}

bool JsonParser::ParseNumber(JsonValue& out) {
  // True only for a digit inside the text, so every scan below stops at the end.
  auto isDigit = [this](size_t at) {
    return at < text.size() && std::iswdigit(static_cast<std::wint_t>(text[at]));
  };
  // The span follows JSON's shape of sign, digits, fraction and exponent; wcstod then reads the
  // actual value.
  const size_t start = pos;
  size_t end = pos;
  if (end < text.size() && text[end] == L'-') ++end;
  while (isDigit(end)) ++end;
  if (end < text.size() && text[end] == L'.') {
    ++end;
    while (isDigit(end)) ++end;
  }
  if (end < text.size() && (text[end] == L'e' || text[end] == L'E')) {
    ++end;
    if (end < text.size() && (text[end] == L'+' || text[end] == L'-')) ++end;
    while (isDigit(end)) ++end;
  }
  // The longest numeral at the start of the span counts; the rest of the span is passed over.
  const std::wstring span = text.substr(start, end - start);
  wchar_t* stop = nullptr;
  // errno is cleared so that ERANGE can only come from this wcstod call.
  errno = 0;
  const double value = std::wcstod(span.c_str(), &stop);
  // Fails on no numeral at all, such as a lone "-", or on a value outside double's range such as
  // 1e999; pos is left where it was.
  if (stop == span.c_str() || errno == ERANGE) return Fail(L"Invalid number.");
  pos = end;
  out.data = value;
  return true;
}

// swprintf returns a negative count when the text does not fit the 64 units, and that case gives
// an empty string.
std::wstring Printed(const wchar_t* format, double d) {
  wchar_t buffer[64];
  const int n = std::swprintf(buffer, sizeof buffer / sizeof buffer[0], format, d);
  return std::wstring(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

void WriteNumber(double d, std::wstring& out) {
  // JSON has no NaN or infinity; null keeps the written document readable.
  if (!std::isfinite(d)) {
    out += L"null";
    return;
  }
  // 2^63: every integral double of smaller magnitude fits in long long, so the cast below cannot
  // overflow.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // Integral values print without a fraction: 3.0 gives "3", while 1e20, outside long long's
  // range, goes through %.17g as "1e+20".
  if (std::floor(d) == d) {
    if (std::fabs(d) < kTwoTo63) {
      out += std::to_wstring(static_cast<long long>(d));  // -0.0 gives 0
    } else {
      out += Printed(L"%.17g", d);  // 17 digits give back the same double
    }
    return;
  }
  // Fractions use 15 significant digits: 0.1 gives "0.1" rather than the "0.10000000000000001"
  // that %.17g produces.
  std::wstring text = Printed(L"%.15g", d);
  // Rounded to 15 digits, a number just above the smallest normal double can fall below it,
  // and reading that back fails with a range error; all 17 digits give back d itself.
  const double smallest = std::numeric_limits<double>::min();
  if (std::fabs(d) >= smallest && std::fabs(std::wcstod(text.c_str(), nullptr)) < smallest) {
    text = Printed(L"%.17g", d);
  }
  out += text;
}

// Writes the value at `level`; false as soon as `out` holds more than `limit` units (what is
// written so far is then left as it is).
bool WriteValue(const JsonValue& value, int level, int indent, size_t limit, std::wstring& out) {
  // Checked on entry to every value, so a deep tree stops soon after the text passes the limit
  // instead of being built whole.
  if (out.size() > limit) return false;
  switch (value.kind()) {
    case JsonKind::kNull:
      out += L"null";
      break;
    case JsonKind::kBool:
      out += value.AsBool() ? L"true" : L"false";
      break;
    case JsonKind::kNumber:
      WriteNumber(value.AsNumber(), out);
      break;
    case JsonKind::kString:
      out += L'"';
      out += EscapeJsonString(value.AsString());
      out += L'"';
      break;
    case JsonKind::kArray: {
      const JsonArray& array = value.AsArray();
      if (array.empty()) {
        out += L"[]";
        break;
      }
      out += L"[\n";
      for (size_t i = 0; i < array.size(); ++i) {
        // Each element goes on its own line, indented one level past the container; the closing
        // bracket goes back to `level`.
        out.append(static_cast<size_t>(level + indent), L' ');
        if (!WriteValue(array[i], level + indent, indent, limit, out)) return false;
        if (i + 1 < array.size()) out += L',';
        out += L'\n';
      }
      out.append(static_cast<size_t>(level), L' ');
      out += L']';
      break;
    }
    case JsonKind::kObject: {
      const JsonObject& object = value.AsObject();
      if (object.empty()) {
        out += L"{}";
        break;
      }
      out += L"{\n";
      size_t left = object.size();
      // Members come out in JsonKeyLess order, so the written key order is ordinal and not the
      // order of the parsed text.
      for (const auto& [key, member] : object) {
        out.append(static_cast<size_t>(level + indent), L' ');
        out += L'"';
        out += EscapeJsonString(key);
        out += L"\": ";
        if (!WriteValue(member, level + indent, indent, limit, out)) return false;
        // left counts down the members still to write, so the last one gets no comma.
        if (--left > 0) out += L',';
        out += L'\n';
      }
      out.append(static_cast<size_t>(level), L' ');
      out += L'}';
      break;
    }
  }
  // This final check covers units appended after the last nested check, such as a closing bracket
  // or a long string.
  return out.size() <= limit;
}

}  // namespace

bool JsonKeyLess::operator()(const std::wstring& a, const std::wstring& b) const {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Unit compares as unsigned, so a unit above 0x7FFF still sorts after ASCII even where wchar_t
    // is signed.
    if (a[i] != b[i]) return Unit(a[i]) < Unit(b[i]);
  }
  return a.size() < b.size();
}

bool JsonValue::operator==(const JsonValue& other) const { return data == other.data; }

std::optional<JsonValue> ParseJson(const std::wstring& text, std::wstring* error) {
  return ParseJson(text, error, kMaxJsonDepth);
}

std::optional<JsonValue> ParseJson(const std::wstring& text, std::wstring* error, int maxDepth) {
  // A larger maxDepth is cut to kMaxJsonDepth, so a caller can only tighten the limit.
  JsonParser parser{text, 0, 0, maxDepth < kMaxJsonDepth ? maxDepth : kMaxJsonDepth, {}};
  JsonValue root;
  parser.SkipWhiteSpace();
  bool ok = parser.ParseValue(root);
  if (ok) {
    parser.SkipWhiteSpace();
    // Anything but white space after the root fails, as in "1 2".
    if (!parser.AtEnd()) ok = parser.Fail(L"Unexpected characters after JSON root.");
  }
  if (!ok) {
    // The message is the one set by the first rule that failed.
    if (error) *error = parser.message;
    return std::nullopt;
  }
  return root;
}

std::wstring WriteJson(const JsonValue& value, int indent) {
  std::wstring out;
  // A negative indent counts as 0. With the largest size_t as the limit, WriteValue cannot stop
  // early, so its result is ignored.
  WriteValue(value, 0, indent < 0 ? 0 : indent, std::numeric_limits<size_t>::max(), out);
  out += L'\n';
  return out;
}

std::optional<std::wstring> WriteJsonUpTo(const JsonValue& value, int indent, size_t maxUnits) {
  std::wstring out;
  if (!WriteValue(value, 0, indent < 0 ? 0 : indent, maxUnits, out)) return std::nullopt;
  out += L'\n';
  // The final line feed alone can push the text one unit past maxUnits.
  if (out.size() > maxUnits) return std::nullopt;
  return out;
}

std::wstring EscapeJsonString(const std::wstring& text) {
  static const wchar_t kHex[] = L"0123456789abcdef";
  std::wstring out;
  out.reserve(text.size());
  for (const wchar_t c : text) {
    switch (c) {
      case L'\b':
        out += L"\\b";
        break;
      case L'\t':
        out += L"\\t";
        break;
      case L'\n':
        out += L"\\n";
        break;
      case L'\f':
        out += L"\\f";
        break;
      case L'\r':
        out += L"\\r";
        break;
      case L'"':
        out += L"\\\"";
        break;
      case L'\\':
        out += L"\\\\";
        break;
      default:
        // Only units 0x00 to 0x1F reach this branch, so the high digit is 0 or 1. Every unit from
        // 0x20 up, non-ASCII included, is copied unchanged.
        if (Unit(c) < 0x20) {
          out += L"\\u00";
          out += kHex[Unit(c) >> 4];
          out += kHex[Unit(c) & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}
