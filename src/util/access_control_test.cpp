/*
 * Checks the two access lists by parsing their SDDL back into a protected flag and allow entries
 * with SIDs, rights and inheritance flags. Also checks which file names get a list at creation,
 * and that applying the lists succeeds on existing paths and reports the Windows error for a
 * missing one.
 */
#include "util/access_control.h"

#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <vector>

#include "testing/file_bytes.h"
#include "testing/temp_dir.h"

namespace {

// One allow entry of an access list as Windows reads it.
struct Entry {
  std::wstring who;  // SID in S-1-... form
  DWORD rights;
  BYTE inheritance;
};

// The access list as Windows parses it: its protected flag and its entries.
struct ParsedAccess {
  bool protectedFromParent = false;
  std::vector<Entry> entries;
};

// SDDL that does not parse gives an empty, unprotected result, so the size assertions fail.
// Entries of any type other than access-allowed are skipped.
ParsedAccess Parse(const wchar_t* sddl) {
  ParsedAccess parsed;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return parsed;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  parsed.protectedFromParent = (control & SE_DACL_PROTECTED) != 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    wchar_t* sid = nullptr;
    ConvertSidToStringSidW(&ace->SidStart, &sid);
    parsed.entries.push_back({sid ? sid : L"", ace->Mask, ace->Header.AceFlags});
    LocalFree(sid);
  }
  LocalFree(descriptor);
  return parsed;
}

const wchar_t kSystem[] = L"S-1-5-18";
const wchar_t kAdministrators[] = L"S-1-5-32-544";
const wchar_t kUsers[] = L"S-1-5-32-545";
const BYTE kInherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
// The tests expect the Users entry's mask to equal exactly this combination.
const DWORD kReadAndExecute = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;

}  // namespace

// Wine keeps no access lists on files (it accepts them and reads back a list made from the
// Unix mode), so the lists are checked as Windows parses them, and applying them is checked
// to succeed.
TEST(AccessControl, InstallFolderListLetsUsersOnlyReadAndExecute) {
  const ParsedAccess access = Parse(InstallFolderAccessList());
  EXPECT_TRUE(access.protectedFromParent);
  ASSERT_EQ(access.entries.size(), 3u);
  EXPECT_EQ(access.entries[0].who, kSystem);
  // The SDDL right "FA" parses to FILE_ALL_ACCESS. The cast gives both sides of EXPECT_EQ the
  // mask's DWORD type.
  EXPECT_EQ(access.entries[0].rights, static_cast<DWORD>(FILE_ALL_ACCESS));
  EXPECT_EQ(access.entries[1].who, kAdministrators);
  EXPECT_EQ(access.entries[1].rights, static_cast<DWORD>(FILE_ALL_ACCESS));
  EXPECT_EQ(access.entries[2].who, kUsers);
  EXPECT_EQ(access.entries[2].rights, kReadAndExecute);
  // Each entry must pass to both files and subfolders, so anything created later under the install
  // folder gets the same list.
  for (const Entry& entry : access.entries) EXPECT_EQ(entry.inheritance, kInherited);
}

TEST(AccessControl, ConfigFileListIsSystemAndAdministratorsOnly) {
  const ParsedAccess access = Parse(AdministratorsOnlyAccessList());
  EXPECT_TRUE(access.protectedFromParent);
  ASSERT_EQ(access.entries.size(), 2u);
  EXPECT_EQ(access.entries[0].who, kSystem);
  EXPECT_EQ(access.entries[1].who, kAdministrators);
  for (const Entry& entry : access.entries) {
    EXPECT_EQ(entry.rights, static_cast<DWORD>(FILE_ALL_ACCESS));
    // Zero inheritance flags: the config list applies only to the file it is set on.
    EXPECT_EQ(entry.inheritance, 0);
  }
}

TEST(AccessControl, OnlyTheConfigFileIsCreatedWithItsOwnList) {
  struct Case {
    const wchar_t* name;
    const wchar_t* list;
  };
  const Case cases[] = {
      {L"appsettings.json", AdministratorsOnlyAccessList()},
      {L"APPSETTINGS.JSON", AdministratorsOnlyAccessList()},
      {L"appsettings.template.json", nullptr},
      {L"appsettings.json.tmp", nullptr},
      {L"pkglink.txt", nullptr},
      {L"Updater.exe", nullptr},
  };
  // The comparison is of pointers, so a match must return the same array that
  // AdministratorsOnlyAccessList gives. Names that only extend the config name, such as the
  // template or a .tmp file, must get null.
  for (const Case& c : cases) EXPECT_EQ(CreationAccessListFor(c.name), c.list) << c.name;
}

TEST(AccessControl, AppliesToExistingPathsAndReportsMissingOnes) {
  TestFolder dir;
  WriteBytes(dir / L"Orvaner\\appsettings.json", "{}");
  std::wstring reason = L"untouched";
  EXPECT_TRUE(ProtectInstallFolder(dir / L"Orvaner", &reason));
  EXPECT_TRUE(RestrictToAdministrators(dir / L"Orvaner\\appsettings.json", &reason));
  // On success, the reason is left as it was; the sentinel shows that neither call wrote it.
  EXPECT_EQ(reason, L"untouched");
  EXPECT_EQ(ReadBytes(dir / L"Orvaner\\appsettings.json"), "{}");

  EXPECT_FALSE(RestrictToAdministrators(dir / L"missing\\appsettings.json", &reason));
  // The missing folder makes SetNamedSecurityInfoW fail. The reason must begin with the prefix
  // that ErrorText builds for that operation; rfind at position 0 tests for the prefix.
  EXPECT_EQ(reason.rfind(L"SetNamedSecurityInfo failed. Error ", 0), 0u) << reason;
}
