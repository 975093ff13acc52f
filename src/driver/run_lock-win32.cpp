#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <string>

#include "driver/folder_claim.h"
#include "driver/run_lock.h"
#include "driver/work_folder.h"
#include "log/setup_log.h"
#include "util/access_control.h"
#include "util/path.h"

namespace {

// SYSTEM and Administrators only, owned by Administrators.
const std::wstring kRunLockFileSecurity = L"O:BA" + std::wstring(AdministratorsOnlyAccessList());

// How often a waiting run tries the lock again.
const DWORD kRetryMilliseconds = 100;

// Opens (or makes) the lock file without sharing: only one run can hold it open.
HANDLE OpenLockFile(const std::wstring& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          kRunLockFileSecurity.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return INVALID_HANDLE_VALUE;
  }
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &attributes, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  SetLastError(error);
  return file;
}

// True when the file holds a holder's mark: the run that held it last never released it.
bool HoldsMark(HANDLE file) {
  LARGE_INTEGER size = {};
  return GetFileSizeEx(file, &size) && size.QuadPart > 0;
}

// Marks the lock held by this process (the mark is cleared on release).
void WriteMark(HANDLE file) {
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  SetEndOfFile(file);
  const std::string mark = "held by process " + std::to_string(GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  WriteFile(file, mark.data(), static_cast<DWORD>(mark.size()), &written, nullptr);
}

}  // namespace

RunLockPlace MachineRunLock() {
  wchar_t windows[MAX_PATH + 1] = {};
  const UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH + 1);
  const std::wstring base =
      length > 0 && length <= MAX_PATH ? std::wstring(windows, length) : L"C:\\Windows";
  return RunLockPlace{JoinPath(JoinPath(base, L"Temp"), L"Orvane.Setup.Run")};
}

const wchar_t* RunLockFileSecurity() { return kRunLockFileSecurity.c_str(); }

std::wstring DescribeWait(unsigned long milliseconds) {
  const auto count = [](unsigned long n, const wchar_t* unit) {
    return std::to_wstring(n) + L" " + unit + (n == 1 ? L"" : L"s");
  };
  if (milliseconds > 0 && milliseconds % 60000 == 0) return count(milliseconds / 60000, L"minute");
  if (milliseconds > 0 && milliseconds % 1000 == 0) return count(milliseconds / 1000, L"second");
  return count(milliseconds, L"millisecond");
}

RunLock AcquireRunLock(SetupLog& log, const RunLockPlace& place) {
  RunLock lock;
  // A link there is removed (the link itself); then the folder must be private to
  // administrators, or it is moved aside and made afresh.
  if ((IsLink(place.folder) && !RemoveTree(place.folder)) ||
      !ClaimFolder(place.folder, PrivateFolderAccessList(), L"run lock folder", log)) {
    log.Warn(L"Cannot make the run lock in " + place.folder + L". Continuing without it.");
    return lock;
  }
  const std::wstring path = JoinPath(place.folder, kRunLockFileName);
  HANDLE file = OpenLockFile(path);
  DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  const bool waited = error == ERROR_SHARING_VIOLATION;
  if (waited) {
    log.Info(L"Another Orvane.Setup run is in progress. Waiting for it to finish.");
    const ULONGLONG deadline = GetTickCount64() + place.waitMilliseconds;
    while (error == ERROR_SHARING_VIOLATION) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) {
        lock.timedOut = true;
        return lock;
      }
      Sleep(static_cast<DWORD>(std::min<ULONGLONG>(kRetryMilliseconds, deadline - now)));
      file = OpenLockFile(path);
      error = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    }
  }
  if (file == INVALID_HANDLE_VALUE) {
    log.Warn(L"Cannot create the run lock (error " + std::to_wstring(error) +
             L"). Continuing without it.");
    return lock;
  }
  if (HoldsMark(file)) {
    log.Warn(L"A previous Orvane.Setup run ended without finishing. Continuing.");
  } else if (waited) {
    log.Info(L"The other Orvane.Setup run has finished. Continuing.");
  }
  WriteMark(file);
  lock.file = file;
  return lock;
}

void ReleaseRunLock(RunLock& lock) {
  if (lock.file == nullptr) return;
  // An empty lock file tells the next run that this one finished.
  SetFilePointer(lock.file, 0, nullptr, FILE_BEGIN);
  SetEndOfFile(lock.file);
  CloseHandle(lock.file);
  lock.file = nullptr;
}
