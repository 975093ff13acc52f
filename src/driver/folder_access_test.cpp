/*
 * Tests securing and claiming the installation folder in a temporary folder. Each test closes its
 * SetupLog at the end of an inner scope before reading the log file's lines. Where the applied
 * security must be seen, a FakeSecurity in scope supplies the folder's described owner and list
 * and the result of setting them, and records each set call with its path, owner and descriptor.
 */
#include "driver/folder_access.h"

#include <gtest/gtest.h>

#include "log/setup_log.h"
#include "testing/fake_security.h"
#include "testing/file_bytes.h"
#include "testing/log_lines.h"
#include "testing/temp_dir.h"
#include "util/access_control.h"
#include "util/ownership.h"

TEST(SecureInstallFolder, SecuresAFolderQuietlyButNeverADriveRoot) {
  TestFolder dir;
  WriteBytes(dir / L"Orvaner\\appsettings.json", "{}");
  {
    SetupLog log(dir / L"setup.log");
    SecureInstallFolder(dir / L"Orvaner", log);
    SecureAgentConfig(dir / L"Orvaner", log);
    SecureInstallFolder(L"C:\\", log);
  }
  EXPECT_EQ(LoggedLines(dir / L"setup.log"),
            std::vector<std::wstring>{
                L"[WARN] Not changing the access list of C:\\: it is a drive root."});
}

namespace {

// A folder as Windows reports one made below C:\: Administrators own it, its list inherited.
std::wstring DescribeInherited(const std::wstring&) {
  // The owner already matches, but the list is inherited and differs from
  // InstallFolderAccessList(), so SecureInstallFolder must set it.
  return L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)";
}

// A folder that already has the installation folder's owner and list.
std::wstring DescribeSecured(const std::wstring&) {
  // The exact owner and list that SecureInstallFolder compares against, so it must set nothing.
  return L"O:BA" + std::wstring(InstallFolderAccessList());
}

}  // namespace

// Wine keeps no access lists, so what is applied is read from the call that sets it.
TEST(SecureInstallFolder, AppliesTheListAndWarnsWithThePathWhenThatFails) {
  struct Case {
    const char* name;
    std::wstring (*describe)(const std::wstring& path);
    unsigned long setResult;
    size_t sets;             // calls that set security
    const wchar_t* warning;  // the line logged after the path, or none
  };
  // The three cases: the list is set and accepted, set and refused with error 5, or already in
  // place so nothing is set.
  const Case cases[] = {
      {"the list applied", DescribeInherited, ERROR_SUCCESS, 1, nullptr},
      {"the list refused", DescribeInherited, ERROR_ACCESS_DENIED, 1,
       L": SetNamedSecurityInfo failed. Error 5"},
      {"the list there already", DescribeSecured, ERROR_SUCCESS, 0, nullptr},
  };
  for (const Case& c : cases) {
    TestFolder dir;
    EnsureDirectory(dir / L"Orvaner");
    {
      FakeSecurity security(c.describe, c.setResult);
      {
        SetupLog log(dir / L"setup.log");
        SecureInstallFolder(dir / L"Orvaner", log);
      }
      ASSERT_EQ(security.sets().size(), c.sets) << c.name;
      if (c.sets > 0) {
        const SecurityCall& call = security.sets().front();
        EXPECT_EQ(call.path, dir / L"Orvaner") << c.name;
        EXPECT_EQ(call.owner, kAdministratorsSid) << c.name;
        // The list must be given in the call and not taken by inheritance from the parent.
        EXPECT_TRUE(call.listGiven && !call.inherit) << c.name;
        EXPECT_TRUE(DescriptorMatches(call.descriptor.data(),
                                      (L"O:BA" + std::wstring(InstallFolderAccessList())).c_str()))
            << c.name;
      }
    }
    std::vector<std::wstring> expected;
    if (c.warning) {
      expected.push_back(L"[WARN] Cannot protect installation folder " + (dir / L"Orvaner") +
                         c.warning);
    }
    EXPECT_EQ(LoggedLines(dir / L"setup.log"), expected) << c.name;
  }
}

TEST(SecureAgentConfig, WarnsWithThePathWhenTheFileCannotBeSecured) {
  TestFolder dir;
  {
    SetupLog log(dir / L"setup.log");
    // The folder does not exist, so its appsettings.json cannot be restricted.
    SecureAgentConfig(dir / L"missing", log);
  }
  const std::vector<std::wstring> lines = LoggedLines(dir / L"setup.log");
  ASSERT_EQ(lines.size(), 1u);
  const std::wstring prefix = L"[WARN] Cannot restrict access to " +
                              (dir / L"missing\\appsettings.json") +
                              L": SetNamedSecurityInfo failed. Error ";
  // Only the prefix is compared, since the error number depends on the platform; rfind at 0 tests
  // that the line starts with it.
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
}

TEST(UntrustedFolderName, PutsTheLocalTimeAfterTheFolderName) {
  // The local time "2026-12-12 14:05:09" loses its separators and becomes the suffix
  // "20261212-140509".
  EXPECT_EQ(UntrustedFolderName(L"C:\\Orvaner", L"2026-12-12 14:05:09"),
            L"C:\\Orvaner.untrusted-20261212-140509");
}

TEST(ClaimInstallFolder, KeepsATrustedFolderAndMakesAMissingOne) {
  TestFolder dir;
  // A file inside the existing folder must survive the claim, showing that the folder was kept
  // rather than moved aside.
  WriteBytes(dir / L"Orvaner\\agent-data.txt", "kept");
  {
    SetupLog log(dir / L"setup.log");
    // Under Wine the running account owns every folder: trusted, so nothing is moved aside.
    EXPECT_TRUE(ClaimInstallFolder(dir / L"Orvaner", log));
    EXPECT_TRUE(ClaimInstallFolder(dir / L"New", log));
  }
  EXPECT_EQ(ReadBytes(dir / L"Orvaner\\agent-data.txt"), "kept");
  EXPECT_TRUE(IsDirectory(dir / L"New"));
  EXPECT_EQ(LoggedLines(dir / L"setup.log"), std::vector<std::wstring>{});
}
