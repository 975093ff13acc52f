#include "package/deploy.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "log/setup_log.h"
#include "testing/file_bytes.h"
#include "testing/links.h"
#include "testing/log_lines.h"
#include "testing/temp_dir.h"
#include "util/encoding.h"
#include "util/file.h"
#include "util/path.h"
#include "util/tree.h"

namespace fs = std::filesystem;

namespace {

// Every folder (as "name/") and file under root, relative and with "/" separators; a link is
// listed, never entered.
std::set<std::wstring> Names(const std::wstring& root) {
  std::vector<TreeEntry> entries;
  EXPECT_TRUE(WalkTree(root, entries)) << root;
  std::set<std::wstring> names;
  for (const TreeEntry& entry : entries) {
    std::wstring relative = entry.relative;
    std::replace(relative.begin(), relative.end(), L'\\', L'/');
    names.insert(entry.isFolder ? relative + L"/" : relative);
  }
  return names;
}

// A payload with everything that the skip rules name, at the top and deeper down.
void WritePayload(const TestFolder& dir) {
  for (const wchar_t* name :
       {L"payload\\OrvaneCloudMonitorAgent.exe", L"payload\\Updater.exe",
        L"payload\\appsettings.json", L"payload\\pkglink.txt", L"payload\\tools\\UPDATER.EXE",
        L"payload\\tools\\orvane.setup.exe", L"payload\\tools\\AppSettings.JSON",
        L"payload\\Logs\\agent.log", L"payload\\data\\cache\\c.bin", L"payload\\sub\\data",
        L"payload\\sub\\database.txt", L"payload\\mydata\\x.txt", L"payload\\_downloads\\p.zip",
        L"payload\\sub\\_update_temp\\t.txt"}) {
    WriteBytes(dir / name, "package");
  }
  EnsureDirectory(dir / L"payload\\empty\\deeper");
}

class Deploy : public testing::Test {
 protected:
  TestFolder dir;
  const std::wstring logPath = dir / L"setup.log";
  const std::wstring install = dir / L"install";
  SetupLog log{logPath};
  std::vector<std::wstring> Lines() const { return LoggedLines(logPath); }
};

}  // namespace

TEST(ContainsNoCase, MatchesWholeNamesInAnyAsciiCase) {
  const std::vector<std::wstring> list = {L"logs", L"Data"};
  EXPECT_TRUE(ContainsNoCase(list, L"LOGS"));
  EXPECT_TRUE(ContainsNoCase(list, L"data"));
  EXPECT_FALSE(ContainsNoCase(list, L"dat"));
  EXPECT_FALSE(ContainsNoCase(list, L"database"));
  EXPECT_FALSE(ContainsNoCase(list, L""));
  EXPECT_FALSE(ContainsNoCase({}, L"logs"));
  EXPECT_FALSE(ContainsNoCase({L"\u00C9"}, L"\u00E9"));  // only A-Z fold
}

TEST_F(Deploy, FirstInstallationCopiesAllButTheSetupExecutables) {
  WritePayload(dir);
  WriteBytes(JoinPath(install, L"OrvaneCloudMonitorAgent.exe"), "installed, longer than package");
  ASSERT_TRUE(CopyPackageFiles(dir / L"payload", install, false, false, log));
  EXPECT_EQ(Names(install), (std::set<std::wstring>{L"OrvaneCloudMonitorAgent.exe",
                                                    L"appsettings.json",
                                                    L"pkglink.txt",
                                                    L"tools/",
                                                    L"tools/AppSettings.JSON",
                                                    L"Logs/",
                                                    L"Logs/agent.log",
                                                    L"data/",
                                                    L"data/cache/",
                                                    L"data/cache/c.bin",
                                                    L"sub/",
                                                    L"sub/data",
                                                    L"sub/database.txt",
                                                    L"mydata/",
                                                    L"mydata/x.txt",
                                                    L"_downloads/",
                                                    L"_downloads/p.zip",
                                                    L"sub/_update_temp/",
                                                    L"sub/_update_temp/t.txt",
                                                    L"empty/",
                                                    L"empty/deeper/"}));
  EXPECT_EQ(ReadBytes(JoinPath(install, L"OrvaneCloudMonitorAgent.exe")), "package");
  EXPECT_TRUE(Lines().empty());
}

TEST_F(Deploy, OrdinaryUpdateKeepsLocalFilesAndDataFoldersAtAnyDepth) {
  WritePayload(dir);
  WriteBytes(JoinPath(install, L"appsettings.json"), "local");
  WriteBytes(JoinPath(install, L"pkglink.txt"), "local");
  WriteBytes(JoinPath(install, L"logs\\old.log"), "local");
  ASSERT_TRUE(CopyPackageFiles(dir / L"payload", install, true, true, log));
  EXPECT_EQ(Names(install), (std::set<std::wstring>{
                                L"OrvaneCloudMonitorAgent.exe", L"appsettings.json", L"pkglink.txt",
                                L"logs/", L"logs/old.log", L"tools/", L"sub/", L"sub/database.txt",
                                L"mydata/", L"mydata/x.txt", L"empty/", L"empty/deeper/"}));
  EXPECT_EQ(ReadBytes(JoinPath(install, L"appsettings.json")), "local");
  EXPECT_EQ(ReadBytes(JoinPath(install, L"pkglink.txt")), "local");
  EXPECT_TRUE(Lines().empty());
}

// The payload's files are moved into place: what the payload holds afterwards is exactly what
// the skip rules left, and the folders whose files went one by one (a folder new to the
// installation with nothing skipped below it goes whole).
TEST_F(Deploy, DeploymentMovesThePayloadFilesAndLeavesTheSkippedOnes) {
  WritePayload(dir);
  ASSERT_TRUE(CopyPackageFiles(dir / L"payload", install, true, true, log));
  EXPECT_EQ(
      Names(dir / L"payload"),
      (std::set<std::wstring>{
          L"Updater.exe", L"appsettings.json", L"pkglink.txt", L"tools/", L"tools/UPDATER.EXE",
          L"tools/orvane.setup.exe", L"tools/AppSettings.JSON", L"Logs/", L"Logs/agent.log",
          L"data/", L"data/cache/", L"data/cache/c.bin", L"sub/", L"sub/data", L"_downloads/",
          L"_downloads/p.zip", L"sub/_update_temp/", L"sub/_update_temp/t.txt"}));
  EXPECT_EQ(ReadBytes(JoinPath(install, L"mydata\\x.txt")), "package");
}

// The update plans its deployment while the agent still runs: planning changes nothing,
// making the folders adds only folders (each after its parent), and the moves are left: each
// file into a folder that holds something skipped, folders new to the installation whole.
TEST_F(Deploy, PlanningWritesNothingAndTheFoldersComeBeforeTheMoves) {
  WritePayload(dir);
  WriteBytes(JoinPath(install, L"appsettings.json"), "local");
  const std::set<std::wstring> payload = Names(dir / L"payload");
  const std::set<std::wstring> installed = Names(install);

  TransferPlan plan;
  ASSERT_TRUE(PlanPackageFiles(dir / L"payload", install, true, true, plan, log));
  EXPECT_EQ(Names(dir / L"payload"), payload);
  EXPECT_EQ(Names(install), installed);
  EXPECT_EQ(plan.target, install);
  std::vector<std::wstring> folders;
  for (const std::wstring& folder : plan.folders) {
    folders.push_back(folder.substr(install.size() + 1));
  }
  EXPECT_EQ(std::set<std::wstring>(folders.begin(), folders.end()),
            (std::set<std::wstring>{L"tools", L"sub"}));
  using Places = std::set<std::pair<std::wstring, std::wstring>>;
  Places files;
  for (const TransferPlan::File& file : plan.files) files.insert({file.source, file.target});
  EXPECT_EQ(files,
            (Places{{dir / L"payload\\OrvaneCloudMonitorAgent.exe",
                     install + L"\\OrvaneCloudMonitorAgent.exe"},
                    {dir / L"payload\\sub\\database.txt", install + L"\\sub\\database.txt"}}));
  Places wholeFolders;
  for (const TransferPlan::File& folder : plan.wholeFolders) {
    wholeFolders.insert({folder.source, folder.target});
  }
  EXPECT_EQ(wholeFolders, (Places{{dir / L"payload\\mydata", install + L"\\mydata"},
                                  {dir / L"payload\\empty", install + L"\\empty"}}));

  ASSERT_TRUE(MakePackageFolders(plan, log));
  EXPECT_EQ(Names(dir / L"payload"), payload);
  EXPECT_EQ(Names(install), (std::set<std::wstring>{L"appsettings.json", L"tools/", L"sub/"}));

  ASSERT_TRUE(MovePackageFiles(plan, log));
  EXPECT_EQ(Names(install),
            (std::set<std::wstring>{L"OrvaneCloudMonitorAgent.exe", L"appsettings.json", L"tools/",
                                    L"sub/", L"sub/database.txt", L"mydata/", L"mydata/x.txt",
                                    L"empty/", L"empty/deeper/"}));
  EXPECT_EQ(ReadBytes(JoinPath(install, L"appsettings.json")), "local");
  EXPECT_FALSE(fs::exists(dir / L"payload\\mydata\\x.txt"));
  EXPECT_TRUE(Lines().empty());
}

// Every place a transfer writes is checked before the first file is moved or copied: a link
// wherever the platform happens to list it ends the transfer with nothing written.
TEST_F(Deploy, ALinkInTheTargetIsFoundBeforeAnythingIsWritten) {
  MakeCanary(dir / L"canary");
  for (int i = 0; i < 20; ++i) {
    WriteBytes(dir / (L"payload\\f" + std::to_wstring(i) + L".txt"), "package");
  }
  WriteBytes(dir / L"payload\\a\\y.txt", "package");
  WriteBytes(dir / L"payload\\m\\x.txt", "package");
  WriteBytes(dir / L"payload\\z\\deep\\w.txt", "package");
  const std::set<std::wstring> payload = Names(dir / L"payload");

  struct Case {
    const wchar_t* link;  // below the target
    bool move;
  };
  const Case cases[] = {
      {L"m", true}, {L"z\\deep", true}, {L"f7.txt", true}, {L"m", false}, {L"z\\deep", false}};
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::wstring target = dir / (L"target" + std::to_wstring(++number));
    EnsureDirectory(ParentPath(JoinPath(target, c.link)));
    ASSERT_TRUE(PlantFolderLink(JoinPath(target, c.link), dir / L"canary"));
    const std::set<std::wstring> before = Names(target);
    std::wstring link;
    EXPECT_FALSE(c.move ? MoveTree(dir / L"payload", target, {}, {}, &link)
                        : CopyTree(dir / L"payload", target, {}, {}, &link));
    EXPECT_EQ(link, JoinPath(target, c.link));
    EXPECT_EQ(Names(target), before);
    EXPECT_EQ(Names(dir / L"payload"), payload);
    EXPECT_TRUE(CanaryIntact(dir / L"canary"));
  }
}

TEST_F(Deploy, CopyTreeLeavesTheSourceWhole) {
  WritePayload(dir);
  const std::set<std::wstring> before = Names(dir / L"payload");
  ASSERT_TRUE(CopyTree(dir / L"payload", install, {}, {}));
  EXPECT_EQ(Names(dir / L"payload"), before);
  EXPECT_EQ(Names(install), before);
}

TEST_F(Deploy, RofsUpdateCopiesDataFoldersButNotLocalFiles) {
  WritePayload(dir);
  ASSERT_TRUE(CopyPackageFiles(dir / L"payload", install, true, false, log));
  const std::set<std::wstring> names = Names(install);
  for (const wchar_t* copied : {L"Logs/agent.log", L"data/cache/c.bin", L"sub/data",
                                L"_downloads/p.zip", L"sub/_update_temp/t.txt"}) {
    EXPECT_TRUE(names.count(copied)) << copied;
  }
  for (const wchar_t* skipped : {L"appsettings.json", L"pkglink.txt", L"tools/AppSettings.JSON",
                                 L"Updater.exe", L"tools/UPDATER.EXE"}) {
    EXPECT_FALSE(names.count(skipped)) << skipped;
  }
}

TEST_F(Deploy, CopyTreeFromANonFolderCreatesNothing) {
  WriteBytes(dir / L"file.txt", "x");
  EXPECT_FALSE(CopyTree(dir / L"missing", install, {}, {}));
  EXPECT_FALSE(CopyTree(dir / L"file.txt", install, {}, {}));
  EXPECT_FALSE(fs::exists(install));
  EXPECT_FALSE(CopyPackageFiles(dir / L"missing", install, false, false, log));
  EXPECT_EQ(Lines(), std::vector<std::wstring>{
                         L"[ERROR] Failed to copy package files to installation folder."});
}

// The copy walks the payload in the order the platform lists it: the files before the one that
// fails are copied, none after it.
TEST_F(Deploy, AFailedCopyStopsAtTheFirstFailureAndIsLogged) {
  for (const wchar_t* name : {L"a.txt", L"b.txt", L"c.txt", L"d.txt", L"e.txt"}) {
    WriteBytes(JoinPath(dir / L"payload", name), "package");
  }
  std::vector<TreeEntry> listed;
  ASSERT_TRUE(ListFolder(dir / L"payload", listed));
  std::vector<std::wstring> order;
  for (const TreeEntry& entry : listed) order.push_back(entry.name);
  ASSERT_EQ(order.size(), 5u);
  EnsureDirectory(JoinPath(install, order[2]));  // a folder where the third file must go

  EXPECT_FALSE(CopyPackageFiles(dir / L"payload", install, false, false, log));
  EXPECT_EQ(Names(install), (std::set<std::wstring>{order[0], order[1], order[2] + L"/"}));
  EXPECT_EQ(ReadBytes(JoinPath(install, order[1])), "package");
  EXPECT_EQ(Lines(), std::vector<std::wstring>{
                         L"[ERROR] Failed to copy package files to installation folder."});
}

TEST_F(Deploy, EnsureUpdaterCopyCopiesTheRunningExecutableOnlyWhenMissing) {
  ASSERT_TRUE(EnsureUpdaterCopy(install, log));
  const std::wstring updater = JoinPath(install, L"Updater.exe");
  EXPECT_EQ(ReadBytes(updater), ReadBytes(CurrentExecutablePath()));
  EXPECT_EQ(Lines(), std::vector<std::wstring>{L"[INFO] Updater.exe was not found. Current setup "
                                               L"executable was copied as Updater.exe."});
  WriteBytes(updater, "older updater");
  EXPECT_TRUE(EnsureUpdaterCopy(install, log));
  EXPECT_EQ(ReadBytes(updater), "older updater");
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(Deploy, EnsureUpdaterCopyWarnsWhenTheCopyFails) {
  WriteBytes(install, "a file where the installation folder should be");
  EXPECT_FALSE(EnsureUpdaterCopy(install, log));
  EXPECT_EQ(Lines(),
            std::vector<std::wstring>{
                L"[WARN] Could not create Updater.exe in installation folder. Continuing."});
}

// At installation whatever is already called Updater.exe may have been planted: it is always
// replaced by the running executable.
TEST_F(Deploy, WriteUpdaterCopyAlwaysWritesTheRunningExecutable) {
  const std::wstring updater = JoinPath(install, L"Updater.exe");
  const std::string self = ReadBytes(CurrentExecutablePath());
  struct Case {
    const char* before;  // null: no Updater.exe yet
    const wchar_t* line;
  };
  const Case cases[] = {
      {nullptr,
       L"[INFO] Updater.exe was not found. Current setup executable was copied as Updater.exe."},
      {"planted updater", L"[INFO] Updater.exe was replaced by the current setup executable."},
      {"", L"[INFO] Updater.exe was replaced by the current setup executable."},
  };
  for (const Case& c : cases) {
    RemoveTree(install);
    EnsureDirectory(install);
    if (c.before != nullptr) WriteBytes(updater, c.before);
    const size_t before = Lines().size();
    EXPECT_TRUE(WriteUpdaterCopy(install, log));
    EXPECT_EQ(ReadBytes(updater), self);
    const std::vector<std::wstring> all = Lines();
    EXPECT_EQ(
        std::vector<std::wstring>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        std::vector<std::wstring>{c.line});
  }
}

TEST_F(Deploy, WriteUpdaterCopyRemovesWhatStandsInItsPlaceWhenTheCopyFails) {
  const std::wstring updater = JoinPath(install, L"Updater.exe");
  WriteBytes(updater + L"\\planted.dll", "planted");  // a folder where the file belongs
  EXPECT_FALSE(WriteUpdaterCopy(install, log));
  EXPECT_FALSE(IsDirectory(updater));
  EXPECT_FALSE(IsRegularFile(updater));
  EXPECT_EQ(Lines(),
            std::vector<std::wstring>{
                L"[WARN] Could not create Updater.exe in installation folder. Continuing."});
}

const wchar_t kRofsWarning[] =
    L"[WARN] ROFS package detected. Cleaning installation folder before replacement; only "
    L"appsettings.json and Updater.exe are preserved.";

TEST_F(Deploy, CleanFolderForRofsKeepsOnlyTheTwoNamesInAnyCase) {
  EXPECT_TRUE(CleanFolderForRofs(install, log));  // missing folder
  EXPECT_EQ(Lines(), std::vector<std::wstring>{kRofsWarning});

  for (const wchar_t* name :
       {L"APPSETTINGS.JSON", L"updater.EXE", L"pkglink.txt", L"OrvaneCloudMonitorAgent.exe",
        L"logs\\a.log", L"data\\d\\x.bin", L"sub\\appsettings.json", L"appsettings.json.bak"}) {
    WriteBytes(JoinPath(install, name), "x");
  }
  EXPECT_TRUE(CleanFolderForRofs(install, log));
  EXPECT_EQ(Names(install), (std::set<std::wstring>{L"APPSETTINGS.JSON", L"updater.EXE"}));
  EXPECT_EQ(Lines(), (std::vector<std::wstring>{kRofsWarning, kRofsWarning}));
}

TEST_F(Deploy, CleanFolderForRofsStopsAtAnEntryItCannotDelete) {
  WriteBytes(JoinPath(install, L"locked.dll"), "x");
  const std::wstring locked = JoinPath(install, L"locked.dll");
  HANDLE handle = CreateFileW(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(CleanFolderForRofs(install, log));
  CloseHandle(handle);
  EXPECT_EQ(Lines(), (std::vector<std::wstring>{kRofsWarning,
                                                L"[ERROR] ROFS cleanup failed for: " + locked}));
}

TEST_F(Deploy, CleanFolderForRofsReportsAFolderItCannotList) {
  WriteBytes(install, "not a folder");
  EXPECT_FALSE(CleanFolderForRofs(install, log));
  EXPECT_EQ(Lines(),
            (std::vector<std::wstring>{
                kRofsWarning, L"[ERROR] Cannot enumerate installation folder for ROFS cleanup."}));
}

// Links are Unix symbolic links planted in the Wine prefix (testing/links.h), each to a canary
// folder holding one file; under Wine a link cannot be removed from the Windows side.
TEST_F(Deploy, CleanFolderForRofsNeverEmptiesALinksTarget) {
  MakeCanary(dir / L"canary");
  WriteBytes(JoinPath(install, L"old.dll"), "x");
  WriteBytes(JoinPath(install, L"appsettings.json"), "{}");
  ASSERT_TRUE(PlantFolderLink(JoinPath(install, L"plugins"), dir / L"canary"));
  const bool cleaned = CleanFolderForRofs(install, log);
  EXPECT_TRUE(CanaryIntact(dir / L"canary"));
  // On Windows the link is removed itself; where it cannot be, the clean-up fails naming it.
  EXPECT_EQ(cleaned, !IsLink(JoinPath(install, L"plugins")));
  if (!cleaned) {
    EXPECT_EQ(Lines(),
              (std::vector<std::wstring>{kRofsWarning, L"[ERROR] ROFS cleanup failed for: " +
                                                           JoinPath(install, L"plugins")}));
  }
  EXPECT_EQ(ReadBytes(JoinPath(install, L"appsettings.json")), "{}");

  // The installation folder itself a link: nothing below it is touched.
  ASSERT_TRUE(PlantFolderLink(dir / L"linked-install", dir / L"canary"));
  EXPECT_FALSE(CleanFolderForRofs(dir / L"linked-install", log));
  EXPECT_TRUE(CanaryIntact(dir / L"canary"));
  EXPECT_EQ(Lines().back(), L"[ERROR] ROFS cleanup failed for: " + (dir / L"linked-install"));
}

TEST_F(Deploy, CopyTreeNeitherFollowsALinkInTheSourceNorWritesThroughOneInTheTarget) {
  MakeCanary(dir / L"canary");
  WriteBytes(dir / L"payload\\OrvaneCloudMonitorAgent.exe", "agent");
  WriteBytes(dir / L"payload\\bin\\new.dll", "new");
  ASSERT_TRUE(PlantFolderLink(dir / L"payload\\linked", dir / L"canary"));

  // The source's link is neither entered nor copied.
  EXPECT_TRUE(CopyTree(dir / L"payload", install, {}, {}));
  EXPECT_EQ(Names(install),
            (std::set<std::wstring>{L"OrvaneCloudMonitorAgent.exe", L"bin/", L"bin/new.dll"}));

  // A link where the copy would write (a folder of the package, deeper down, or the target
  // itself) ends the copy; nothing is written into the canary.
  struct Case {
    const wchar_t* link;  // below the test folder
    const wchar_t* copyTo;
  };
  const Case cases[] = {
      {L"install2\\bin", L"install2"},
      {L"install3\\bin\\new.dll", L"install3"},
      {L"install4", L"install4"},
  };
  for (const Case& c : cases) {
    EnsureDirectory(ParentPath(dir / c.link));
    ASSERT_TRUE(PlantFolderLink(dir / c.link, dir / L"canary")) << c.link;
    std::wstring link;
    EXPECT_FALSE(CopyTree(dir / L"payload", dir / c.copyTo, {}, {}, &link)) << c.link;
    EXPECT_EQ(link, dir / c.link);
    EXPECT_TRUE(CanaryIntact(dir / L"canary")) << c.link;
  }

  // The same through the deployment step, with its log lines.
  EnsureDirectory(dir / L"install5");
  ASSERT_TRUE(PlantFolderLink(dir / L"install5\\bin", dir / L"canary"));
  EXPECT_FALSE(CopyPackageFiles(dir / L"payload", dir / L"install5", true, true, log));
  EXPECT_EQ(Lines(), (std::vector<std::wstring>{
                         L"[ERROR] Not writing through a link: " + (dir / L"install5\\bin"),
                         L"[ERROR] Failed to copy package files to installation folder."}));
  EXPECT_TRUE(CanaryIntact(dir / L"canary"));
}

// Every path of the payload must fit below the installation folder: a file's with room for
// the temporary name of an atomic copy (259 - 26 units), a folder's within 247. The
// installation folder's length is what decides, so one payload fits one and not another.
TEST(CheckDeployPaths, RefusesPayloadPathsTooLongForTheInstallationFolder) {
  TestFolder dir;
  const std::wstring payload = dir / L"payload";
  WriteBytes(JoinPath(payload, L"sub\\" + std::wstring(100, L'f')), "x");
  const std::wstring folders = dir / L"folders";
  EnsureDirectory(JoinPath(folders, std::wstring(100, L'd')));
  // "sub\fff..." is 104 units: a file path of install + 1 + 104 + 26.
  const struct {
    size_t installLength;
    const wchar_t* refusal;  // null: fits
  } cases[] = {
      {259 - 26 - 105, nullptr},
      {259 - 26 - 104, L"would need a file path of 260 characters in "},
  };
  for (const auto& c : cases) {
    const std::wstring install = L"C:\\" + std::wstring(c.installLength - 3, L'i');
    ASSERT_EQ(install.size(), c.installLength);
    std::wstring reason;
    EXPECT_EQ(CheckDeployPaths(payload, install, &reason), c.refusal == nullptr)
        << c.installLength << ": " << ToUtf8(reason);
    if (c.refusal) {
      EXPECT_NE(reason.find(c.refusal), std::wstring::npos) << ToUtf8(reason);
      EXPECT_EQ(reason.rfind(L"\"sub\\" + std::wstring(100, L'f') + L"\"", 0), 0u)
          << ToUtf8(reason);
    }
  }
  // A folder of 100 units fits at 247, not one unit beyond.
  std::wstring reason;
  EXPECT_TRUE(CheckDeployPaths(folders, L"C:\\" + std::wstring(247 - 101 - 3, L'i'), &reason))
      << ToUtf8(reason);
  EXPECT_FALSE(CheckDeployPaths(folders, L"C:\\" + std::wstring(247 - 101 - 3 + 1, L'i'), &reason));
  EXPECT_NE(reason.find(L"\"" + std::wstring(100, L'd') + L"\" would need a folder path of 248"),
            std::wstring::npos)
      << ToUtf8(reason);
}

// A folder of the installation folder swapped for a link to a canary after the clean-up's walk
// listed it, before it was opened or while it was emptied: nothing of the canary is deleted.
TEST_F(Deploy, CleanFolderForRofsNeverDeletesThroughAFolderSwappedAfterTheListing) {
  struct Case {
    const wchar_t* when;  // below the installation folder; "" for the folder itself
    const wchar_t* swapped;
  };
  const Case cases[] = {
      {L"", L"plugins"},
      {L"plugins", L"plugins"},
      {L"plugins\\sub", L"plugins"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::wstring(c.when) + L" -> " + c.swapped);
    TestFolder here;
    const std::wstring folder = here / L"install";
    MakeCanaryTree(here / L"canary");
    MakeCanaryTree(JoinPath(folder, L"plugins"), "plugin");
    WriteBytes(JoinPath(folder, L"appsettings.json"), "{}");
    {
      SwapAfterListing swap(JoinPath(folder, c.when), JoinPath(folder, c.swapped),
                            here / L"canary");
      CleanFolderForRofs(folder, log);
      EXPECT_TRUE(swap.Swapped());
    }
    EXPECT_TRUE(CanaryTreeIntact(here / L"canary"));
    EXPECT_EQ(ReadBytes(JoinPath(folder, L"appsettings.json")), "{}");
  }
}

// The payload's folder (source) or the installation folder's (target) swapped for a link to a
// canary after the walk listed or opened it: the copy and the move neither take anything from
// the canary nor put anything into it.
TEST_F(Deploy, TransferNeverGoesThroughAFolderSwappedAfterTheListing) {
  struct Case {
    bool move;
    const wchar_t* swapped;  // below the test folder
    bool installed;          // install\bin exists (else a move takes payload\bin whole)
  };
  const Case cases[] = {
      {false, L"payload\\bin", false}, {true, L"payload\\bin", false},
      {true, L"payload\\bin", true},   {false, L"install\\bin", true},
      {true, L"install\\bin", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::wstring(c.move ? L"move " : L"copy ") + c.swapped +
                 (c.installed ? L" over an installed bin" : L""));
    TestFolder here;
    MakeCanaryTree(here / L"canary");
    MakeCanaryTree(here / L"payload\\bin", "package");
    WriteBytes(here / L"payload\\OrvaneCloudMonitorAgent.exe", "agent");
    EnsureDirectory(here / L"install");
    if (c.installed) WriteBytes(here / L"install\\bin\\old.dll", "installed");
    {
      SwapAfterListing swap(here / c.swapped, here / c.swapped, here / L"canary");
      if (c.move) {
        MoveTree(here / L"payload", here / L"install", {}, {});
      } else {
        CopyTree(here / L"payload", here / L"install", {}, {});
      }
      EXPECT_TRUE(swap.Swapped());
    }
    EXPECT_TRUE(CanaryTreeIntact(here / L"canary"));
    // Nothing of the canary was placed in the installation folder.
    std::vector<TreeEntry> placed;
    WalkTree(here / L"install", placed);
    for (const TreeEntry& entry : placed) {
      if (!entry.isFolder) {
        EXPECT_NE(ReadBytes(entry.path), "canary") << entry.relative;
      }
    }
  }
}

// An installed folder that holds nothing but what the package brings in its place (files it
// replaces, folders it swaps or brings whole) is swapped for the package's by two renames: the
// installed one goes aside into the payload, which the run removes at its end. One that holds
// more, or a link, keeps it: its files are replaced one by one.
TEST_F(Deploy, AnInstalledFolderOfNothingButPackageFilesIsSwappedWhole) {
  struct Case {
    const wchar_t* also;  // also installed, or null
    std::set<std::wstring> swapped;
  };
  const Case cases[] = {
      {nullptr, {L"bin"}}, {L"bin\\mine.txt", {L"bin\\sub"}}, {L"bin\\sub\\mine.txt", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.also ? c.also : L"nothing else");
    TestFolder here;
    const std::wstring payload = here / L"payload";
    const std::wstring folder = here / L"install";
    WriteBytes(JoinPath(payload, L"OrvaneCloudMonitorAgent.exe"), "agent 2");
    WriteBytes(JoinPath(payload, L"bin\\a.dll"), "a 2");
    WriteBytes(JoinPath(payload, L"bin\\new.dll"), "new 2");
    WriteBytes(JoinPath(payload, L"bin\\sub\\b.dll"), "b 2");
    WriteBytes(JoinPath(payload, L"bin\\more\\c.dll"), "c 2");
    WriteBytes(JoinPath(folder, L"OrvaneCloudMonitorAgent.exe"), "agent 1");
    WriteBytes(JoinPath(folder, L"bin\\a.dll"), "a 1");
    WriteBytes(JoinPath(folder, L"bin\\sub\\b.dll"), "b 1");
    std::set<std::wstring> expected = {L"OrvaneCloudMonitorAgent.exe",
                                       L"bin/",
                                       L"bin/a.dll",
                                       L"bin/new.dll",
                                       L"bin/sub/",
                                       L"bin/sub/b.dll",
                                       L"bin/more/",
                                       L"bin/more/c.dll"};
    if (c.also) {
      WriteBytes(JoinPath(folder, c.also), "mine");
      expected.insert(fs::path(c.also).generic_wstring());
    }
    TransferPlan plan;
    ASSERT_TRUE(PlanPackageFiles(payload, folder, true, true, plan, log));
    std::set<std::wstring> swapped;
    for (const TransferPlan::Swap& swap : plan.swappedFolders) {
      swapped.insert(swap.folder.target.substr(folder.size() + 1));
    }
    EXPECT_EQ(swapped, c.swapped);
    ASSERT_TRUE(MakePackageFolders(plan, log));
    ASSERT_TRUE(MovePackageFiles(plan, log));
    EXPECT_EQ(Names(folder), expected);
    EXPECT_EQ(ReadBytes(JoinPath(folder, L"bin\\a.dll")), "a 2");
    EXPECT_EQ(ReadBytes(JoinPath(folder, L"bin\\sub\\b.dll")), "b 2");
    if (c.also) {
      EXPECT_EQ(ReadBytes(JoinPath(folder, c.also)), "mine");
    }
    // A swapped folder lies aside in the payload with its old files.
    const std::map<std::wstring, std::wstring> oldB = {
        {L"bin", L"~bin.installed\\sub\\b.dll"}, {L"bin\\sub", L"bin\\~sub.installed\\b.dll"}};
    for (const std::wstring& name : c.swapped) {
      EXPECT_EQ(ReadBytes(JoinPath(payload, oldB.at(name))), "b 1") << name;
    }
  }
}

// A folder new to the installation goes whole, an installed one of nothing but package files is
// swapped; when something is written there between the plan and the move (the agent, as it
// stops), the installed folder stays (a swapped one is put back once it is found aside) and the
// files are moved in one by one, next to what was written.
TEST_F(Deploy, AFolderWrittenIntoAfterThePlanGetsItsFilesOneByOne) {
  for (const bool installed : {false, true}) {
    SCOPED_TRACE(installed ? L"swapped" : L"whole");
    TestFolder here;
    const std::wstring payload = here / L"payload";
    const std::wstring folder = here / L"install";
    for (const auto& [name, bytes] : {std::pair{L"OrvaneCloudMonitorAgent.exe", "agent"},
                                      {L"bin\\a.dll", "package a"},
                                      {L"bin\\sub\\b.dll", "package b"}}) {
      WriteBytes(JoinPath(payload, name), bytes);
    }
    if (installed) WriteBytes(JoinPath(folder, L"bin\\a.dll"), "installed a");
    TransferPlan plan;
    ASSERT_TRUE(PlanPackageFiles(payload, folder, true, true, plan, log));
    ASSERT_EQ(plan.wholeFolders.size(), installed ? 0u : 1u);
    ASSERT_EQ(plan.swappedFolders.size(), installed ? 1u : 0u);
    ASSERT_TRUE(MakePackageFolders(plan, log));
    WriteBytes(JoinPath(folder, L"bin\\written-meanwhile.txt"), "agent's");
    ASSERT_TRUE(MovePackageFiles(plan, log));
    EXPECT_EQ(Names(folder), (std::set<std::wstring>{L"OrvaneCloudMonitorAgent.exe", L"bin/",
                                                     L"bin/a.dll", L"bin/sub/", L"bin/sub/b.dll",
                                                     L"bin/written-meanwhile.txt"}));
    EXPECT_EQ(ReadBytes(JoinPath(folder, L"bin\\a.dll")), "package a");
    EXPECT_EQ(ReadBytes(JoinPath(folder, L"bin\\sub\\b.dll")), "package b");
    EXPECT_EQ(ReadBytes(JoinPath(folder, L"bin\\written-meanwhile.txt")), "agent's");
  }
}

// The update plans and makes the folders while the agent runs and moves the files after the
// stop: a payload folder (source) or an installation folder (target) swapped for a link to a
// canary in between, or a link planted where a folder that goes whole will be, is never moved
// through.
TEST_F(Deploy, MovesNothingThroughAFolderSwappedBetweenPlanAndMove) {
  // install\bin holds nothing (payload\bin goes whole), a file the package does not have (its
  // files are moved one by one) or only one it has (the folders are swapped).
  enum class Installed { kNothing, kOtherFile, kPackageFile };
  struct Case {
    const wchar_t* swapped;  // below the test folder
    Installed installed;
  };
  const Case cases[] = {
      {L"payload\\bin", Installed::kNothing},     {L"payload\\bin", Installed::kOtherFile},
      {L"payload\\bin", Installed::kPackageFile}, {L"install\\bin", Installed::kNothing},
      {L"install\\bin", Installed::kOtherFile},   {L"install\\bin", Installed::kPackageFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::wstring(c.swapped) + L" " + std::to_wstring(static_cast<int>(c.installed)));
    TestFolder here;
    MakeCanaryTree(here / L"canary");
    MakeCanaryTree(here / L"payload\\bin", "package");
    WriteBytes(here / L"payload\\OrvaneCloudMonitorAgent.exe", "agent");
    if (c.installed == Installed::kOtherFile) {
      WriteBytes(here / L"install\\bin\\old.dll", "installed");
    } else if (c.installed == Installed::kPackageFile) {
      WriteBytes(here / L"install\\bin\\canary.txt", "installed");
    }
    TransferPlan plan;
    ASSERT_TRUE(PlanPackageFiles(here / L"payload", here / L"install", true, true, plan, log));
    bool binWhole = false;
    for (const TransferPlan::File& folder : plan.wholeFolders) {
      binWhole = binWhole || folder.target == here / L"install\\bin";
    }
    EXPECT_EQ(binWhole, c.installed == Installed::kNothing);
    EXPECT_EQ(plan.swappedFolders.size(), c.installed == Installed::kPackageFile ? 1u : 0u);
    ASSERT_TRUE(MakePackageFolders(plan, log));
    if (fs::exists(here / c.swapped)) {
      ASSERT_TRUE(
          MoveFileExW((here / c.swapped).c_str(), (here / c.swapped + L".moved").c_str(), 0));
    }
    ASSERT_TRUE(PlantFolderLink(here / c.swapped, here / L"canary"));
    EXPECT_FALSE(MovePackageFiles(plan, log));
    EXPECT_TRUE(CanaryTreeIntact(here / L"canary"));
    std::vector<TreeEntry> placed;
    WalkTree(here / L"install", placed);
    for (const TreeEntry& entry : placed) {
      if (!entry.isFolder) {
        EXPECT_NE(ReadBytes(entry.path), "canary") << entry.relative;
      }
    }
  }
}
