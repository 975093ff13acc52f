/*
 * Tests the ZIP reader on in-memory string streams: which entry names are split or refused,
 * directory reading with data descriptors and ZIP64, refusal of cut-short archives, a failing
 * output kept apart from damage, the entry naming the extraction folder, the archive bounds, and
 * UTF-16 counting. Archives are either read from a test-archives folder beside the test executable
 * or built by zip_builder. Each extraction follows the order the reader needs: ReadZipDirectory,
 * then CheckZipEntries, which sets each entry's dataOffset, then ExtractZipEntry.
 */
#include "package/zip_reader.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/file_bytes.h"
#include "testing/zip_builder.h"
#include "util/file.h"
#include "util/path.h"

namespace {

// Reads the whole named archive into memory, so these tests need the test-archives folder to sit
// next to the built test binary.
std::string ArchiveBytes(const std::wstring& name) {
  return ReadBytes(JoinPath(JoinPath(ParentPath(CurrentExecutablePath()), L"test-archives"), name));
}

}  // namespace

TEST(SplitEntryName, GivesTheComponentsOfSafeNames) {
  // Shows the splitting rules: "\" separates like "/", "." and empty components vanish, dots
  // inside a component are kept, and a name that only begins with a device name ("console",
  // "conx") is allowed.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"a.txt", {"a.txt"}},
      {"Agent-2.4.1/bin/x.dll", {"Agent-2.4.1", "bin", "x.dll"}},
      {"dir/", {"dir"}},
      {"win\\style\\name.txt", {"win", "style", "name.txt"}},
      {"./a//b/./c", {"a", "b", "c"}},
      {"..a/b..", {"..a", "b.."}},
      {"console/conx.txt", {"console", "conx.txt"}},
      {"caf\xC3\xA9.txt", {"caf\xC3\xA9.txt"}},
  };
  for (const auto& [name, expected] : cases) {
    std::vector<std::string> components;
    EXPECT_TRUE(SplitEntryName(name, components)) << name;
    EXPECT_EQ(components, expected) << name;
  }
}

TEST(SplitEntryName, RefusesNamesThatLeaveTheFolderOrCannotBeFiles) {
  // Besides escapes and absolute or drive paths, these cover components of only dots and blanks,
  // device names with an extension or any case, characters Windows names cannot hold, and UTF-8
  // that is malformed or overlong.
  for (const char* name : {"",
                           "/",
                           "./",
                           "..",
                           "../a",
                           "a/../../b",
                           "a\\..\\b",
                           "/etc/passwd",
                           "\\a",
                           "C:\\a",
                           "c:a",
                           "a/b:ads",
                           "//server/share/a",
                           "a/. ./b",
                           "a/... /b",
                           "a/ /b",
                           "aux",
                           "LPT1.txt",
                           "a/CON",
                           "a/com9.log",
                           "CONIN$",
                           "a\tb",
                           "a\nb",
                           "a|b",
                           "a*",
                           "a\"b",
                           "a<b>",
                           "caf\xE9.txt" /* not UTF-8 although flagged so */,
                           "\xC0\xAE\xC0\xAE/x" /* overlong ".." */}) {
    std::vector<std::string> components;
    EXPECT_FALSE(SplitEntryName(name, components)) << DisplayEntryName(name);
  }
  std::vector<std::string> components;
  // The length argument keeps the NUL inside the string; built from the literal alone, the name
  // would end at "a".
  EXPECT_FALSE(SplitEntryName(std::string("a\0b", 3), components));
  // Each control character, NUL, CR and LF alike, becomes one "?".
  EXPECT_EQ(DisplayEntryName(std::string("a\0b\r\n", 5)), "a?b??");
}

// The reader works on any standard stream, not only on files.
TEST(ReadZipDirectory, ReadsSizesFromTheDirectoryEvenWithDataDescriptors) {
  // Both archives hold the same module with the same expected size and content, so the directory's
  // values must be right whichever layout stores them.
  for (const wchar_t* archive : {L"descriptor-infozip.zip", L"zip64-full.zip"}) {
    SCOPED_TRACE(archive);
    std::istringstream in(ArchiveBytes(archive));
    ZipDirectory directory;
    std::string error;
    ASSERT_TRUE(ReadZipDirectory(in, directory, &error)) << error;
    // Without this call, dataOffset stays 0 and ExtractZipEntry would have no data position to
    // read from.
    ASSERT_TRUE(CheckZipEntries(in, directory, &error)) << error;
    const ZipEntry* module = nullptr;
    for (const ZipEntry& entry : directory.entries) {
      if (entry.name == "Agent-2.4.1/lib/Deep/Nested/Module.DLL") module = &entry;
    }
    ASSERT_NE(module, nullptr);
    EXPECT_FALSE(module->isDirectory);
    EXPECT_EQ(module->uncompressedSize, 2280000u);
    EXPECT_GT(module->compressedSize, 0u);
    std::ostringstream out;
    EXPECT_EQ(ExtractZipEntry(in, *module, out, &error), ZipEntryResult::kOk) << error;
    EXPECT_EQ(out.str().size(), 2280000u);
    // The expected text at the start shows that the inflated bytes are right, not just the byte
    // count.
    EXPECT_EQ(out.str().substr(0, 36), "line 0000000 of a compressible modul");
  }
}

TEST(ReadZipDirectory, RefusesEveryShortenedArchive) {
  const std::string whole = ArchiveBytes(L"corrupt-crc.zip");
  ASSERT_GT(whole.size(), 5000u);
  // Prefixes start at 0, the empty stream, and step by 7. For a 5001-byte archive that is 715
  // prefixes, and every one must be refused.
  for (size_t size = 0; size < whole.size(); size += 7) {
    std::istringstream in(whole.substr(0, size));
    ZipDirectory directory;
    EXPECT_FALSE(ReadZipDirectory(in, directory, nullptr)) << size;
  }
}

TEST(ExtractZipEntry, ReportsAFailingOutputApartFromDamage) {
  std::istringstream in(ArchiveBytes(L"nested-python.zip"));
  ZipDirectory directory;
  ASSERT_TRUE(ReadZipDirectory(in, directory, nullptr));
  ASSERT_TRUE(CheckZipEntries(in, directory, nullptr));
  std::ostringstream out;
  // With badbit already set, every write fails. Only entries with data are checked, because an
  // empty entry has nothing to write.
  out.setstate(std::ios::badbit);
  for (const ZipEntry& entry : directory.entries) {
    if (entry.uncompressedSize == 0) continue;
    EXPECT_EQ(ExtractZipEntry(in, entry, out, nullptr), ZipEntryResult::kWriteFailed) << entry.name;
  }
}

// "./" (bsdtar's entry for ".") names the extraction folder; nothing else does.
TEST(NamesExtractionFolder, OnlyFolderEntriesOfDotsAndSeparators) {
  // Each name is tried twice: as a folder it must give the listed result, and as a file it must
  // always give false.
  const std::pair<const char*, bool> cases[] = {
      {"./", true},   {".//", true},   {"./././", true}, {".\\", true},   {"/", false},
      {"../", false}, {"./a/", false}, {"a/", false},    {"\\./", false}, {"...//", false},
  };
  for (const auto& [name, expected] : cases) {
    ZipEntry entry;
    entry.name = name;
    entry.isDirectory = true;
    EXPECT_EQ(NamesExtractionFolder(entry), expected) << name;
    entry.isDirectory = false;
    EXPECT_FALSE(NamesExtractionFolder(entry)) << name;
  }
}

// The bounds of an archive: at the bound it is read, one beyond it is refused (before a header
// is read, for the count and the directory's size) with a sentence that says which bound.
TEST(ReadZipDirectory, RefusesArchivesBeyondTheirBounds) {
  // These are 99999 folders. Adding "last.txt" gives exactly kMaxZipEntries (100000), and the
  // second case adds two entries for 100001.
  std::vector<std::pair<std::string, std::string>> folders;
  for (uint64_t i = 0; i + 1 < kMaxZipEntries; ++i)
    folders.push_back({std::to_string(i) + "/", ""});
  const auto named = [](const std::string& name) {
    return zip_builder::StoredZip({{"first.txt", "first\n"}, {name, "x"}});
  };
  // Each U+1F600 takes 4 UTF-8 bytes but 2 UTF-16 units. Dropping one emoji and adding "n" gives
  // 129 × 2 + 1 = 259 units.
  std::string emoji;  // 130 characters beyond U+FFFF: 260 units
  for (int i = 0; i < 130; ++i) emoji += "\xF0\x9F\x98\x80";
  const auto withFolders = [&](size_t count) {
    auto members =
        std::vector<std::pair<std::string, std::string>>(folders.begin(), folders.begin() + count);
    members.push_back({"last.txt", "last\n"});
    return zip_builder::StoredZip(members);
  };
  const struct {
    const char* what;
    std::string archive;
    size_t entries;       // when read
    std::string refusal;  // empty: read
  } cases[] = {
      {"100000 entries", withFolders(folders.size()), 100000, ""},
      {"100001 entries",
       [&] {
         auto members = folders;
         members.push_back({"one-more/", ""});
         members.push_back({"last.txt", "last\n"});
         return zip_builder::StoredZip(members);
       }(),
       0, "The archive holds 100001 entries, more than 100000; nothing was extracted."},
      {"64 MiB directory", zip_builder::LargeDirectoryZip(1030, 64u << 20), 1031, ""},
      {"64 MiB + 1 directory", zip_builder::LargeDirectoryZip(1030, (64u << 20) + 1), 0,
       "The archive's central directory takes 67108865 bytes, more than 67108864; nothing was "
       "extracted."},
      {"259-unit name", named(std::string(259, 'n')), 2, ""},
      {"259 units beyond ASCII", named(emoji.substr(4) + "n"), 2, ""},
      {"260-unit name", named(std::string(260, 'n')), 0,
       "has a name of 260 characters, longer than any path this program can open (259); "
       "nothing was extracted."},
      {"260 units beyond ASCII", named(emoji), 0,
       "has a name of 260 characters, longer than any path this program can open (259); "
       "nothing was extracted."},
      {"65535-byte name", named(std::string(65535, 'n')), 0,
       "ZIP entry \"" + std::string(80, 'n') + "...\" has a name of 65535 characters"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.archive);
    ZipDirectory directory;
    std::string error;
    // A refused archive must leave no entries and set overBounds, and its error must contain the
    // sentence naming the bound. A 65535-byte name is shown by its first 80 characters followed by
    // "...".
    const bool read = ReadZipDirectory(in, directory, &error);
    EXPECT_EQ(read, c.refusal.empty()) << c.what << ": " << error;
    EXPECT_EQ(directory.overBounds, !c.refusal.empty()) << c.what;
    EXPECT_EQ(directory.entries.size(), c.entries) << c.what;
    if (read) {
      // An archive read at its bound must also pass the entry checks.
      EXPECT_TRUE(CheckZipEntries(in, directory, &error)) << c.what << ": " << error;
    } else {
      EXPECT_NE(error.find(c.refusal), std::string::npos) << c.what << ": " << error;
    }
  }
  // Damage is no bound: a damaged archive is refused without it.
  std::istringstream in(ArchiveBytes(L"truncated.zip"));
  ZipDirectory directory;
  // The truncated archive fails for damage, so overBounds stays false.
  EXPECT_FALSE(ReadZipDirectory(in, directory, nullptr));
  EXPECT_FALSE(directory.overBounds);
}

TEST(Utf16Length, CountsCodeUnitsOfUtf8) {
  EXPECT_EQ(Utf16Length(""), 0u);
  EXPECT_EQ(Utf16Length("abc"), 3u);
  // "café €" is 8 bytes but 6 units: é (2 bytes) and € (3 bytes) each count as one unit.
  EXPECT_EQ(Utf16Length("caf\xC3\xA9 \xE2\x82\xAC"), 6u);
  // A 4-byte sequence beyond U+FFFF needs a surrogate pair, so it counts as 2 units.
  EXPECT_EQ(Utf16Length("\xF0\x9F\x98\x80"), 2u);
}
