#include "package/zip_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/path.h"

namespace {

// A directory of entries with these names (a trailing separator makes a folder entry).
ZipDirectory Named(const std::vector<std::string>& names) {
  ZipDirectory directory;
  for (const std::string& name : names) {
    ZipEntry entry;
    entry.name = name;
    entry.isDirectory = !name.empty() && (name.back() == '/' || name.back() == '\\');
    directory.entries.push_back(entry);
  }
  return directory;
}

std::wstring Unchanged(const std::wstring& name) { return name; }

const std::wstring kDestination = L"C:\\work\\extracted";

}  // namespace

// Names that Windows takes for one file, with the file system's own letter case rule (under
// Wine, Wine's table): refused, the later entry named beside the earlier one.
TEST(CheckEntryPlaces, RefusesNamesThatWindowsTakesForOneFile) {
  const struct {
    std::vector<std::string> names;
    const char* error;  // null: accepted
  } cases[] = {
      {{"Lib/A.dll", "lib/a.dll"},
       "ZIP entry \"lib/a.dll\" names the same file as ZIP entry \"Lib/A.dll\""},
      {{"a/./b.txt", "x.txt", "a/b.txt"},
       "ZIP entry \"a/b.txt\" names the same file as ZIP entry \"a/./b.txt\""},
      {{"b.txt", "b.txt."}, "ZIP entry \"b.txt.\" names the same file as ZIP entry \"b.txt\""},
      {{"c ", "c"}, "ZIP entry \"c\" names the same file as ZIP entry \"c \""},
      {{"d/e. /f", "d/e/f"}, "ZIP entry \"d/e/f\" names the same file as ZIP entry \"d/e. /f\""},
      {{"a\\b.txt", "A/B.TXT"},
       "ZIP entry \"A/B.TXT\" names the same file as ZIP entry \"a\\b.txt\""},
      {{"\xC3\x89t\xC3\xA9.txt", "\xC3\xA9T\xC3\x89.TXT"},
       "ZIP entry \"\xC3\xA9T\xC3\x89.TXT\" names the same file as ZIP entry "
       "\"\xC3\x89t\xC3\xA9.txt\""},
      {{"same.txt", "same.txt"},
       "ZIP entry \"same.txt\" names the same file as ZIP entry \"same.txt\""},
      {{"x/", "X"}, "ZIP entry \"X\" names the same file as ZIP entry \"x/\""},
      {{"a", "A/b.txt"}, "ZIP entry \"A/b.txt\" needs a folder where ZIP entry \"a\" is a file"},
      {{"A/B/c.txt", "a/b"},
       "ZIP entry \"A/B/c.txt\" needs a folder where ZIP entry \"a/b\" is a file"},
      // Accepted: folders of one name in any case, names that only look alike.
      {{"x/", "X/", "x/a.txt", "X/b.txt"}, nullptr},
      {{"ab", "a/b", "a.b", "a..b"}, nullptr},
      {{"a.txt", "a.txt~", ".a.txt"}, nullptr},
      {{"./", "a.txt"}, nullptr},
  };
  for (const auto& c : cases) {
    std::string error;
    const bool accepted =
        CheckEntryPlaces(Named(c.names), kDestination, 0, FoldFileNameCase, &error);
    EXPECT_EQ(accepted, c.error == nullptr) << c.names.back() << ": " << error;
    if (c.error) {
      EXPECT_EQ(error, std::string(c.error) + " on Windows; nothing was extracted.");
    }
  }
}

// The letter case rule is the caller's: with one that folds nothing, case differences are
// different files, and the other rules still hold.
TEST(CheckEntryPlaces, FoldsLetterCaseOnlyByTheRuleItIsGiven) {
  std::string error;
  EXPECT_TRUE(
      CheckEntryPlaces(Named({"Lib/A.dll", "lib/a.dll"}), kDestination, 0, Unchanged, &error))
      << error;
  EXPECT_FALSE(
      CheckEntryPlaces(Named({"Lib/A.dll", "Lib/./A.dll."}), kDestination, 0, Unchanged, &error));
  EXPECT_EQ(WindowsEntryKey("a/./B. /c.txt. ", Unchanged), L"a\\B\\c.txt");
  EXPECT_EQ(WindowsEntryKey("a/./B. /c.txt. ", FoldFileNameCase), L"A\\B\\C.TXT");
  EXPECT_EQ(WindowsEntryKey("../x", FoldFileNameCase), L"");
}

// Every path extraction would use fits what this program can open: a file's path up to 259
// units (less a reserve), a folder's up to 247, a component up to 255.
TEST(CheckEntryPlaces, RefusesPathsLongerThanTheProgramCanUse) {
  // The destination plus "\" leaves `room` units for the entry's name.
  const size_t room = kMaxFilePathUnits - kDestination.size() - 1;
  const size_t folderRoom = kMaxFolderPathUnits - kDestination.size() - 1;
  const std::string deep = [] {
    std::string name;
    for (int i = 0; i < 1000; ++i) name += "a/";
    return name + "file.txt";
  }();
  // A name of `units` UTF-16 units, all but perhaps one of them in surrogate pairs.
  const auto emoji = [](size_t units) {
    std::string name(units % 2, 'x');
    for (size_t i = 0; i < units / 2; ++i) name += "\xF0\x9F\x98\x80";
    return name;
  };
  const struct {
    std::string name;
    size_t reserve;
    const char* error;  // null: accepted
  } cases[] = {
      {std::string(room, 'f'), 0, nullptr},
      {std::string(room + 1, 'f'), 0, "a file path of 260 characters, more than the 259"},
      {std::string(room - 26, 'f'), 26, nullptr},
      {std::string(room - 25, 'f'), 26, "a file path of 234 characters, more than the 233"},
      {std::string(folderRoom, 'd') + "/", 0, nullptr},
      {std::string(folderRoom + 1, 'd') + "/", 0,
       "a folder path of 248 characters, more than the 247"},
      {std::string(folderRoom - 2, 'd') + "/f", 0, nullptr},
      {std::string(folderRoom + 1, 'd') + "/f", 0,
       "a folder path of 248 characters, more than the 247"},
      // Characters beyond U+FFFF take two units each.
      {emoji(room), 0, nullptr},
      {emoji(room + 1), 0, "a file path of 260 characters, more than the 259"},
      {deep, 0, "a folder path of 249 characters, more than the 247"},
  };
  for (const auto& c : cases) {
    std::string error;
    const bool accepted = CheckEntryPlaces(Named({"first.txt", c.name}), kDestination, c.reserve,
                                           FoldFileNameCase, &error);
    EXPECT_EQ(accepted, c.error == nullptr) << c.name.size() << ": " << error;
    if (c.error) {
      EXPECT_NE(error.find(std::string(" would need ") + c.error), std::string::npos) << error;
      EXPECT_EQ(error.rfind("ZIP entry \"", 0), 0u) << error;
    }
  }
  // A component longer than any file system holds (only a destination as short as a drive
  // leaves room for one).
  std::string error;
  EXPECT_TRUE(CheckEntryPlaces(Named({std::string(255, 'n')}), L"C:", 0, FoldFileNameCase, &error))
      << error;
  EXPECT_FALSE(
      CheckEntryPlaces(Named({std::string(256, 'n')}), L"C:", 0, FoldFileNameCase, &error));
  EXPECT_NE(error.find("has a name component of 256 characters, more than the 255"),
            std::string::npos)
      << error;
}

// The largest directory accepted, with one clash at its end: found, in well under a second
// (not timed here; tests/e2e/package_bounds_scenarios.py runs an archive of this size).
TEST(CheckEntryPlaces, FindsOneClashAmongTheMostEntriesAnArchiveMayHold) {
  std::vector<std::string> names;
  for (int i = 0; i < 99999; ++i) {
    names.push_back("Folder" + std::to_string(i % 100) + "/Sub" + std::to_string(i % 7) + "/file-" +
                    std::to_string(i) + ".bin");
  }
  std::string error;
  EXPECT_TRUE(CheckEntryPlaces(Named(names), kDestination, 0, FoldFileNameCase, &error)) << error;
  names.push_back("FOLDER42/sub0/FILE-42.BIN");
  EXPECT_FALSE(CheckEntryPlaces(Named(names), kDestination, 0, FoldFileNameCase, &error));
  EXPECT_EQ(error,
            "ZIP entry \"FOLDER42/sub0/FILE-42.BIN\" names the same file as ZIP entry "
            "\"Folder42/Sub0/file-42.bin\" on Windows; nothing was extracted.");
}
