// The console: prompts and log lines out, typed answers in, whatever characters they hold.
// A standard handle that is a console is written and read as UTF-16 text (WriteConsoleW,
// ReadConsoleW); a pipe or a file is written and read as UTF-8 bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Sets the console output code page to UTF-8 (harmless when there is no console).
void PrepareConsole();

// Writes the line and a line end (CR LF) to standard output; failures are ignored.
void WriteConsoleLine(const std::wstring& line);

// Writes the text with no line end to standard output; failures are ignored.
void WriteConsoleText(const std::wstring& text);

// Reads one line from standard input (without its line end); absent at end of input.
std::optional<std::wstring> ReadConsoleLine();

// Writes the text, and CR LF when `lineEnd`, to the handle: as UTF-16 text when it is a
// console, else as UTF-8 bytes (up to a NUL in the text). True when all of it was written.
bool WriteTextTo(void* handle, const std::wstring& text, bool lineEnd);

// Reads one line from the handle: typed text when it is a console, else UTF-8 bytes up to
// and including the next line feed (never beyond it); absent at end of input.
std::optional<std::wstring> ReadLineFrom(void* handle);

// The line without the line feed that ends it and a carriage return before that.
std::wstring StripLineEnd(std::wstring_view line);

// A line read from a console (what ReadConsoleW gave, up to its line feed): the text typed,
// or absent when nothing came or the line starts with Ctrl+Z (end of input).
std::optional<std::wstring> TypedLine(std::wstring_view typed);

// A line of bytes read from a pipe or a file (up to its line feed) as text: UTF-8 decoded
// (malformed bytes become U+FFFD), a leading byte order mark and the line end dropped.
std::wstring DecodeInputLine(const std::string& bytes);

// Where a console write of at most `limit` code units that starts at `start` ends, so that
// a surrogate pair is never split across two writes (a pair at `start` goes whole even when
// the limit is 1).
std::size_t ConsoleChunkEnd(std::wstring_view text, std::size_t start, std::size_t limit);
