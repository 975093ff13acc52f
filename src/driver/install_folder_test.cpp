/*
 * Checks the refusal rules against a fixed system-folder list, so the outcome does not depend on
 * the machine. It then checks them again through IsForbiddenInstallFolder with the folders the
 * running system reports and the full-path resolution.
 */
#include "driver/install_folder.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

TEST(IsRootOrSystemFolder, RefusesRootsAndTheSystemsOwnFoldersOnly) {
  const std::vector<std::wstring> system = {L"C:\\Windows", L"C:\\Windows\\system32",
                                            L"C:\\Program Files", L"C:\\ProgramData", L"C:\\Users"};
  struct Case {
    const wchar_t* folder;
    bool refused;
  };
  // The refused cases cover slashes, case, the long-path and UNC prefixes and trailing
  // backslashes. The allowed cases lie below or beside a system folder, so a match must be exact,
  // not by prefix.
  const Case cases[] = {
      {L"C:\\", true},
      {L"c:", true},
      {L"D:/", true},
      {L"\\\\?\\C:\\", true},
      {L"\\\\server\\share", true},
      {L"\\\\server\\share\\", true},
      {L"\\\\?\\UNC\\server\\share", true},
      {L"\\\\server", true},
      {L"", true},
      {L"C:\\WINDOWS\\", true},
      {L"c:/windows/System32", true},
      {L"C:\\Program Files", true},
      {L"C:\\ProgramData\\", true},
      {L"\\\\?\\C:\\Users", true},
      {L"C:\\Orvaner", false},
      {L"C:\\Program Files\\Orvane", false},
      {L"C:\\Windows\\Temp", false},
      {L"D:\\Windows", false},
      {L"\\\\server\\share\\Orvaner", false},
      {L"C:\\Users\\agent", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRootOrSystemFolder(c.folder, system), c.refused) << c.folder;
  }
}

TEST(IsForbiddenInstallFolder, LooksUpTheSystemFoldersAndResolvesDotDot) {
  EXPECT_TRUE(IsForbiddenInstallFolder(L"C:\\"));
  EXPECT_TRUE(IsForbiddenInstallFolder(L"C:\\Orvaner\\.."));
  for (const std::wstring& folder : SystemFolders()) {
    EXPECT_TRUE(IsForbiddenInstallFolder(folder)) << folder;
  }
  EXPECT_EQ(SystemFolders().size(), 6u);
  // Index 1 is the System folder, by the order of ids in SystemFolders. This holds only because
  // the line above expects all six to be reported. The .. undoes the drivers step.
  EXPECT_TRUE(IsForbiddenInstallFolder(SystemFolders()[1] + L"\\drivers\\.."));
  TestFolder dir;
  EXPECT_FALSE(IsForbiddenInstallFolder(dir / L"Orvaner"));
  EXPECT_FALSE(IsForbiddenInstallFolder(L"C:\\Orvaner"));
}
