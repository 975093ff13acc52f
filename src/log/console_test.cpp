/*
 * Tests the console helpers with case tables and real anonymous pipes: stripping line ends,
 * spotting end of input, decoding UTF-8 input lines, chunking that keeps surrogate pairs whole,
 * and reading and writing through handles. Pipe closes its write end before draining, so reads end
 * instead of blocking. StdOutput swaps the process's standard output for one scope and puts it
 * back in its destructor. The writing tests then drain a pipe and compare the exact UTF-8 bytes,
 * CR LF included.
 */
#include "log/console.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// An anonymous pipe; both ends are closed with it.
struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // The 65536-byte buffer lets a test write all its input before any read; a write that overflowed
  // it would block this single thread.
  Pipe() { CreatePipe(&read, &write, nullptr, 1 << 16); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  // Setting the handle to null keeps the destructor from closing it a second time.
  void CloseRead() {
    if (read) CloseHandle(read);
    read = nullptr;
  }
  void CloseWrite() {
    if (write) CloseHandle(write);
    write = nullptr;
  }
  void Put(const std::string& bytes) {
    DWORD written = 0;
    ASSERT_TRUE(
        WriteFile(write, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ASSERT_EQ(written, bytes.size());
  }
  // Everything written so far, after the write end is closed.
  std::string Drain() {
    // With the write end still open, ReadFile would wait on an empty pipe instead of failing at
    // end of input, and the loop would never end.
    CloseWrite();
    std::string bytes;
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(read, buffer, sizeof buffer, &count, nullptr) && count > 0) {
      bytes.append(buffer, count);
    }
    return bytes;
  }
};

// Standard output redirected for one test and put back afterwards.
struct StdOutput {
  // Captured by the member initializer before the constructor body replaces the handle, so the
  // destructor restores the original.
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  explicit StdOutput(HANDLE handle) { SetStdHandle(STD_OUTPUT_HANDLE, handle); }
  ~StdOutput() { SetStdHandle(STD_OUTPUT_HANDLE, saved); }
};

}  // namespace

TEST(StripLineEnd, DropsTheLineFeedAndOneCarriageReturnBeforeIt) {
  const struct {
    std::wstring line, expected;
  } cases[] = {
      {L"KEY\r\n", L"KEY"}, {L"KEY\n", L"KEY"},
      {L"KEY", L"KEY"},     {L"KEY\r", L"KEY"},
      {L"\r\n", L""},       {L"", L""},
      {L"K\r\r\n", L"K\r"}, {L" K \t\r\n", L" K \t"},
      {L"a\nb\n", L"a\nb"}, {L"\U0001F600\r\n", L"\U0001F600"},
  };
  // "K\r\r\n" gives "K\r" because only one carriage return before the line feed goes, and "a\nb\n"
  // loses only its final line feed.
  for (const auto& c : cases) EXPECT_EQ(StripLineEnd(c.line), c.expected) << c.expected;
}

TEST(TypedLine, IsTheTextBeforeTheLineEndOrAbsentAtEndOfInput) {
  const struct {
    std::wstring typed;
    std::optional<std::wstring> expected;
  } cases[] = {
      {L"K\u00E9y\u20AC1\r\n", L"K\u00E9y\u20AC1"},
      {L"\r\n", L""},
      {L"cut short", L"cut short"},  // the console went away in the middle of a line
      {L"", std::nullopt},
      {L"\x1A\r\n", std::nullopt},  // Ctrl+Z then Enter
      {L"\x1A", std::nullopt},
      {L"a\x1A\r\n", L"a\x1A"},  // only a leading Ctrl+Z ends the input
  };
  for (const auto& c : cases) EXPECT_EQ(TypedLine(c.typed), c.expected);
}

TEST(DecodeInputLine, DecodesUtf8AndDropsTheLineEndAndAByteOrderMark) {
  const struct {
    std::string bytes;
    std::wstring expected;
  } cases[] = {
      {"K\xC3\xA9y\xE2\x82\xAC"
       "1\r\n",
       L"K\u00E9y\u20AC1"},
      {"\xF0\x9F\x98\x80\n", L"\U0001F600"},
      {"\xEF\xBB\xBFKEY\r\n", L"KEY"},
      {"KEY\xEF\xBB\xBF\n", L"KEY\uFEFF"},  // only a leading mark is dropped
      {"last line", L"last line"},
      {"\r\n", L""},
      {"K\xC3\n", L"K\uFFFD"},  // a sequence cut by the line end
      {"\xFF"
       "A\n",
       L"\uFFFDA"},
  };
  // Literals are split after escapes such as "\xAC" "1" and "\xFF" "A", because a hex escape would
  // otherwise swallow the following hex digit.
  for (const auto& c : cases) EXPECT_EQ(DecodeInputLine(c.bytes), c.expected) << c.bytes;
}

TEST(ConsoleChunkEnd, NeverSplitsASurrogatePair) {
  // With 16-bit wchar_t the text is six units, and the pair sits at indices 2 and 3.
  const std::wstring text = L"ab\U0001F600cd";  // a b D83D DE00 c d
  const struct {
    size_t start, limit, expected;
  } cases[] = {
      {0, 10, 6}, {0, 2, 2}, {0, 3, 2},  // would end between D83D and DE00
      {0, 4, 4},  {2, 1, 4},             // a pair is never cut, even past the limit
      {2, 2, 4},  {4, 1, 5}, {6, 3, 6}, {1, 0, 1},
  };
  // {2,1,4}: a chunk starting at the high surrogate with limit 1 would hold half a pair, so it
  // grows to 4. {6,3,6}: starting at the end yields the end. {1,0,1}: limit 0 yields the start.
  for (const auto& c : cases) {
    EXPECT_EQ(ConsoleChunkEnd(text, c.start, c.limit), c.expected) << c.start << " " << c.limit;
  }
}

TEST(ReadLineFrom, TakesOneLineOfUtf8BytesAtATimeFromAPipe) {
  Pipe pipe;
  // The writer's pieces split a character; the reader must not care.
  for (const std::string piece : {"K\xC3", "\xA9y\xE2\x82",
                                  "\xAC"
                                  "1\r",
                                  "\nSE", "CRET\nlast"}) {
    // The writes split é (C3 A9), € (E2 82 AC) and CR LF across pieces, so bytes must be held
    // until a line feed arrives.
    pipe.Put(piece);
  }
  // Closing the write end lets the last read see end of input rather than wait.
  pipe.CloseWrite();
  std::vector<std::optional<std::wstring>> lines;
  // "last" has no line end and still counts; the fourth read finds nothing left and gives nullopt.
  for (int i = 0; i < 4; ++i) lines.push_back(ReadLineFrom(pipe.read));
  const std::vector<std::optional<std::wstring>> expected = {L"K\u00E9y\u20AC1", L"SECRET", L"last",
                                                             std::nullopt};
  EXPECT_EQ(lines, expected);
}

TEST(ReadLineFrom, LeavesWhatFollowsTheLineInThePipe) {
  Pipe pipe;
  pipe.Put("KEY\nSECRET\n");
  EXPECT_EQ(ReadLineFrom(pipe.read), std::optional<std::wstring>(L"KEY"));
  // The bytes after "KEY\n" are still in the pipe, so the read took nothing past the line feed.
  EXPECT_EQ(pipe.Drain(), "SECRET\n");
}

TEST(ReadLineFrom, IsAbsentWithoutAnInput) {
  EXPECT_EQ(ReadLineFrom(nullptr), std::nullopt);
  EXPECT_EQ(ReadLineFrom(INVALID_HANDLE_VALUE), std::nullopt);
}

TEST(WriteTextTo, WritesUtf8BytesToAPipeWithCrLfOnlyForLines) {
  Pipe pipe;
  EXPECT_TRUE(WriteTextTo(pipe.write, L"Enter Key: ", false));
  EXPECT_TRUE(WriteTextTo(pipe.write, L"[INFO] caf\u00E9 \u20AC \U0001F600", true));
  EXPECT_TRUE(WriteTextTo(pipe.write, L"", true));
  EXPECT_TRUE(WriteTextTo(pipe.write, L"", false));
  // Only the calls passing true add CR LF. The empty line adds just CR LF, and empty text with
  // false adds nothing.
  EXPECT_EQ(pipe.Drain(),
            "Enter Key: [INFO] caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\r\n"
            "\r\n");
}

TEST(WriteConsoleLine, AFailedWriteDoesNotSilenceLaterLines) {
  Pipe broken;
  // With no reader left, WriteFile on the write end fails.
  broken.CloseRead();  // writes to it fail
  Pipe good;
  {
    StdOutput redirected(broken.write);
    WriteConsoleLine(L"lost");
    EXPECT_FALSE(WriteTextTo(broken.write, L"lost", true));
  }
  {
    StdOutput redirected(good.write);
    WriteConsoleText(L"Enter Secret: ");
    WriteConsoleLine(L"seen \u20AC");
    WriteConsoleLine(L"and seen");
  }
  // Nothing of "lost" arrives, while the prompt and both later lines do, so one failed write did
  // not stop later output.
  EXPECT_EQ(good.Drain(), "Enter Secret: seen \xE2\x82\xAC\r\nand seen\r\n");
}
