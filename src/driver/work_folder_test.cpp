#include "driver/work_folder.h"

#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "log/setup_log.h"
#include "testing/file_bytes.h"
#include "testing/links.h"
#include "testing/log_lines.h"
#include "testing/temp_dir.h"
#include "util/ownership.h"
#include "util/path.h"
#include "util/tree.h"

namespace {

// Stand-ins for GetTempPath2W and GetTempPathW, shaped like them.
unsigned long Answer(const wchar_t* folder, unsigned long size, wchar_t* buffer) {
  const unsigned long length = static_cast<unsigned long>(wcslen(folder));
  if (length + 1 > size) return length + 1;
  wcscpy(buffer, folder);
  return length;
}
unsigned long SystemTemp(unsigned long size, wchar_t* buffer) {
  return Answer(L"C:\\Windows\\SystemTemp\\", size, buffer);
}
unsigned long WindowsTemp(unsigned long size, wchar_t* buffer) {
  return Answer(L"C:\\Windows\\Temp\\", size, buffer);
}
unsigned long Fails(unsigned long, wchar_t*) { return 0; }
unsigned long TooLong(unsigned long size, wchar_t* buffer) {
  return Answer((L"C:\\" + std::wstring(MAX_PATH, L'x') + L"\\").c_str(), size, buffer);
}

}  // namespace

// Windows' GetTempPath2W names SYSTEM's own temporary folder (C:\Windows\SystemTemp); where the
// system lacks it (older Windows, Wine 8) or it does not answer, GetTempPathW's folder is used.
TEST(SystemTempFolder, IsTheSystemsOwnTemporaryFolderWhereWindowsHasOne) {
  struct Case {
    const char* name;
    TempPathFunction getTempPath2;  // null: the system lacks GetTempPath2W
    TempPathFunction getTempPath;
    const wchar_t* folder;
  };
  const Case cases[] = {
      {"GetTempPath2W there", SystemTemp, WindowsTemp, L"C:\\Windows\\SystemTemp\\"},
      {"GetTempPath2W missing", nullptr, WindowsTemp, L"C:\\Windows\\Temp\\"},
      {"GetTempPath2W fails", Fails, WindowsTemp, L"C:\\Windows\\Temp\\"},
      {"GetTempPath2W's folder too long", TooLong, WindowsTemp, L"C:\\Windows\\Temp\\"},
      {"neither answers", Fails, Fails, L"."},
      {"GetTempPath2W missing, GetTempPathW's folder too long", nullptr, TooLong, L"."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TempFolderFrom(c.getTempPath2, c.getTempPath), c.folder) << c.name;
  }
  // This system's answer: Wine 8 has no GetTempPath2W, so its ordinary temporary folder.
  const bool hasTempPath2 =
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W") != nullptr;
  wchar_t ordinary[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, ordinary);
  if (!hasTempPath2) {
    EXPECT_EQ(SystemTempFolder(), ordinary);
  }
  EXPECT_EQ(MakeWorkFolder(L"update"),
            SystemTempFolder() + L"Orvane.Setup\\update-" + std::to_wstring(GetCurrentProcessId()));
}

TEST(PrivateFolderAccessList, IsOwnedByAdministratorsAndOnlySystemAndAdministratorsGetIn) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      PrivateFolderAccessList(), SDDL_REVISION_1, &descriptor, nullptr));
  EXPECT_EQ(DescriptorOwner(descriptor), kAdministratorsSid);
  // The same list written out by hand, entry by entry, as Windows parses it.
  EXPECT_TRUE(DescriptorMatches(
      descriptor,
      L"O:S-1-5-32-544D:P(A;OICI;0x1f01ff;;;S-1-5-18)(A;OICI;0x1f01ff;;;S-1-5-32-544)"));
  LocalFree(descriptor);
}

TEST(MakePrivateFolder, MakesTheFolderAndReplacesAFileButKeepsATrustedFolder) {
  TestFolder dir;
  std::wstring reason;
  // Missing: made.
  EXPECT_TRUE(MakePrivateFolder(dir / L"Orvane.Setup", &reason)) << reason;
  EXPECT_TRUE(IsDirectory(dir / L"Orvane.Setup"));
  // A trusted folder (the running account owns it) keeps what it holds.
  WriteBytes(dir / L"Orvane.Setup\\kept.txt", "kept");
  EXPECT_TRUE(MakePrivateFolder(dir / L"Orvane.Setup", &reason)) << reason;
  EXPECT_EQ(ReadBytes(dir / L"Orvane.Setup\\kept.txt"), "kept");
  // A file where the folder belongs is removed and the folder made.
  WriteBytes(dir / L"Orvane.Setup\\update-7", "planted");
  EXPECT_TRUE(PrepareWorkFolder(dir / L"Orvane.Setup\\update-7", &reason)) << reason;
  EXPECT_TRUE(IsDirectory(dir / L"Orvane.Setup\\update-7"));
  // A parent that cannot be made: false with the reason.
  reason.clear();
  EXPECT_FALSE(PrepareWorkFolder(dir / L"missing\\Orvane.Setup\\update-7", &reason));
  EXPECT_EQ(reason.rfind(L"Cannot create " + (dir / L"missing\\Orvane.Setup") + L". Error ", 0), 0u)
      << reason;
}

TEST(IsUpdateWorkFolderName, TakesUpdateAndAProcessIdOnly) {
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"update-1", true},
      {L"update-4294967295", true},
      {L"update-", false},
      {L"update-12a", false},
      {L"Update-12", false},
      {L"update-12.old", false},
      {L"update-12345678901", false},
      {L"install-12", false},
      {L"xupdate-12", false},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(IsUpdateWorkFolderName(name), expected) << name;
}

TEST(PlatformWorkFolderUse, TellsAHeldFolderFromAFreeAndAMissingOne) {
  TestFolder dir;
  EnsureDirectory(dir / L"free");
  EnsureDirectory(dir / L"held");
  WorkFolderHold hold;
  std::wstring reason;
  ASSERT_TRUE(HoldWorkFolder(dir / L"held", hold, &reason)) << reason;
  EXPECT_EQ(PlatformWorkFolderUse(dir / L"free"), WorkFolderUse::kFree);
  EXPECT_EQ(PlatformWorkFolderUse(dir / L"held"), WorkFolderUse::kHeld);
  EXPECT_EQ(PlatformWorkFolderUse(dir / L"missing"), WorkFolderUse::kGone);
  // The holder itself empties its folder; only the folder stays.
  WriteBytes(dir / L"held\\_downloads\\package.zip", "zip");
  EXPECT_TRUE(RemoveTree(dir / L"held\\_downloads"));
  EXPECT_FALSE(RemoveTree(dir / L"held"));
  EXPECT_TRUE(IsDirectory(dir / L"held"));
  ReleaseWorkFolder(hold);
  EXPECT_EQ(PlatformWorkFolderUse(dir / L"held"), WorkFolderUse::kFree);
  EXPECT_TRUE(RemoveTree(dir / L"held"));
}

TEST(HoldWorkFolder, HoldsOnlyAFolderOfItsOwn) {
  TestFolder dir;
  MakeCanary(dir / L"canary");
  ASSERT_TRUE(PlantFolderLink(dir / L"linked", dir / L"canary"));
  WriteBytes(dir / L"file", "not a folder");
  for (const wchar_t* name : {L"linked", L"file", L"missing"}) {
    WorkFolderHold hold;
    std::wstring reason;
    EXPECT_FALSE(HoldWorkFolder(dir / name, hold, &reason)) << name;
    EXPECT_EQ(hold.handle, nullptr) << name;
    EXPECT_FALSE(reason.empty()) << name;
  }
  EXPECT_TRUE(CanaryIntact(dir / L"canary"));
}

namespace {

WorkFolderUse gMadeUpUse = WorkFolderUse::kFree;
std::vector<std::wstring> gAskedAbout;

WorkFolderUse MadeUpUse(const std::wstring& folder) {
  gAskedAbout.push_back(folder);
  return gMadeUpUse;
}

// The names in a folder, sorted.
std::set<std::wstring> Names(const std::wstring& folder) {
  std::vector<TreeEntry> entries;
  ListFolder(folder, entries);
  std::set<std::wstring> names;
  for (const TreeEntry& entry : entries) names.insert(entry.name);
  return names;
}

}  // namespace

// Leftovers of runs that no longer run go, with a line each; a held folder, a name that is not
// the program's and a link stay. The folder's use is what the lookup says.
TEST(RemoveEarlierWorkFolders, RemovesOnlyTheFoldersNoRunHolds) {
  struct Case {
    const char* name;
    bool replaceLookup;
    WorkFolderUse madeUp;
    std::set<std::wstring> left;  // in the update parent
    bool installWorkLeft;
  };
  const Case cases[] = {
      {"the platform's answer",
       false,
       WorkFolderUse::kFree,
       {L"update-2", L"update-x", L"update-3", L"notes.txt"},
       false},
      {"every folder free",
       true,
       WorkFolderUse::kFree,
       {L"update-x", L"update-3", L"notes.txt"},
       false},
      {"every folder held",
       true,
       WorkFolderUse::kHeld,
       {L"update-1", L"update-2", L"update-x", L"update-3", L"notes.txt"},
       true},
      {"every folder gone meanwhile",
       true,
       WorkFolderUse::kGone,
       {L"update-1", L"update-2", L"update-x", L"update-3", L"notes.txt"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder dir;
    const std::wstring parent = dir / L"Orvane.Setup";
    WriteBytes(parent + L"\\update-1\\_downloads\\package.zip", "a failed run's package");
    WriteBytes(parent + L"\\update-1\\extracted\\deep\\a.txt", "its partial tree");
    WriteBytes(parent + L"\\update-2\\_downloads\\package.zip", "a running run's package");
    WriteBytes(parent + L"\\update-x\\keep.txt", "not the program's");
    WriteBytes(parent + L"\\notes.txt", "a file");
    MakeCanary(dir / L"canary");
    ASSERT_TRUE(PlantFolderLink(parent + L"\\update-3", dir / L"canary"));
    WriteBytes(dir / L"Orvaner\\_update_temp\\extracted\\a.txt", "an installation's tree");
    // A run that still runs holds its folder (the made-up lookups answer for themselves).
    WorkFolderHold running;
    std::wstring reason;
    if (!c.replaceLookup) {
      ASSERT_TRUE(HoldWorkFolder(parent + L"\\update-2", running, &reason)) << reason;
    }

    gMadeUpUse = c.madeUp;
    gAskedAbout.clear();
    if (c.replaceLookup) gWorkFolderUseLookup = MadeUpUse;
    {
      SetupLog log(dir / L"setup.log");
      RemoveEarlierWorkFolders(parent, dir / L"Orvaner\\_update_temp", log);
    }
    gWorkFolderUseLookup = PlatformWorkFolderUse;

    EXPECT_EQ(Names(parent), c.left);
    EXPECT_EQ(IsDirectory(dir / L"Orvaner\\_update_temp"), c.installWorkLeft);
    EXPECT_TRUE(CanaryIntact(dir / L"canary"));
    std::vector<std::wstring> expected;
    for (const wchar_t* name : {L"update-1", L"update-2"}) {
      if (!c.left.count(name)) {
        expected.push_back(L"[INFO] Removed the work folder of an earlier run: " + parent + L"\\" +
                           name);
      }
    }
    if (!c.installWorkLeft) {
      expected.push_back(L"[INFO] Removed the work folder of an earlier run: " +
                         (dir / L"Orvaner\\_update_temp"));
    }
    const std::wstring logPath = dir / L"setup.log";
    std::vector<std::wstring> logged =
        IsRegularFile(logPath) ? LoggedLines(logPath) : std::vector<std::wstring>{};
    std::sort(logged.begin(), logged.end());  // in the order the platform lists the folders
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(logged, expected);
    if (c.replaceLookup) {
      // Asked about the two update folders and the installation's, nothing else.
      EXPECT_EQ(gAskedAbout.size(), 3u);
    }
  }
}

// Nothing is listed through a parent that is a link, nor removed below an installation folder
// that is one.
TEST(RemoveEarlierWorkFolders, NeverWorksThroughALink) {
  TestFolder dir;
  WriteBytes(dir / L"canary\\update-1\\a.txt", "canary's own");
  WriteBytes(dir / L"canary\\_update_temp\\a.txt", "canary's own");
  ASSERT_TRUE(PlantFolderLink(dir / L"Orvane.Setup", dir / L"canary"));
  ASSERT_TRUE(PlantFolderLink(dir / L"Orvaner", dir / L"canary"));
  {
    SetupLog log(dir / L"setup.log");
    RemoveEarlierWorkFolders(dir / L"Orvane.Setup", dir / L"Orvaner\\_update_temp", log);
  }
  EXPECT_EQ(ReadBytes(dir / L"canary\\update-1\\a.txt"), "canary's own");
  EXPECT_EQ(ReadBytes(dir / L"canary\\_update_temp\\a.txt"), "canary's own");
  EXPECT_EQ(LoggedLines(dir / L"setup.log"), std::vector<std::wstring>{});
}
