#include "util/tree.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/file_bytes.h"
#include "testing/links.h"
#include "testing/temp_dir.h"
#include "util/path.h"

namespace {

// The relative paths of the entries, in walk order.
std::vector<std::wstring> RelativePaths(const std::vector<TreeEntry>& entries) {
  std::vector<std::wstring> paths;
  for (const TreeEntry& entry : entries) paths.push_back(entry.relative);
  return paths;
}

}  // namespace

// Links are Unix symbolic links planted in the Wine prefix (testing/links.h): Windows programs
// see them as folders carrying FILE_ATTRIBUTE_REPARSE_POINT, as they see junctions.
TEST(WalkTree, ListsEachFolderBeforeItsEntriesAndNeverEntersALink) {
  TestFolder dir;
  MakeCanary(dir / L"canary");
  WriteBytes(dir / L"tree\\top.txt", "t");
  WriteBytes(dir / L"tree\\a\\b\\deep.txt", "d");
  ASSERT_TRUE(PlantFolderLink(dir / L"tree\\a\\link", dir / L"canary"));

  std::vector<TreeEntry> entries;
  ASSERT_TRUE(WalkTree(dir / L"tree", entries));
  std::vector<std::wstring> paths = RelativePaths(entries);
  std::vector<std::wstring> sorted = paths;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted,
            (std::vector<std::wstring>{L"a", L"a\\b", L"a\\b\\deep.txt", L"a\\link", L"top.txt"}));
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::wstring parent = ParentPath(entries[i].relative);
    if (parent.empty()) continue;
    const auto at = std::find(paths.begin(), paths.end(), parent) - paths.begin();
    EXPECT_LT(static_cast<size_t>(at), i) << entries[i].relative;
  }
  for (const TreeEntry& entry : entries) {
    EXPECT_EQ(entry.path, (dir / L"tree\\") + entry.relative);
    EXPECT_EQ(entry.isLink, entry.relative == L"a\\link") << entry.relative;
    EXPECT_EQ(entry.isFolder, entry.relative.find(L".txt") == std::wstring::npos) << entry.relative;
  }
  EXPECT_TRUE(CanaryIntact(dir / L"canary"));
}

TEST(WalkTree, RefusesARootThatIsALinkOrCannotBeListed) {
  TestFolder dir;
  MakeCanary(dir / L"canary");
  ASSERT_TRUE(PlantFolderLink(dir / L"link", dir / L"canary"));
  std::vector<TreeEntry> entries;
  EXPECT_FALSE(WalkTree(dir / L"link", entries));
  EXPECT_FALSE(ListFolder(dir / L"link", entries));
  EXPECT_FALSE(WalkTree(dir / L"missing", entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_TRUE(IsLink(dir / L"link"));
  EXPECT_FALSE(IsLink(dir / L"canary"));
  EXPECT_FALSE(IsLink(dir / L"missing"));
}

// Each case plants a link to a canary folder somewhere in (or as) the tree to be removed.
// Whatever the outcome, the canary is whole, and the result is true exactly when the tree is
// gone (on Windows the link is removed itself, under Wine it
// cannot be and stays, holding up its parent folders).
TEST(RemoveTree, RemovesALinkItselfAndNeverItsTarget) {
  struct Case {
    const wchar_t* link;    // below the test folder
    const wchar_t* remove;  // below the test folder
    bool emptyTarget;
  };
  const Case cases[] = {
      {L"work\\extracted", L"work", false},
      {L"work\\a\\b\\deep", L"work", false},
      {L"work", L"work", false},
      {L"work\\a\\empty", L"work", true},
      {L"work\\a\\b\\deep", L"work\\a", false},
  };
  for (const Case& c : cases) {
    TestFolder dir;
    const std::wstring target = dir / L"canary";
    if (c.emptyTarget) {
      EnsureDirectory(target);
    } else {
      MakeCanary(target);
    }
    WriteBytes(dir / L"work\\a\\beside.txt", "x");
    WriteBytes(dir / L"work\\top.txt", "x");
    if (std::wstring(c.link) == L"work") RemoveTree(dir / L"work");
    EnsureDirectory(ParentPath(dir / c.link));
    ASSERT_TRUE(PlantFolderLink(dir / c.link, target)) << c.link;

    const bool removed = RemoveTree(dir / c.remove);
    if (c.emptyTarget) {
      EXPECT_TRUE(IsDirectory(target)) << c.link;
    } else {
      EXPECT_TRUE(CanaryIntact(target)) << c.link;
    }
    EXPECT_EQ(removed, !IsDirectory(dir / c.remove) && !IsLink(dir / c.remove)) << c.link;
  }
}

TEST(RemoveTree, DeletesReadOnlyFiles) {
  TestFolder dir;
  WriteBytes(dir / L"t\\ro.txt", "x");
  ASSERT_TRUE(SetFileAttributesW((dir / L"t\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(RemoveTree(dir / L"t"));
  EXPECT_FALSE(IsDirectory(dir / L"t"));
}

TEST(FirstLinkBelow, FindsTheLinkOnThePathBelowTheRoot) {
  TestFolder dir;
  MakeCanary(dir / L"canary");
  EnsureDirectory(dir / L"root\\a");
  ASSERT_TRUE(PlantFolderLink(dir / L"root\\a\\bin", dir / L"canary"));
  ASSERT_TRUE(PlantFolderLink(dir / L"rootlink", dir / L"canary"));
  struct Case {
    std::wstring root;
    std::wstring path;
    std::wstring link;
  };
  const Case cases[] = {
      {dir / L"root", dir / L"root\\a\\bin\\x\\new.dll", dir / L"root\\a\\bin"},
      {dir / L"root", dir / L"root\\a\\bin", dir / L"root\\a\\bin"},
      {dir / L"root\\", dir / L"root\\a\\bin\\new.dll", dir / L"root\\a\\bin"},
      {dir / L"ROOT", dir / L"root\\a\\bin\\new.dll", dir / L"root\\a\\bin"},
      {dir / L"root", dir / L"root\\a\\other\\new.dll", L""},
      {dir / L"root", dir / L"root", L""},
      {dir / L"ro", dir / L"root\\a\\bin\\new.dll", L""},  // not below "ro"
      {dir / L"rootlink", dir / L"rootlink\\x", L""},      // the root itself is not looked at
  };
  for (const Case& c : cases) EXPECT_EQ(FirstLinkBelow(c.root, c.path), c.link) << c.path;
}

TEST(EnsureFolderBelow, CreatesFoldersButNeverThroughALink) {
  TestFolder dir;
  MakeCanary(dir / L"canary");
  EnsureDirectory(dir / L"root");
  ASSERT_TRUE(PlantFolderLink(dir / L"root\\bin", dir / L"canary"));
  ASSERT_TRUE(PlantFolderLink(dir / L"rootlink", dir / L"canary"));
  WriteBytes(dir / L"root\\file", "f");

  EXPECT_TRUE(EnsureFolderBelow(dir / L"root", dir / L"root\\a\\b"));
  EXPECT_TRUE(IsDirectory(dir / L"root\\a\\b"));
  EXPECT_TRUE(EnsureFolderBelow(dir / L"root", dir / L"root\\a\\b"));
  EXPECT_TRUE(EnsureFolderBelow(dir / L"root", dir / L"root"));
  EXPECT_FALSE(EnsureFolderBelow(dir / L"root", dir / L"root\\bin"));
  EXPECT_FALSE(EnsureFolderBelow(dir / L"root", dir / L"root\\bin\\sub"));
  EXPECT_FALSE(EnsureFolderBelow(dir / L"rootlink", dir / L"rootlink\\sub"));
  EXPECT_FALSE(EnsureFolderBelow(dir / L"root", dir / L"root\\file\\sub"));
  EXPECT_FALSE(EnsureFolderBelow(dir / L"root", dir / L"rootx\\sub"));
  EXPECT_FALSE(IsDirectory(dir / L"rootx"));
  EXPECT_TRUE(CanaryIntact(dir / L"canary"));
}
