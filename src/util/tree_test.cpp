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

// A local user who can write in a tree swaps one of its folders for a link after the walk
// listed it (the hook runs right after a listing, before anything listed is acted on): every
// entry is opened below its folder's handle and checked against the listing, so nothing is
// deleted through the link, whichever folder's listing the swap follows. The deletion fails
// where the link stays behind (it was never listed; under Wine it cannot be removed anyway).
TEST(RemoveTree, NeverDeletesThroughAFolderSwappedForALinkAfterTheListing) {
  struct Case {
    const wchar_t* when;     // the listing after which the swap happens
    const wchar_t* swapped;  // the folder swapped for a link
  };
  const Case cases[] = {
      {L"tree", L"tree\\victim"},                    // before the folder is opened
      {L"tree\\victim", L"tree\\victim"},            // after its own listing
      {L"tree\\victim\\sub", L"tree\\victim"},       // while a folder below it is emptied
      {L"tree\\victim\\sub", L"tree\\victim\\sub"},  // the deepest folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::wstring(c.when) + L" -> " + c.swapped);
    TestFolder dir;
    MakeCanaryTree(dir / L"canary");
    MakeCanaryTree(dir / L"tree\\victim", "victim");
    WriteBytes(dir / L"tree\\victim\\sub\\more.txt", "victim");
    WriteBytes(dir / L"tree\\top.txt", "top");

    bool removed = false;
    {
      SwapAfterListing swap(dir / c.when, dir / c.swapped, dir / L"canary");
      removed = RemoveTree(dir / L"tree");
      EXPECT_TRUE(swap.Swapped());
    }
    EXPECT_TRUE(CanaryTreeIntact(dir / L"canary"));
    EXPECT_EQ(removed, GetFileAttributesW((dir / L"tree").c_str()) == INVALID_FILE_ATTRIBUTES);
  }
}

// The same swap during a plain walk: the walk stops there, and never lists the link's target.
TEST(WalkTree, StopsAtAFolderSwappedForALinkAfterTheListing) {
  TestFolder dir;
  MakeCanaryTree(dir / L"canary");
  MakeCanaryTree(dir / L"tree\\victim", "victim");
  std::vector<TreeEntry> entries;
  {
    SwapAfterListing swap(dir / L"tree", dir / L"tree\\victim", dir / L"canary");
    EXPECT_FALSE(WalkTree(dir / L"tree", entries));
    EXPECT_TRUE(swap.Swapped());
  }
  for (const TreeEntry& entry : entries) {
    EXPECT_EQ(entry.relative.find(L"victim\\"), std::wstring::npos) << entry.relative;
  }
  EXPECT_TRUE(CanaryTreeIntact(dir / L"canary"));
}

// Each listed entry carries the id the listing reported, and a walk opens nothing else.
TEST(ListFolder, ReportsTheFileIdOfEachEntry) {
  TestFolder dir;
  WriteBytes(dir / L"f\\a.txt", "a");
  EnsureDirectory(dir / L"f\\sub");
  std::vector<TreeEntry> entries;
  ASSERT_TRUE(ListFolder(dir / L"f", entries));
  ASSERT_EQ(entries.size(), 2u);
  for (const TreeEntry& entry : entries) {
    HANDLE handle = CreateFileW(entry.path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION information;
    ASSERT_TRUE(GetFileInformationByHandle(handle, &information));
    CloseHandle(handle);
    EXPECT_NE(entry.fileId, 0u) << entry.name;
    EXPECT_EQ(entry.fileId, (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) |
                                information.nFileIndexLow)
        << entry.name;
  }
}
