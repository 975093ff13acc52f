#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cwchar>
#include <vector>

#include "log/setup_log.h"
#include "util/ownership.h"
#include "util/path.h"
#include "util/text.h"

namespace {

// Appending only (every write lands at the end, also with the other copy of the program
// appending) and reading the owner. No DELETE: readers of the log (which share writing, as
// they must while the program appends) need not share deletion.
constexpr DWORD kLogAccess = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
// The copy started before elevation and the elevated copy may hold the log at the same time.
constexpr DWORD kLogSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

void* DescriptorOfHandle(void* handle) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(static_cast<HANDLE>(handle), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                      nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return nullptr;
  }
  return descriptor;
}

std::wstring WindowsError(DWORD code) { return L"Windows error " + std::to_wstring(code); }

// The full path Windows gives the open file or folder ("\\?\C:\..."); "" when it cannot.
std::wstring FinalPath(HANDLE handle) {
  wchar_t buffer[MAX_PATH * 4] = {};
  const DWORD length = GetFinalPathNameByHandleW(handle, buffer, MAX_PATH * 4, 0);
  return length > 0 && length < MAX_PATH * 4 ? std::wstring(buffer, length) : std::wstring();
}

// True when the open file is the entry `path` names in its folder, not a file elsewhere that
// a link led to (under Wine a symbolic link to a file opens its target even as a reparse point,
// and shows no reparse attribute). Compared with the folder's own final path, so that short
// names and a redirected temporary folder do not count.
bool IsEntryOfItsFolder(HANDLE file, const std::wstring& path) {
  const HANDLE folder = CreateFileW(ParentPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  const std::wstring folderPath = FinalPath(folder);
  CloseHandle(folder);
  const std::wstring filePath = FinalPath(file);
  const std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
  return !folderPath.empty() && !filePath.empty() &&
         ToLower(filePath) == ToLower(JoinPath(folderPath, name));
}

// What the open handle shows; false when the handle cannot be read.
bool FactsOf(HANDLE file, const std::wstring& path, LogFileFacts* facts) {
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(file, &info)) return false;
  facts->link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  facts->reachedElsewhere = !facts->link && !IsEntryOfItsFolder(file, path);
  facts->hardLinks = info.nNumberOfLinks;
  if (void* descriptor = g_logFileDescriptor(file)) {
    facts->owner = DescriptorOwner(descriptor);
    LocalFree(descriptor);
  }
  return true;
}

// Renames the open file to `destination` in the same folder, through a second handle to the
// same file (never its name); never replaces anything.
bool RenameByHandle(HANDLE file, const std::wstring& destination, DWORD* error) {
  const HANDLE renamer =
      ReOpenFile(file, DELETE | SYNCHRONIZE, kLogSharing, FILE_FLAG_OPEN_REPARSE_POINT);
  if (renamer == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return false;
  }
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) +
                                    destination.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(destination.size() * sizeof(wchar_t));
  wmemcpy(rename->FileName, destination.c_str(), destination.size());
  const bool renamed = SetFileInformationByHandle(renamer, FileRenameInfo, rename,
                                                  static_cast<DWORD>(buffer.size())) != 0;
  *error = GetLastError();
  CloseHandle(renamer);
  return renamed;
}

// A new log file, born with NewLogFileSecurity; never opens one that exists (or a link).
HANDLE CreateLog(const std::wstring& path, DWORD* error) {
  const std::wstring running = RunningAccount();
  std::wstring sddl = NewLogFileSecurity(running);
  for (int attempt = 0; attempt < 2; ++attempt) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
      *error = GetLastError();
      return INVALID_HANDLE_VALUE;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};
    const HANDLE file = CreateFileW(path.c_str(), kLogAccess, kLogSharing, &attributes, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    *error = GetLastError();
    LocalFree(descriptor);
    if (file != INVALID_HANDLE_VALUE || *error != ERROR_INVALID_OWNER) return file;
    // Only an elevated token may name Administrators as owner; the copy started before
    // elevation makes the file its own (the list stays the same).
    sddl = sddl.substr(4);
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

LogFileDescriptorLookup g_logFileDescriptor = DescriptorOfHandle;

std::wstring TempFolder() {
  wchar_t buffer[260] = {};
  const DWORD length = GetTempPathW(260, buffer);
  if (length == 0 || length >= 260) return L".";
  return std::wstring(buffer, length);
}

std::wstring LocalTimestamp() {
  SYSTEMTIME time;
  GetLocalTime(&time);
  wchar_t buffer[64] = {};
  swprintf(buffer, 64, L"%04u-%02u-%02u %02u:%02u:%02u", time.wYear, time.wMonth, time.wDay,
           time.wHour, time.wMinute, time.wSecond);
  return buffer;
}

void* OpenLogFile(const std::wstring& path, std::wstring* warning) {
  warning->clear();
  const auto consoleOnly = [&](const std::wstring& why) -> void* {
    *warning = L"Cannot use the log file " + path + L": " + why + L". Logging to the console only.";
    return nullptr;
  };
  // The existing file, the link itself rather than what a link points to.
  const HANDLE file = CreateFileW(path.c_str(), kLogAccess, kLogSharing, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD error = GetLastError();
  if (file == INVALID_HANDLE_VALUE) {
    if (error != ERROR_FILE_NOT_FOUND) return consoleOnly(WindowsError(error));
    const HANDLE created = CreateLog(path, &error);
    return created != INVALID_HANDLE_VALUE ? created : consoleOnly(WindowsError(error));
  }
  LogFileFacts facts;
  if (!FactsOf(file, path, &facts)) {
    error = GetLastError();
    CloseHandle(file);
    return consoleOnly(WindowsError(error));
  }
  std::wstring why;
  switch (JudgeLogFile(facts, RunningAccount(), &why)) {
    case LogFileVerdict::Append:
      return file;
    case LogFileVerdict::ConsoleOnly:
      CloseHandle(file);
      return consoleOnly(L"it " + why);
    case LogFileVerdict::MoveAside:
      break;
  }
  const std::wstring aside = UntrustedName(path, LocalTimestamp());
  const bool moved = RenameByHandle(file, aside, &error);
  CloseHandle(file);
  if (!moved)
    return consoleOnly(L"it " + why + L" and cannot be moved aside (" + WindowsError(error) + L")");
  const HANDLE created = CreateLog(path, &error);
  if (created == INVALID_HANDLE_VALUE) {
    return consoleOnly(L"it " + why + L"; moved it aside to " + aside +
                       L", but cannot make a new one (" + WindowsError(error) + L")");
  }
  *warning = L"The log file " + path + L" " + why + L". Moved it aside to " + aside +
             L" and started a new log.";
  return created;
}

bool AppendToLogFile(void* file, const std::string& bytes) {
  DWORD written = 0;
  return WriteFile(static_cast<HANDLE>(file), bytes.data(), static_cast<DWORD>(bytes.size()),
                   &written, nullptr) &&
         written == bytes.size();
}

void CloseLogFile(void* file) { CloseHandle(static_cast<HANDLE>(file)); }
