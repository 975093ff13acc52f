#include "driver/work_folder.h"

#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include "testing/file_bytes.h"
#include "testing/temp_dir.h"
#include "util/ownership.h"

TEST(SystemTempFolder, IsTheSystemsOwnTemporaryFolderWhereWindowsHasOne) {
  using GetTempPath2Function = DWORD(WINAPI*)(DWORD, LPWSTR);
  const auto getTempPath2 = reinterpret_cast<GetTempPath2Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  wchar_t expected[MAX_PATH + 1] = {};
  // Wine 8 and older Windows lack GetTempPath2W; for SYSTEM it names C:\Windows\SystemTemp.
  if (getTempPath2 != nullptr) {
    getTempPath2(MAX_PATH + 1, expected);
  } else {
    GetTempPathW(MAX_PATH + 1, expected);
  }
  EXPECT_EQ(SystemTempFolder(), expected);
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
