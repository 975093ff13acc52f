/*
 * Tests the helpers of util/file.h against real files: reading UTF-8 text with a byte-order mark
 * dropped and with a size limit, writing text with a mark, optional access lists, copying over a
 * file, and the naming and clean-up of temporaries left by killed writers. Each test works in its
 * own TestFolder and checks bytes with ReadBytes. CountEntries shows that no stray temporary
 * stayed beside the target.
 */
#include "util/file.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/file_bytes.h"
#include "testing/temp_dir.h"
#include "util/path.h"

namespace {

// Counts a folder's entries, files and folders alike, without descending into subfolders.
size_t CountEntries(const std::wstring& folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

}  // namespace

TEST(ReadTextFile, DropsOneCompleteBomAndTellsMissingFromEmpty) {
  TestFolder dir;
  // A missing file gives no value while an empty file gives an empty string, so callers can tell
  // the two apart.
  EXPECT_FALSE(ReadTextFile(dir / L"missing.txt").has_value());
  WriteBytes(dir / L"empty.txt", "");
  EXPECT_EQ(ReadTextFile(dir / L"empty.txt"), L"");
  WriteBytes(dir / L"bom.txt", "\xEF\xBB\xBF");
  EXPECT_EQ(ReadTextFile(dir / L"bom.txt"), L"");
  WriteBytes(dir / L"a.txt",
             "\xEF\xBB\xBF"
             "A");
  EXPECT_EQ(ReadTextFile(dir / L"a.txt"), L"A");
  // Two of the three mark bytes make no complete mark, so they are kept as text and decode to one
  // replacement character.
  WriteBytes(dir / L"half.txt", "\xEF\xBB");
  EXPECT_EQ(ReadTextFile(dir / L"half.txt"), L"\uFFFD");
  WriteBytes(dir / L"crlf.txt", "a\r\nb\xC3\xA9");
  EXPECT_EQ(ReadTextFile(dir / L"crlf.txt"), L"a\r\nb\u00E9");
  // A folder read as a file gives no value, like a missing file.
  EXPECT_FALSE(ReadTextFile(dir.path()).has_value());
}

// Files up to the limit are read whole; a larger one is not read, and its size is told, also
// when it is larger than one read chunk.
TEST(ReadTextFileUpTo, ReadsUpToTheLimitAndTellsTheSizeOfALargerFile) {
  TestFolder dir;
  const struct {
    size_t size;
    uint64_t limit;
    bool read;
  } cases[] = {{0, 0, true},         {1, 0, false},          {10, 10, true},
               {11, 10, false},      {200000, 200000, true}, {200001, 200000, false},
               {200000, 1000, false}};
  // The limit is inclusive: {10, 10} is read and {11, 10} is not, and {0, 0} shows that an empty
  // file fits a zero limit.
  for (const auto& c : cases) {
    const std::wstring path = dir / L"file.txt";
    WriteBytes(path, std::string(c.size, 'a'));
    // The size is seeded with a value no case uses, so each case shows that the size is written
    // whether or not the text is read.
    uint64_t size = 12345;
    const std::optional<std::wstring> text = ReadTextFileUpTo(path, c.limit, size);
    EXPECT_EQ(text.has_value(), c.read) << c.size << " " << c.limit;
    EXPECT_EQ(size, c.size) << c.size << " " << c.limit;
    if (text) {
      EXPECT_EQ(*text, std::wstring(c.size, L'a'));
    }
  }
  WriteBytes(dir / L"bom.txt",
             "\xEF\xBB\xBF"
             "ab");
  uint64_t size = 0;
  // The limit counts file bytes with the mark: 3 mark bytes plus "ab" make 5, which fits a limit
  // of 5, and size reports 5 rather than 2.
  EXPECT_EQ(ReadTextFileUpTo(dir / L"bom.txt", 5, size), L"ab");
  EXPECT_EQ(size, 5u);
  EXPECT_FALSE(ReadTextFileUpTo(dir / L"missing.txt", 5, size).has_value());
  // A missing file resets the size to 0 instead of leaving the 5 from the previous call.
  EXPECT_EQ(size, 0u);
}

TEST(WriteTextFile, WritesBomAndUtf8AndRoundTrips) {
  TestFolder dir;
  ASSERT_TRUE(WriteTextFile(dir / L"empty.txt", L""));
  // Even empty text gets the three-byte mark, so a written file is never empty.
  EXPECT_EQ(ReadBytes(dir / L"empty.txt"), "\xEF\xBB\xBF");
  const std::wstring text = L"line1\nline2 \u00E9\u20AC\U0001F600\n";
  // The path has two missing folder levels, and the text mixes one-, two-, three- and four-byte
  // UTF-8 characters; the last lies outside the Basic Multilingual Plane, so it is a surrogate
  // pair in a 16-bit wstring.
  ASSERT_TRUE(WriteTextFile(dir / L"sub\\deeper\\t.txt", text));
  EXPECT_EQ(ReadBytes(dir / L"sub\\deeper\\t.txt"),
            "\xEF\xBB\xBFline1\nline2 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n");
  EXPECT_EQ(ReadTextFile(dir / L"sub\\deeper\\t.txt"), text);
}

TEST(WriteTextFile, ReplacesAnExistingFileAndLeavesNoTemporaryFile) {
  TestFolder dir;
  WriteBytes(dir / L"pkglink.txt", "old content that is longer than the new one");
  ASSERT_TRUE(WriteTextFile(dir / L"pkglink.txt", L"new\n"));
  EXPECT_EQ(ReadBytes(dir / L"pkglink.txt"), "\xEF\xBB\xBFnew\n");
  // One entry means the new content replaced the target and nothing stayed beside it.
  EXPECT_EQ(CountEntries(dir.path()), 1u);
}

TEST(WriteTextFile, AFailedReplaceKeepsTheOldFileWhole) {
  TestFolder dir;
  const std::wstring target = dir / L"appsettings.json";
  WriteBytes(target, "{\"FarmConfig\": {\"ApiKey\": \"k\"}}");
  // A reader that does not share deletion keeps the target from being replaced: the write
  // fails after the new content was made.
  HANDLE reader = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The write fails, yet the old content stays whole and the count of 1 shows the new content's
  // file was removed.
  EXPECT_FALSE(WriteTextFile(target, L"{}\n"));
  CloseHandle(reader);
  EXPECT_EQ(ReadBytes(target), "{\"FarmConfig\": {\"ApiKey\": \"k\"}}");
  EXPECT_EQ(CountEntries(dir.path()), 1u);
}

TEST(WriteTextFile, AFailedOpenWritesNothing) {
  TestFolder dir;
  EnsureDirectory(dir / L"folder.json");
  EXPECT_FALSE(WriteTextFile(dir / L"folder.json", L"x"));
  EXPECT_TRUE(IsDirectory(dir / L"folder.json"));
  WriteBytes(dir / L"plainfile", "x");
  // plainfile is a file, so no folder can be made below it; the count of 2 shows neither failed
  // write left anything behind.
  EXPECT_FALSE(WriteTextFile(dir / L"plainfile\\below.txt", L"x"));
  EXPECT_EQ(CountEntries(dir.path()), 2u);
}

// Wine keeps no access list given at creation (access_control_test checks the lists as
// Windows parses them): what shows here is that the list is built before anything is written.
TEST(WriteTextFileWithAccess, WritesNothingWhenTheListCannotBeBuilt) {
  TestFolder dir;
  const std::wstring target = dir / L"appsettings.json";
  WriteBytes(target, "old");
  // The first access string is cut short, so the list cannot be built and the old file stays.
  EXPECT_FALSE(WriteTextFileWithAccess(target, L"{\"ApiSecret\": \"s\"}", L"D:P(A;;FA;;;"));
  EXPECT_EQ(ReadBytes(target), "old");
  EXPECT_EQ(CountEntries(dir.path()), 1u);
  ASSERT_TRUE(WriteTextFileWithAccess(target, L"{}", L"D:P(A;;FA;;;SY)(A;;FA;;;BA)"));
  EXPECT_EQ(ReadBytes(target), "\xEF\xBB\xBF{}");
  // A null list writes the file with no list given.
  ASSERT_TRUE(WriteTextFileWithAccess(target, L"[]", nullptr));
  EXPECT_EQ(ReadBytes(target), "\xEF\xBB\xBF[]");
  EXPECT_EQ(CountEntries(dir.path()), 1u);
}

TEST(CopyFileOverwrite, ReplacesTheDestinationAndCreatesItsFolder) {
  TestFolder dir;
  WriteBytes(dir / L"src.bin", std::string("\0\1\2", 3));
  WriteBytes(dir / L"out\\dst.bin", "old");
  EXPECT_TRUE(CopyFileOverwrite(dir / L"src.bin", dir / L"out\\dst.bin"));
  EXPECT_EQ(ReadBytes(dir / L"out\\dst.bin"), std::string("\0\1\2", 3));
  EXPECT_TRUE(CopyFileOverwrite(dir / L"src.bin", dir / L"new\\a\\dst.bin"));
  // A missing source makes the copy fail.
  EXPECT_FALSE(CopyFileOverwrite(dir / L"missing.bin", dir / L"x.bin"));
}

// What a process killed in the middle of a write leaves beside the target.
constexpr unsigned long kGoneProcess = 4000000000ul;  // no process has this id

TEST(WriteTextFile, RemovesADeadWritersTemporaryAndIsNotBlockedByOne) {
  TestFolder dir;
  const std::wstring target = dir / L"appsettings.json";
  WriteBytes(target, "\xEF\xBB\xBF{}\n");
  // This leftover temporary is named for the target and for a process id that no process has, and
  // the write must remove it.
  const std::wstring stale = dir / TemporaryFileName(L"appsettings.json", kGoneProcess, 1);
  WriteBytes(stale, "\xEF\xBB\xBF{\"FarmConfig\": {\"ApiSecret\": \"s\"}}\n");
  // Our own id may have been a killed process's too: such names must not block the write.
  for (unsigned counter = 1; counter <= 64; ++counter) {
    // 67 entries go in: the target, the stale file, these 64 and the other file's temporary. The
    // count of 65 at the end means only the stale file went, and one of these names was used for
    // the new content.
    WriteBytes(dir / TemporaryFileName(L"appsettings.json", GetCurrentProcessId(), counter), "x");
  }
  // A temporary of another file's name is left alone, even when its process is gone.
  WriteBytes(dir / TemporaryFileName(L"other.json", kGoneProcess, 1), "not ours");

  ASSERT_TRUE(WriteTextFile(target, L"{\"a\": 1}\n"));
  EXPECT_EQ(ReadBytes(target), "\xEF\xBB\xBF{\"a\": 1}\n");
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(dir / TemporaryFileName(L"other.json", kGoneProcess, 1)));
  // The target, the other file's temporary and 63 of our own names (one became the target).
  EXPECT_EQ(CountEntries(dir.path()), 65u);
}

TEST(WriteTextFile, LeavesANameWhoseProcessIdExceeds32BitsAlone) {
  TestFolder dir;
  const std::wstring target = dir / L"appsettings.json";
  // 5000000000 does not fit a 32-bit process id, so this name is not taken as a temporary of the
  // target and is left untouched.
  const std::wstring stray = dir / L"appsettings.json.5000000000-1.tmp";
  WriteBytes(stray, "planted");
  ASSERT_TRUE(WriteTextFile(target, L"{}\n"));
  EXPECT_EQ(ReadBytes(target), "\xEF\xBB\xBF{}\n");
  EXPECT_EQ(ReadBytes(stray), "planted");
}

TEST(CopyFileOverwrite, IsNotBlockedByADeadCopysTemporaryAndLeavesNoneOfItsOwn) {
  TestFolder dir;
  WriteBytes(dir / L"src.bin", "new agent");
  WriteBytes(dir / L"out\\Updater.exe", "old agent");
  for (unsigned counter = 1; counter <= 64; ++counter) {
    // These are filled with partial content, as a killed copy would leave them.
    WriteBytes(dir / (L"out\\" + TemporaryFileName(L"Updater.exe", GetCurrentProcessId(), counter)),
               "half a cop");
  }
  ASSERT_TRUE(CopyFileOverwrite(dir / L"src.bin", dir / L"out\\Updater.exe"));
  EXPECT_EQ(ReadBytes(dir / L"out\\Updater.exe"), "new agent");
  // 64 temporaries went in; one was used by the copy, leaving 63 plus the target.
  EXPECT_EQ(CountEntries(dir / L"out"), 64u);  // one of the names became the target
  EXPECT_FALSE(CopyFileOverwrite(dir / L"missing.bin", dir / L"out\\Updater.exe"));
  EXPECT_EQ(ReadBytes(dir / L"out\\Updater.exe"), "new agent");
  // The target still stands, so 63 entries mean the failed attempt removed one more of the 63
  // leftover names.
  EXPECT_EQ(CountEntries(dir / L"out"), 63u);  // a failed copy leaves no file of its name
}

TEST(IsTemporaryFileOf, KnowsTheShapeOfTemporaryNames) {
  struct Case {
    const wchar_t* name;
    bool expected;
    unsigned long processId;
  };
  // A name matches when it is the target name (case ignored), a dot, a decimal process id that
  // fits 32 bits, a dash, a decimal counter and ".tmp". Anything more, less or extra, such as
  // "old." or a leading "x", does not match.
  const Case cases[] = {
      {L"pkglink.txt.1234-5.tmp", true, 1234},
      {L"PKGLINK.TXT.8-1.TMP", true, 8},
      {L"pkglink.txt.tmp", false, 0},
      {L"pkglink.txt.12-.tmp", false, 0},
      {L"pkglink.txt.-3.tmp", false, 0},
      {L"pkglink.txt.1a-3.tmp", false, 0},
      {L"pkglink.txt.old.1-3.tmp", false, 0},
      {L"pkglink.txt.12345678901-1.tmp", false, 0},
      {L"pkglink.txt.4294967295-1.tmp", true, 4294967295ul},
      {L"pkglink.txt.4294967296-1.tmp", false, 0},
      {L"pkglink.txt.5000000000-1.tmp", false, 0},
      {L"pkglink.txt.9999999999-9999999999.tmp", false, 0},
      {L"pkglink.txt", false, 0},
      {L"xpkglink.txt.1-1.tmp", false, 0},
  };
  for (const Case& c : cases) {
    unsigned long processId = 0;
    EXPECT_EQ(IsTemporaryFileOf(c.name, L"pkglink.txt", &processId), c.expected) << c.name;
    // processId comes out 0 for every name that does not match.
    EXPECT_EQ(processId, c.processId) << c.name;
  }
  // TemporaryFileName builds the same shape that IsTemporaryFileOf accepts.
  EXPECT_EQ(TemporaryFileName(L"a.json", 12, 3), L"a.json.12-3.tmp");
}

TEST(CurrentExecutablePath, NamesThisTestProgram) {
  const std::wstring self = CurrentExecutablePath();
  EXPECT_TRUE(IsRegularFile(self));
  // The binary's name is matched as a substring, so the check holds wherever the tests are run
  // from.
  EXPECT_NE(self.find(L"util_tests.exe"), std::wstring::npos);
}
