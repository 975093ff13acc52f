#include "util/system_dll.h"

#include <windows.h>
#include <winhttp.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "build_config.h"
#include "package/package_signature.h"
#include "remote/http_client.h"
#include "remote/sha256.h"
#include "util/path.h"

namespace {

constexpr NTSTATUS kEntryPointNotFound = static_cast<NTSTATUS>(0xC0000139L);

// The folder of this test program.
std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return ParentPath(path);
}

// The lookup of the program, except that the entry point named `g_missing` cannot be found;
// every entry point when `g_missing` is empty.
std::string g_missing;
void* LookupWithMissingEntry(const wchar_t* dll, const char* name) {
  if (g_missing.empty() || g_missing == name) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return SystemDllEntry(dll, name);
}

// Replaces the program's lookup for the life of a test.
struct MissingEntry {
  explicit MissingEntry(std::string name) {
    g_missing = std::move(name);
    g_systemDllLookup = LookupWithMissingEntry;
  }
  ~MissingEntry() { g_systemDllLookup = SystemDllEntry; }
  MissingEntry(const MissingEntry&) = delete;
  MissingEntry& operator=(const MissingEntry&) = delete;
};

}  // namespace

TEST(SystemDllEntry, FindsTheEntryPointsOfSystemDllsAndNothingElse) {
  struct Case {
    const wchar_t* dll;
    const char* name;
    DWORD error;  // 0: found
  };
  const Case cases[] = {
      {L"winhttp.dll", "WinHttpOpen", 0},
      {L"bcrypt.dll", "BCryptHashData", 0},
      {L"crypt32.dll", "CertOpenStore", 0},
      {L"winhttp.dll", "NoSuchEntryPoint", ERROR_PROC_NOT_FOUND},
      {L"orvane-no-such-system.dll", "DllMain", ERROR_MOD_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    void* entry = SystemDllEntry(c.dll, c.name);
    if (c.error == 0) {
      EXPECT_NE(entry, nullptr) << c.name;
    } else {
      EXPECT_EQ(entry, nullptr) << c.name;
      EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
  }
}

// A DLL that exists only in the program's own folder, where Windows' standard search order
// looks first, is never loaded: its DllMain would leave a marker beside it.
TEST(SystemDllEntry, NeverLoadsADllFromTheProgramsFolder) {
  const std::wstring folder = ProgramFolder();
  const std::wstring planted = JoinPath(folder, L"orvane-planted-test.dll");
  const std::wstring marker = planted + L".loaded";
  DeleteFileW(marker.c_str());
  ASSERT_TRUE(CopyFileW(JoinPath(folder, L"..\\..\\tests\\tools\\fake_dll\\fake.dll").c_str(),
                        planted.c_str(), FALSE))
      << GetLastError();

  SetLastError(0);
  EXPECT_EQ(SystemDllEntry(L"orvane-planted-test.dll", "DllMain"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesW(marker.c_str()), INVALID_FILE_ATTRIBUTES);

  // The same name through the program's folder: the DLL is there and loads.
  const HMODULE beside =
      LoadLibraryExW(L"orvane-planted-test.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  EXPECT_NE(beside, nullptr) << GetLastError();
  EXPECT_NE(GetFileAttributesW(marker.c_str()), INVALID_FILE_ATTRIBUTES);
  if (beside) FreeLibrary(beside);
  DeleteFileW(marker.c_str());
  DeleteFileW(planted.c_str());
}

// After the call the program makes first, a load by name without search flags (as a system
// DLL makes one) no longer looks in the program's folder either.
TEST(LoadDllsFromSystemFolderOnly, TheDefaultSearchNoLongerLooksBesideTheProgram) {
  const std::wstring folder = ProgramFolder();
  const std::wstring planted = JoinPath(folder, L"orvane-planted-default.dll");
  const std::wstring marker = planted + L".loaded";
  DeleteFileW(marker.c_str());
  ASSERT_TRUE(CopyFileW(JoinPath(folder, L"..\\..\\tests\\tools\\fake_dll\\fake.dll").c_str(),
                        planted.c_str(), FALSE));

  ASSERT_TRUE(LoadDllsFromSystemFolderOnly()) << GetLastError();
  EXPECT_EQ(LoadLibraryW(L"orvane-planted-default.dll"), nullptr);
  EXPECT_EQ(GetFileAttributesW(marker.c_str()), INVALID_FILE_ATTRIBUTES);
  for (const wchar_t* dll : {L"winhttp.dll", L"bcrypt.dll", L"crypt32.dll", L"secur32.dll"}) {
    EXPECT_NE(GetModuleHandleW(dll), nullptr) << dll << L" not loaded up front";
  }
  DeleteFileW(planted.c_str());
}

// An entry point that cannot be had makes the stand-in fail as the API fails, with the last
// error set, instead of calling through a null pointer.
TEST(SystemDllStandIns, FailAsTheApiFailsWhenTheEntryPointIsMissing) {
  const MissingEntry missing("");
  SetLastError(0);
  EXPECT_EQ(WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  SetLastError(0);
  EXPECT_FALSE(WinHttpCloseHandle(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
            kEntryPointNotFound);
  EXPECT_EQ(algorithm, nullptr);
}

// Each operation built on them fails cleanly, with its reason where it gives one.
TEST(SystemDllStandIns, OperationsFailWhenAnEntryPointIsMissing) {
  const std::wstring url = L"https://" ORVANE_PRIMARY_HOST L"/Upgrade/pkglink.txt";
  struct Case {
    const char* missing;
    std::function<bool(std::wstring*)> operation;  // true when it succeeded
    const wchar_t* reason;                         // expected reason, when it gives one
  };
  const Case cases[] = {
      {"WinHttpOpen", [&](std::wstring* reason) { return HttpGet(url, reason).has_value(); },
       L"WinHttpOpen failed. WinHTTP error: 127"},
      {"WinHttpCrackUrl", [&](std::wstring* reason) { return HttpGet(url, reason).has_value(); },
       kReasonInvalidUrl},
      {"BCryptCreateHash",
       [](std::wstring*) {
         return Sha256Of({1, 2, 3}).has_value();
       },
       nullptr},
      {"BCryptHashData",
       [](std::wstring*) {
         return Sha256Of({1, 2, 3}).has_value();
       },
       nullptr},
      {"BCryptOpenAlgorithmProvider", [](std::wstring*) { return EcdsaAvailable(); }, nullptr},
  };
  for (const Case& c : cases) {
    const MissingEntry missing(c.missing);
    std::wstring reason;
    EXPECT_FALSE(c.operation(&reason)) << c.missing;
    if (c.reason) {
      EXPECT_EQ(reason, c.reason) << c.missing;
    }
  }
}
