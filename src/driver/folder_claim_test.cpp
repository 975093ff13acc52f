#include "driver/folder_claim.h"

#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include "driver/folder_access.h"
#include "driver/install_folder.h"
#include "driver/work_folder.h"
#include "log/setup_log.h"
#include "testing/file_bytes.h"
#include "testing/links.h"
#include "testing/log_lines.h"
#include "testing/temp_dir.h"
#include "util/access_control.h"
#include "util/ownership.h"
#include "util/text.h"
#include "util/tree.h"

namespace {

const wchar_t kLocalUser[] = L"S-1-5-21-1004336348-1177238915-682003330-1001";
// What Windows reports for a folder this program made: its own owner and list.
const wchar_t kAsMade[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// The file id of an open file or folder (the inode under Wine).
unsigned long long FileId(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(handle, &info)) return 0;
  return (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

unsigned long long FileIdOf(const std::wstring& path) {
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const unsigned long long id = FileId(handle);
  CloseHandle(handle);
  return id;
}

std::string FromSddl(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return std::string();
  }
  std::string result(static_cast<const char*>(descriptor), GetSecurityDescriptorLength(descriptor));
  LocalFree(descriptor);
  return result;
}

// The fake lookup: the planted entry (by its file id) reports `planted` ("" for a descriptor
// that cannot be read), everything else what Windows reports for `others`.
unsigned long long plantedId = 0;
std::wstring planted;
std::wstring others = kAsMade;
// What was set through a handle: the file id, and owner and list as one descriptor.
std::vector<std::pair<unsigned long long, std::string>> setOnHandles;
unsigned long setResult = ERROR_SUCCESS;

std::string FakeRead(void* handle) {
  const std::wstring& sddl = FileId(handle) == plantedId ? planted : others;
  return sddl.empty() ? std::string() : FromSddl(sddl);
}

unsigned long FakeSet(void* handle, const void* owner, const void* dacl, bool inherit) {
  SECURITY_DESCRIPTOR absolute;
  InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorOwner(&absolute, const_cast<void*>(owner), FALSE);
  SetSecurityDescriptorDacl(&absolute, dacl != nullptr, static_cast<PACL>(const_cast<void*>(dacl)),
                            FALSE);
  SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED, inherit ? 0 : SE_DACL_PROTECTED);
  DWORD size = 0;
  MakeSelfRelativeSD(&absolute, nullptr, &size);
  std::string bytes(size, '\0');
  MakeSelfRelativeSD(&absolute, bytes.data(), &size);
  setOnHandles.emplace_back(FileId(handle), bytes);
  return setResult;
}

class FolderClaim : public testing::Test {
 protected:
  FolderClaim() {
    ReadHandleSecurity = FakeRead;
    SetHandleSecurity = FakeSet;
    plantedId = 0;
    planted.clear();
    others = kAsMade;
    setOnHandles.clear();
    setResult = ERROR_SUCCESS;
    EnsureDirectory(root);
  }
  ~FolderClaim() override {
    ReadHandleSecurity = realRead;
    SetHandleSecurity = realSet;
    folderBeforeCreateHook = nullptr;
  }
  std::vector<std::wstring> Lines() const { return LoggedLines(logPath); }

  const ReadHandleSecurityFunction realRead = ReadHandleSecurity;
  const SetHandleSecurityFunction realSet = SetHandleSecurity;
  TestFolder dir;
  const std::wstring logPath = dir / L"setup.log";
  const std::wstring root = dir / L"root";  // the installation folder's parent
  const std::wstring folder = root + L"\\Orvaner";
  SetupLog log{logPath};
};

// The folders beside `folder` whose name starts with "<name>.untrusted-".
std::vector<std::wstring> AsideFolders(const std::wstring& parent, const std::wstring& name) {
  std::vector<TreeEntry> entries;
  ListFolder(parent, entries);
  std::vector<std::wstring> found;
  for (const TreeEntry& entry : entries) {
    if (entry.name.rfind(name + L".untrusted-", 0) == 0) found.push_back(entry.path);
  }
  return found;
}

}  // namespace

// Folders planted before the first installation, as Windows would report them: kept only when
// no one but administrators may change them, moved aside (whole) otherwise.
TEST_F(FolderClaim, KeepsOnlyAFolderNoNonAdministratorCanChange) {
  struct Case {
    std::wstring sddl;     // "" for an owner and list that cannot be read
    std::wstring warning;  // "" when the folder is kept
  };
  const std::wstring user = kLocalUser;
  const Case cases[] = {
      {kAsMade, L""},
      {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", L""},  // kept, and given the program's list
      {L"O:" + user + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
       L"is owned by " + AccountName(user) + L", not by an administrator"},
      {L"O:BAD:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)"
       L"(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)",
       L"lets " + AccountName(L"S-1-5-11") + L" change it"},
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;" + user + L")",
       L"lets " + AccountName(user) + L" change what is made in it"},
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;;FA;;;WD)", L"lets " + AccountName(L"S-1-1-0") + L" change it"},
      {L"O:BA", L"has no access list, so everyone may change it"},
      {L"", L"has an owner and access list that cannot be read"},
  };
  for (const Case& c : cases) {
    RemoveTestTree(root);
    EnsureDirectory(root);
    WriteBytes(folder + L"\\planted.dll", "planted");
    plantedId = FileIdOf(folder);
    planted = c.sddl;
    const size_t before = Lines().size();
    EXPECT_TRUE(ClaimFolder(folder, InstallFolderAccessList(), L"installation folder", log))
        << c.sddl;
    EXPECT_TRUE(IsDirectory(folder)) << c.sddl;
    const std::vector<std::wstring> all = Lines();
    const std::vector<std::wstring> lines(all.begin() + static_cast<std::ptrdiff_t>(before),
                                          all.end());
    const std::vector<std::wstring> aside = AsideFolders(root, L"Orvaner");
    if (c.warning.empty()) {
      EXPECT_EQ(ReadBytes(folder + L"\\planted.dll"), "planted") << c.sddl;
      EXPECT_TRUE(aside.empty()) << c.sddl;
      EXPECT_EQ(lines, std::vector<std::wstring>{}) << c.sddl;
      // Kept: given Administrators as owner and the program's list, through its handle, unless
      // it has them already.
      if (c.sddl == kAsMade) {
        EXPECT_TRUE(setOnHandles.empty()) << c.sddl;
      } else {
        ASSERT_EQ(setOnHandles.size(), 1u) << c.sddl;
        EXPECT_EQ(setOnHandles[0].first, plantedId);
        EXPECT_TRUE(DescriptorMatches(setOnHandles[0].second.data(), kAsMade)) << c.sddl;
      }
      setOnHandles.clear();
      continue;
    }
    EXPECT_TRUE(setOnHandles.empty()) << c.sddl;
    EXPECT_FALSE(IsRegularFile(folder + L"\\planted.dll")) << c.sddl;
    EXPECT_NE(FileIdOf(folder), plantedId) << c.sddl;
    ASSERT_EQ(aside.size(), 1u) << c.sddl;
    EXPECT_EQ(ReadBytes(aside[0] + L"\\planted.dll"), "planted") << c.sddl;
    EXPECT_EQ(lines,
              std::vector<std::wstring>{L"[WARN] Installation folder " + folder + L" " + c.warning +
                                        L". Moving it aside to " + aside[0] + L"."});
  }
}

TEST_F(FolderClaim, MovesAFileAsideAndMakesAMissingFolder) {
  WriteBytes(folder, "a file where the folder belongs");
  EXPECT_TRUE(ClaimFolder(folder, InstallFolderAccessList(), L"installation folder", log));
  EXPECT_TRUE(ClaimFolder(root + L"\\New", InstallFolderAccessList(), L"installation folder", log));
  EXPECT_TRUE(IsDirectory(folder));
  EXPECT_TRUE(IsDirectory(root + L"\\New"));
  const std::vector<std::wstring> aside = AsideFolders(root, L"Orvaner");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadBytes(aside[0]), "a file where the folder belongs");
  EXPECT_EQ(Lines(),
            std::vector<std::wstring>{L"[WARN] Installation folder " + folder +
                                      L" is not a folder. Moving it aside to " + aside[0] + L"."});
}

// Someone who puts a folder at the name right after the planted one was moved aside gets
// nothing: the run stops with an error, and what they made is not used.
TEST_F(FolderClaim, AFolderMadeAgainRightAfterTheMoveAsideIsAnError) {
  EnsureDirectory(folder);
  plantedId = FileIdOf(folder);
  planted = std::wstring(L"O:") + kLocalUser + L"D:P(A;OICI;FA;;;SY)";
  folderBeforeCreateHook = [](const std::wstring& made, bool movedAside) {
    if (movedAside) WriteBytes(made + L"\\raced.dll", "raced");
  };
  EXPECT_FALSE(ClaimFolder(folder, InstallFolderAccessList(), L"installation folder", log));
  const std::vector<std::wstring> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(L"[WARN] Installation folder " + folder + L" is owned by ", 0), 0u);
  EXPECT_EQ(lines[1], L"[ERROR] Installation folder " + folder +
                          L" was made again right after it was moved aside.");
}

// Another run that makes the folder between this run's look and its creation: what it made
// is checked like any folder found there, and kept.
TEST_F(FolderClaim, AFolderMadeMeanwhileByAnotherRunIsCheckedAndKept) {
  folderBeforeCreateHook = [](const std::wstring& made, bool movedAside) {
    if (!movedAside && !IsDirectory(made)) WriteBytes(made + L"\\other-run.txt", "other run");
  };
  EXPECT_TRUE(ClaimFolder(folder, InstallFolderAccessList(), L"installation folder", log));
  EXPECT_EQ(ReadBytes(folder + L"\\other-run.txt"), "other run");
  EXPECT_TRUE(AsideFolders(root, L"Orvaner").empty());
  EXPECT_EQ(Lines(), std::vector<std::wstring>{});
}

// A folder this run has just made must pass the same test as one it found.
TEST_F(FolderClaim, AFolderMadeThatFailsItsCheckIsAnError) {
  others = std::wstring(L"O:") + kLocalUser + L"D:P(A;OICI;FA;;;SY)";
  EXPECT_FALSE(ClaimFolder(folder, InstallFolderAccessList(), L"installation folder", log));
  EXPECT_EQ(Lines(),
            std::vector<std::wstring>{L"[ERROR] Installation folder " + folder +
                                      L" is not as this run made it: it is owned by " +
                                      AccountName(kLocalUser) + L", not by an administrator."});
}

// A kept folder that cannot be given the program's list ends the claim with an error.
TEST_F(FolderClaim, AKeptFolderThatCannotBeSecuredIsAnError) {
  struct Case {
    const wchar_t* accessList;
    unsigned long setResult;
    std::wstring error;  // after "[ERROR] Cannot protect installation folder <folder>: "
  };
  const Case cases[] = {
      {InstallFolderAccessList(), ERROR_ACCESS_DENIED, L"SetSecurityInfo failed. Error 5"},
      {L"D:P(this is no list)", ERROR_SUCCESS, L"Cannot build the access list. Error "},
  };
  EnsureDirectory(folder);
  others = L"O:SYD:P(A;OICI;FA;;;SY)";
  for (const Case& c : cases) {
    setResult = c.setResult;
    const size_t before = Lines().size();
    EXPECT_FALSE(ClaimFolder(folder, c.accessList, L"installation folder", log));
    const std::vector<std::wstring> lines = Lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().rfind(
                  L"[ERROR] Cannot protect installation folder " + folder + L": " + c.error, 0),
              0u)
        << lines.back();
  }
  EXPECT_TRUE(IsDirectory(folder));
  EXPECT_TRUE(AsideFolders(root, L"Orvaner").empty());
}

// Wine opens a link's target even when asked for the link itself: the claim must see the link
// anyway and leave it and its target alone.
TEST_F(FolderClaim, ALinkIsNeverMovedOrUsed) {
  MakeCanary(dir / L"canary");
  ASSERT_TRUE(PlantFolderLink(folder, dir / L"canary"));
  plantedId = FileIdOf(dir / L"canary");
  planted = std::wstring(L"O:") + kLocalUser + L"D:P(A;OICI;FA;;;SY)";
  EXPECT_FALSE(ClaimFolder(folder, InstallFolderAccessList(), L"installation folder", log));
  EXPECT_TRUE(CanaryIntact(dir / L"canary"));
  EXPECT_TRUE(IsLink(folder));
  EXPECT_TRUE(AsideFolders(root, L"Orvaner").empty());
  EXPECT_EQ(Lines(), std::vector<std::wstring>{L"[ERROR] Installation folder " + folder +
                                               L" is a link. Not using it."});
}

// The descriptors the program makes its folders with, as Windows parses them: Administrators
// own them, and they pass the program's own test whoever runs it.
TEST(ProtectedFolderSecurity, IsOwnedByAdministratorsAndPassesTheFolderTest) {
  struct Case {
    const wchar_t* accessList;
    const wchar_t* expected;  // written out entry by entry
  };
  const Case cases[] = {
      {InstallFolderAccessList(),
       L"O:S-1-5-32-544D:P(A;OICI;0x1f01ff;;;S-1-5-18)(A;OICI;0x1f01ff;;;S-1-5-32-544)"
       L"(A;OICI;0x1200a9;;;S-1-5-32-545)"},
      {PrivateFolderAccessList(),
       L"O:S-1-5-32-544D:P(A;OICI;0x1f01ff;;;S-1-5-18)(A;OICI;0x1f01ff;;;S-1-5-32-544)"},
  };
  for (const Case& c : cases) {
    const std::string descriptor = FromSddl(ProtectedFolderSecurity(c.accessList));
    ASSERT_FALSE(descriptor.empty()) << c.accessList;
    EXPECT_EQ(DescriptorOwner(descriptor.data()), kAdministratorsSid);
    EXPECT_TRUE(DescriptorMatches(descriptor.data(), c.expected)) << c.accessList;
    EXPECT_EQ(UntrustedFolderReason(descriptor.data(), kLocalUser), L"") << c.accessList;
  }
}

TEST(CreateProtectedFolder, MakesTheFolderOnceAndReportsWhatIsInTheWay) {
  TestFolder dir;
  unsigned long error = 0;
  EXPECT_TRUE(CreateProtectedFolder(dir / L"made", InstallFolderAccessList(), &error));
  EXPECT_TRUE(IsDirectory(dir / L"made"));
  EXPECT_FALSE(CreateProtectedFolder(dir / L"made", InstallFolderAccessList(), &error));
  EXPECT_EQ(error, static_cast<unsigned long>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateProtectedFolder(dir / L"missing\\made", InstallFolderAccessList(), &error));
  EXPECT_EQ(error, static_cast<unsigned long>(ERROR_PATH_NOT_FOUND));
}

// The service's folder at update, as Windows would report it; a link is judged by where it
// leads.
TEST_F(FolderClaim, UpdateRefusesAFolderOthersMayChangeAlsoBehindALink) {
  EnsureDirectory(folder);
  EnsureDirectory(dir / L"elsewhere");
  ASSERT_TRUE(PlantFolderLink(dir / L"link", dir / L"elsewhere"));
  ASSERT_TRUE(PlantFolderLink(dir / L"system", SystemFolders()[1]));
  const std::wstring everyone = AccountName(L"S-1-1-0");
  struct Case {
    std::wstring path;
    std::wstring plantedPath;  // whose descriptor is `sddl`; others report kAsMade
    std::wstring sddl;
    std::wstring refusal;
  };
  const Case cases[] = {
      {folder, folder, kAsMade, L""},
      {folder, folder, L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)",
       L"it lets " + everyone + L" change it."},
      {folder, folder, std::wstring(L"O:") + kLocalUser + L"D:P(A;OICI;FA;;;SY)",
       L"it is owned by " + AccountName(kLocalUser) + L", not by an administrator."},
      {dir / L"link", dir / L"elsewhere", kAsMade, L""},
      {dir / L"link", dir / L"elsewhere", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICIIO;GW;;;WD)",
       L"it leads to " + (dir / L"elsewhere") + L", which lets " + everyone +
           L" change what is made in it."},
      {dir / L"system", dir / L"elsewhere", kAsMade,
       L"it leads to " + SystemFolders()[1] + L", which is a drive root or a system folder."},
      {dir / L"missing", dir / L"elsewhere", kAsMade, L"it cannot be opened (error 2)."},
  };
  for (const Case& c : cases) {
    plantedId = FileIdOf(c.plantedPath);
    planted = c.sddl;
    const std::wstring refusal = UpdateFolderRefusal(c.path);
    // Wine names the folder a link leads to by its own drive letter: compare without case.
    EXPECT_EQ(ToLower(refusal), ToLower(c.refusal)) << c.path << L" " << c.sddl;
  }
}
