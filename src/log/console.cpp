/*
 * Handles lines without any platform calls: removes line ends, recognises Ctrl+Z as end of typed
 * input, decodes piped bytes and picks console write chunks that do not split surrogate pairs.
 */
#include "log/console.h"

#include "util/encoding.h"

std::wstring StripLineEnd(std::wstring_view line) {
  // The line feed is removed before the carriage return, so "a\r\n" becomes "a" and "a\r" also
  // becomes "a".
  if (!line.empty() && line.back() == L'\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == L'\r') line.remove_suffix(1);
  return std::wstring(line);
}

std::optional<std::wstring> TypedLine(std::wstring_view typed) {
  if (typed.empty() || typed.front() == L'\x1A') return std::nullopt;
  return StripLineEnd(typed);
}

std::wstring DecodeInputLine(const std::string& bytes) {
  std::wstring text = FromUtf8(WithoutUtf8Bom(bytes));
  return StripLineEnd(text);
}

std::size_t ConsoleChunkEnd(std::wstring_view text, std::size_t start, std::size_t limit) {
  if (limit == 0 || start >= text.size()) return start;
  // E.g. ten units, start 0 and limit 4 give end 4; when text[3] is a high surrogate and text[4] a
  // low one, the result is 3.
  const std::size_t end = text.size() - start <= limit ? text.size() : start + limit;
  const bool splitsPair = end < text.size() && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF &&
                          text[end] >= 0xDC00 && text[end] <= 0xDFFF;
  if (!splitsPair) return end;
  // With limit 1 and a pair at `start`, the end is start + 2, so the loop still moves forward.
  return end - start > 1 ? end - 1 : end + 1;  // a pair alone goes whole, past the limit
}
