#include "util/ownership.h"

#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "testing/fake_security.h"
#include "testing/file_bytes.h"
#include "testing/links.h"
#include "testing/temp_dir.h"

namespace {

const wchar_t kTrustedInstaller[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
const wchar_t kLocalUser[] = L"S-1-5-21-1004336348-1177238915-682003330-1001";
const wchar_t kAdminAccount[] = L"S-1-5-21-1004336348-1177238915-682003330-500";

// A security descriptor as Windows builds it from SDDL; freed with the object.
struct Descriptor {
  explicit Descriptor(const std::wstring& sddl) {
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &value,
                                                         nullptr);
  }
  ~Descriptor() { LocalFree(value); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  PSECURITY_DESCRIPTOR value = nullptr;
};

}  // namespace

// Wine reports the running account as the owner of every file, so the decisions are checked on
// descriptors as Windows reports them for folders that others created.
TEST(IsTrustedOwner, TrustsTheSystemAdministratorsTrustedInstallerAndTheRunningAccountOnly) {
  struct Case {
    std::wstring ownerSddl;  // the owner part of a folder's descriptor
    bool trusted;
  };
  const Case cases[] = {
      {L"O:SY", true},
      {L"O:BA", true},
      {std::wstring(L"O:") + kTrustedInstaller, true},
      {std::wstring(L"O:") + kAdminAccount, true},  // the account running the program
      {std::wstring(L"O:") + kLocalUser, false},
      {L"O:BU", false},             // Users
      {L"O:AU", false},             // Authenticated Users
      {L"O:WD", false},             // Everyone
      {L"O:CO", false},             // Creator Owner
      {L"O:NS", false},             // Network Service
      {L"D:P(A;;FA;;;SY)", false},  // no owner at all
  };
  for (const Case& c : cases) {
    Descriptor descriptor(c.ownerSddl + L"D:(A;;FA;;;WD)");
    ASSERT_NE(descriptor.value, nullptr) << c.ownerSddl;
    EXPECT_EQ(IsTrustedOwner(DescriptorOwner(descriptor.value), kAdminAccount), c.trusted)
        << c.ownerSddl;
  }
  EXPECT_FALSE(IsTrustedOwner(L"", L""));
}

TEST(DescriptorMatches, WantsTheOwnerAndExactlyTheProtectedEntries) {
  const wchar_t wanted[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  struct Case {
    const wchar_t* actual;
    bool matches;
  };
  const Case cases[] = {
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
      {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false},              // another owner
      {L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false},               // inherits from its parent
      {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)", false},              // another order
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FA;;;BU)", false},  // one more entry
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;CI;FA;;;BA)", false},                // other inheritance
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BA)", false},        // other rights
      {L"O:BA", false},                                                 // no list
  };
  for (const Case& c : cases) {
    Descriptor descriptor(c.actual);
    ASSERT_NE(descriptor.value, nullptr) << c.actual;
    EXPECT_EQ(DescriptorMatches(descriptor.value, wanted), c.matches) << c.actual;
  }
  // A wanted list without an owner does not look at the owner.
  Descriptor other(L"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  EXPECT_TRUE(DescriptorMatches(other.value, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)"));
}

TEST(OwnerOf, ReadsTheOwnerOfExistingPathsOnly) {
  TestFolder dir;
  WriteBytes(dir / L"file.txt", "x");
  const std::wstring account = RunningAccount();
  ASSERT_EQ(account.rfind(L"S-1-5-", 0), 0u) << account;
  // Under Wine every file reports the running account; on Windows an elevated administrator's
  // files are owned by Administrators. Either is trusted.
  for (const std::wstring& path : {dir.path(), dir / L"file.txt"}) {
    const std::optional<std::wstring> owner = OwnerOf(path);
    ASSERT_TRUE(owner.has_value()) << path;
    EXPECT_TRUE(IsTrustedOwner(*owner, account)) << *owner;
  }
  EXPECT_FALSE(OwnerOf(dir / L"missing").has_value());
}

TEST(AccountName, NamesKnownAccountsAndShowsOthersAsTheirSid) {
  EXPECT_EQ(AccountName(L"S-1-5-32-544"), L"BUILTIN\\Administrators");
  EXPECT_EQ(AccountName(kLocalUser), kLocalUser);
  EXPECT_EQ(AccountName(L"not a sid"), L"not a sid");
}

TEST(HasForeignExplicitEntry, FindsOwnEntriesOfNonAdministratorsOnly) {
  struct Case {
    std::wstring sddl;
    bool foreign;
  };
  const Case cases[] = {
      {L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", false},                           // the configuration's list
      {L"D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)", false},  // inherited only
      {L"D:(A;;FA;;;BU)", true},                                         // Users, of its own
      {std::wstring(L"D:AI(A;;FA;;;") + kLocalUser + L")(A;ID;FA;;;SY)", true},
      {L"D:(D;;FA;;;BA)", false},  // a deny for admins
      {L"D:(A;;FA;;;WD)", true},   // Everyone
      {L"D:(A;;FA;;;CO)", true},   // Creator Owner
      {L"O:BA", false},            // no list
  };
  for (const Case& c : cases) {
    Descriptor descriptor(c.sddl);
    ASSERT_NE(descriptor.value, nullptr) << c.sddl;
    EXPECT_EQ(HasForeignExplicitEntry(descriptor.value), c.foreign) << c.sddl;
  }
}

namespace {

// What each entry of the tree reports, as Windows would: an entry a local user owns, one with
// an own entry for Users, one with both, one with nothing to change. Anything else (the link
// and what lies beyond it) reports everything foreign, so that entering it would show.
std::wstring DescribeTree(const std::wstring& path) {
  const std::wstring name = path.substr(path.find_last_of(L'\\') + 1);
  if (name == L"appsettings.json") return L"O:BAD:AI(A;;FA;;;BU)(A;ID;FA;;;SY)";
  if (name == L"lib") return std::wstring(L"O:") + kLocalUser + L"D:(A;;FA;;;BU)";
  if (name == L"helper.dll") return std::wstring(L"O:") + kLocalUser + L"D:AI(A;ID;FA;;;SY)";
  if (name == L"kept.txt") return L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)";
  return std::wstring(L"O:") + kLocalUser + L"D:(A;;FA;;;WD)";
}

// A set call as text, its path relative to `base`.
std::wstring Described(const SecurityCall& call, const std::wstring& base) {
  std::wstring text = call.path.substr(base.size() + 1) + L": owner " +
                      (call.owner.empty() ? L"kept" : call.owner) + L", list ";
  if (!call.listGiven) return text + L"kept";
  return text + (call.inherit ? L"inherited only" : L"protected") + L", " +
         std::to_wstring(call.entries) + L" own entries";
}

}  // namespace

// Wine keeps no owners or lists, so the walk's decisions are read from what it sets, with the
// entries below reporting descriptors as Windows would.
TEST(SecureFolderTree, AppliesBelowWithoutEnteringOrChangingFilesContent) {
  TestFolder dir;
  WriteBytes(dir / L"Orvaner\\appsettings.json", "{}");
  WriteBytes(dir / L"Orvaner\\lib\\helper.dll", "dll");
  WriteBytes(dir / L"Orvaner\\lib\\kept.txt", "kept");
  MakeCanary(dir / L"canary");
  ASSERT_TRUE(PlantFolderLink(dir / L"Orvaner\\lib\\planted", dir / L"canary"));
  const wchar_t list[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  {
    FakeSecurity security(DescribeTree, ERROR_SUCCESS);
    std::wstring reason = L"untouched";
    EXPECT_TRUE(SecureFolderTree(dir / L"Orvaner", list, &reason));
    EXPECT_EQ(reason, L"untouched");
    std::vector<std::wstring> applied;
    for (const SecurityCall& call : security.sets()) applied.push_back(Described(call, dir.path()));
    std::sort(applied.begin(), applied.end());
    EXPECT_EQ(applied,
              (std::vector<std::wstring>{
                  L"Orvaner: owner S-1-5-32-544, list protected, 2 own entries",
                  L"Orvaner\\appsettings.json: owner kept, list inherited only, 0 own entries",
                  L"Orvaner\\lib: owner S-1-5-32-544, list inherited only, 0 own entries",
                  L"Orvaner\\lib\\helper.dll: owner S-1-5-32-544, list kept",
              }));
    ASSERT_FALSE(security.sets().empty());
    EXPECT_EQ(security.sets().front().path, dir / L"Orvaner");
    EXPECT_TRUE(DescriptorMatches(security.sets().front().descriptor.data(),
                                  (L"O:BA" + std::wstring(list)).c_str()));
    // The link is neither read, nor changed, nor entered.
    for (const std::wstring& read : security.reads()) {
      EXPECT_EQ(read.find(L"planted"), std::wstring::npos) << read;
    }
    for (const SecurityCall& call : security.sets()) {
      EXPECT_EQ(call.path.find(L"planted"), std::wstring::npos) << call.path;
    }
  }
  EXPECT_TRUE(CanaryIntact(dir / L"canary"));
  EXPECT_EQ(ReadBytes(dir / L"Orvaner\\appsettings.json"), "{}");
  EXPECT_EQ(ReadBytes(dir / L"Orvaner\\lib\\helper.dll"), "dll");
  EXPECT_EQ(ReadBytes(dir / L"Orvaner\\lib\\kept.txt"), "kept");

  // The folder's own list refused: false with the reason, nothing below changed.
  {
    FakeSecurity security(DescribeTree, ERROR_ACCESS_DENIED);
    std::wstring reason;
    EXPECT_FALSE(SecureFolderTree(dir / L"Orvaner", list, &reason));
    EXPECT_EQ(reason, L"SetNamedSecurityInfo failed. Error 5");
    ASSERT_EQ(security.sets().size(), 1u);
    EXPECT_EQ(security.sets().front().path, dir / L"Orvaner");
  }
  // With the real calls, a folder that does not exist.
  std::wstring reason;
  EXPECT_FALSE(SecureFolderTree(dir / L"missing", list, &reason));
  EXPECT_EQ(reason.rfind(L"SetNamedSecurityInfo failed. Error ", 0), 0u) << reason;
}

// Folders as Windows reports them, with the owners and lists that a Wine run never shows.
TEST(UntrustedFolderReason, KeepsOnlyFoldersNoNonAdministratorCanChange) {
  const std::wstring user = kLocalUser;
  const std::wstring lets = L"lets ";
  struct Case {
    std::wstring sddl;
    std::wstring reason;  // "" for a folder that can be kept
  };
  const Case cases[] = {
      // The installation folder's own list, the private list, Program Files' inherited list.
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", L""},
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", L""},
      {std::wstring(L"O:") + kTrustedInstaller + L"D:PAI(A;ID;FA;;;" + kTrustedInstaller +
           L")(A;CIIOID;GA;;;" + kTrustedInstaller +
           L")(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)"
           L"(A;ID;0x1200a9;;;BU)(A;OICIIOID;GXGR;;;BU)(A;OICIIOID;GA;;;CO)"
           L"(A;ID;0x1200a9;;;AC)(A;OICIIOID;GXGR;;;AC)",
       L""},
      // The running account (an elevated administrator's own account) and SYSTEM as owners.
      {std::wstring(L"O:") + kAdminAccount + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + kAdminAccount +
           L")",
       L""},
      {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;WD)", L""},
      // Deny entries take rights away; they never make a folder untrusted.
      {L"O:BAD:P(D;OICI;FA;;;WD)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", L""},
      {L"O:BAD:P(D;OICI;FA;;;BU)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", L""},
      // Owners a local user may be.
      {L"O:" + user + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
       L"is owned by " + AccountName(user) + L", not by an administrator"},
      {L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
       L"is owned by " + AccountName(L"S-1-5-32-545") + L", not by an administrator"},
      {L"D:P(A;OICI;FA;;;SY)", L"is owned by an unknown account, not by an administrator"},
      // No list at all: everyone may do anything (a null list: see below).
      {L"O:BA", L"has no access list, so everyone may change it"},
      // A folder made in C:\ inherits Authenticated Users' right to modify.
      {L"O:BAD:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)"
       L"(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)",
       lets + AccountName(L"S-1-5-11") + L" change it"},
      // Any one right to change, for Users, Everyone, Authenticated Users or one user.
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200ab;;;BU)",  // + write data
       lets + AccountName(L"S-1-5-32-545") + L" change it"},
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;;0x4;;;WD)",  // append (create folders)
       lets + AccountName(L"S-1-1-0") + L" change it"},
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;;0x10000;;;AU)",  // delete
       lets + AccountName(L"S-1-5-11") + L" change it"},
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;;0x40;;;" + user + L")",  // delete what it holds
       lets + AccountName(user) + L" change it"},
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;;WD;;;" + user + L")",  // change the list
       lets + AccountName(user) + L" change it"},
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;;WO;;;BU)",  // change the owner
       lets + AccountName(L"S-1-5-32-545") + L" change it"},
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;;0x10;;;BU)",  // write extended attributes
       lets + AccountName(L"S-1-5-32-545") + L" change it"},
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;;0x100;;;BU)",  // write attributes
       lets + AccountName(L"S-1-5-32-545") + L" change it"},
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;;GW;;;WD)", lets + AccountName(L"S-1-1-0") + L" change it"},
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;;GA;;;" + user + L")", lets + AccountName(user) + L" change it"},
      // Inherited below only: what is made in the folder is open to them.
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;BU)",
       lets + AccountName(L"S-1-5-32-545") + L" change what is made in it"},
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICIIO;GW;;;WD)",
       lets + AccountName(L"S-1-1-0") + L" change what is made in it"},
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;CIIO;0x6;;;" + user + L")",
       lets + AccountName(user) + L" change what is made in it"},
      // A deny entry before an allow for others does not make the allow harmless.
      {L"O:BAD:P(D;;FA;;;BU)(A;OICI;FA;;;SY)(A;;FA;;;WD)",
       lets + AccountName(L"S-1-1-0") + L" change it"},
      // Read and execute only, for anyone: kept.
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;WD)(A;OICI;GRGX;;;" + user + L")", L""},
  };
  for (const Case& c : cases) {
    Descriptor descriptor(c.sddl);
    ASSERT_NE(descriptor.value, nullptr) << c.sddl;
    EXPECT_EQ(UntrustedFolderReason(descriptor.value, kAdminAccount), c.reason) << c.sddl;
  }
  // An allowing entry of a kind not read here (a callback entry, whose condition this program
  // does not evaluate) counts against the folder, even one that allows reading only.
  Descriptor callback(L"O:BAD:P(A;OICI;FA;;;SY)(A;;0x1200a9;;;BU)");
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(callback.value, &present, &dacl, &defaulted));
  ACE_HEADER* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 1, reinterpret_cast<void**>(&ace)));
  EXPECT_EQ(UntrustedFolderReason(callback.value, kAdminAccount), L"");
  ace->AceType = ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
  EXPECT_EQ(UntrustedFolderReason(callback.value, kAdminAccount),
            L"has an access entry of a kind this program does not check");
  ace->AceType = ACCESS_DENIED_CALLBACK_ACE_TYPE;  // a deny of any kind only takes away
  EXPECT_EQ(UntrustedFolderReason(callback.value, kAdminAccount), L"");

  // A list that is present but null lets everyone do anything as well.
  SECURITY_DESCRIPTOR nullList;
  ASSERT_TRUE(InitializeSecurityDescriptor(&nullList, SECURITY_DESCRIPTOR_REVISION));
  PSID administrators = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(kAdministratorsSid, &administrators));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&nullList, administrators, FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&nullList, TRUE, nullptr, FALSE));
  EXPECT_EQ(UntrustedFolderReason(&nullList, kAdminAccount),
            L"has no access list, so everyone may change it");
  LocalFree(administrators);
}
