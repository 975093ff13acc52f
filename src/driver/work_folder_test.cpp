#include "driver/work_folder.h"

#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include "testing/file_bytes.h"
#include "testing/temp_dir.h"
#include "util/ownership.h"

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
