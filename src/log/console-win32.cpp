/*
 * Sends text to, and reads lines from, the process's standard handles. A handle that
 * GetConsoleMode accepts is treated as a console and uses the wide-character console calls; any
 * other valid handle is written as UTF-8 bytes and read one byte at a time. Writes loop until
 * every unit is written, and reads stop at the first line feed.
 */
#include <windows.h>

#include <algorithm>

#include "log/console.h"
#include "util/encoding.h"

namespace {

// Longest piece handed to one WriteConsoleW call; older consoles refuse large writes.
constexpr std::size_t kConsoleChunk = 8192;

// Code units asked of one ReadConsoleW call.
constexpr DWORD kConsoleReadChunk = 256;

// GetConsoleMode succeeds only on console handles, so a pipe or a file fails this test.
bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

bool WriteToConsole(HANDLE handle, const std::wstring& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    // The chunk end is moved so that a surrogate pair is never cut between two writes.
    const std::size_t end = ConsoleChunkEnd(text, start, kConsoleChunk);
    DWORD written = 0;
    if (!WriteConsoleW(handle, text.data() + start, static_cast<DWORD>(end - start), &written,
                       nullptr) ||
        written == 0) {
      return false;
    }
    start += written;
  }
  return true;
}

bool WriteBytes(HANDLE handle, const std::string& bytes) {
  std::size_t start = 0;
  while (start < bytes.size()) {
    // Each WriteFile gets at most 1 << 20 bytes (1 MiB), which keeps the size within a DWORD.
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - start, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data() + start, size, &written, nullptr) || written == 0) {
      return false;
    }
    start += written;
  }
  return true;
}

std::optional<std::wstring> ReadFromConsole(HANDLE handle) {
  std::wstring typed;
  wchar_t buffer[kConsoleReadChunk];
  // One console read can return text past the line feed; everything after it is cut away below.
  while (typed.find(L'\n') == std::wstring::npos) {
    DWORD count = 0;
    // Failure or an empty read stops the loop, and empty text then comes back absent from
    // TypedLine.
    if (!ReadConsoleW(handle, buffer, kConsoleReadChunk, &count, nullptr) || count == 0) break;
    typed.append(buffer, count);
  }
  const std::size_t lineEnd = typed.find(L'\n');
  if (lineEnd != std::wstring::npos) typed.resize(lineEnd + 1);
  return TypedLine(typed);
}

// One byte at a time, so that nothing after the line feed is taken from the handle: the
// next answer stays there for the next read.
std::optional<std::wstring> ReadFromPipe(HANDLE handle) {
  std::string bytes;
  char byte = 0;
  DWORD count = 0;
  while (ReadFile(handle, &byte, 1, &count, nullptr) && count == 1) {
    bytes.push_back(byte);
    if (byte == '\n') break;
  }
  // Only input with no bytes at all counts as end of input; a last line with no line feed is still
  // returned.
  if (bytes.empty()) return std::nullopt;
  return DecodeInputLine(bytes);
}

}  // namespace

void PrepareConsole() {
  SetConsoleOutputCP(CP_UTF8);  // fails harmlessly when there is no console
}

bool WriteTextTo(void* handle, const std::wstring& text, bool lineEnd) {
  if (IsConsole(handle)) return WriteToConsole(handle, lineEnd ? text + L"\r\n" : text);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  return WriteBytes(handle, lineEnd ? ToUtf8(text) + "\r\n" : ToUtf8(text));
}

std::optional<std::wstring> ReadLineFrom(void* handle) {
  if (IsConsole(handle)) return ReadFromConsole(handle);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return std::nullopt;
  return ReadFromPipe(handle);
}

void WriteConsoleLine(const std::wstring& line) {
  WriteTextTo(GetStdHandle(STD_OUTPUT_HANDLE), line, true);
}

void WriteConsoleText(const std::wstring& text) {
  WriteTextTo(GetStdHandle(STD_OUTPUT_HANDLE), text, false);
}

std::optional<std::wstring> ReadConsoleLine() {
  return ReadLineFrom(GetStdHandle(STD_INPUT_HANDLE));
}
