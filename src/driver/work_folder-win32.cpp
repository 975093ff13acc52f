/*
 * Builds, guards and clears the update's work folders under the system temporary folder.
 * MakeWorkFolder only names a path; PrepareWorkFolder then runs MakePrivateFolder on the parent
 * and on the folder, which keeps a trusted folder, removes anything else, creates it with the
 * private access list and checks again that a plain folder now stands there. While a run uses its
 * folder, HoldWorkFolder keeps a handle open that refuses delete sharing. A later run's
 * RemoveEarlierWorkFolders asks gWorkFolderUseLookup, which tries a delete open, and removes only
 * folders that open freely.
 */
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "driver/process_id.h"
#include "driver/work_folder.h"
#include "log/setup_log.h"
#include "util/ownership.h"
#include "util/path.h"
#include "util/tree.h"

namespace {

const wchar_t kPrivateFolderAccess[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Adds the Win32 code to the sentence, e.g. "Cannot create X." and 5 give "Cannot create X. Error
// 5.".
std::wstring ErrorReason(const std::wstring& what, DWORD code) {
  return what + L" Error " + std::to_wstring(code) + L".";
}

// Creates the folder with the private owner and access list.
bool CreatePrivateFolder(const std::wstring& folder, std::wstring* reason) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The descriptor is rebuilt from the SDDL string on each call and is freed with LocalFree once
  // the folder is made.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateFolderAccess, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    *reason = ErrorReason(L"Cannot build the access list of " + folder + L".", GetLastError());
    return false;
  }
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};
  const bool created = CreateDirectoryW(folder.c_str(), &attributes) != 0;
  // Captured before LocalFree, so the reported code is the one from CreateDirectoryW.
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  if (!created) *reason = ErrorReason(L"Cannot create " + folder + L".", error);
  return created;
}

// Gives an existing folder the private owner and access list.
bool ApplyPrivateAccess(const std::wstring& folder, std::wstring* reason) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateFolderAccess, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    *reason = ErrorReason(L"Cannot build the access list of " + folder + L".", GetLastError());
    return false;
  }
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  // Owner and DACL point into `descriptor`, so they are used before it is freed; the group and
  // SACL are passed as null and no flag names them, so they stay as they are.
  GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
  BOOL present = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  const DWORD result = SetNamedSecurityInfoW(
      const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      owner, nullptr, dacl, nullptr);
  LocalFree(descriptor);
  if (result != ERROR_SUCCESS) {
    *reason = ErrorReason(L"Cannot set the access list of " + folder + L".", result);
    return false;
  }
  return true;
}

// Removes what stands at `path` and is not to be used: a link as a link (never its target),
// a file, or a tree.
bool RemoveUntrusted(const std::wstring& path, std::wstring* reason) {
  if (RemoveTree(path)) return true;
  *reason = ErrorReason(L"Cannot remove " + path + L", which a local user may have planted.",
                        GetLastError());
  return false;
}

}  // namespace

std::wstring SystemTempFolder() {
  // Looked up, not imported: older Windows and Wine 8 lack it.
  const auto getTempPath2 = reinterpret_cast<TempPathFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  return TempFolderFrom(getTempPath2, GetTempPathW);
}

std::wstring TempFolderFrom(TempPathFunction getTempPath2, TempPathFunction getTempPath) {
  // Holds MAX_PATH + 1 = 261 units, so a returned length above MAX_PATH means the folder did not
  // fit; the return is then the size needed.
  wchar_t buffer[MAX_PATH + 1] = {};
  DWORD length = 0;
  if (getTempPath2 != nullptr) length = getTempPath2(MAX_PATH + 1, buffer);
  // Either a failure (0) or a folder that did not fit falls back to GetTempPathW.
  if (length == 0 || length > MAX_PATH) length = getTempPath(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH) return L".";
  // The length leaves out the terminating NUL, so the string ends with the folder's last
  // character.
  return std::wstring(buffer, length);
}

std::wstring MakeWorkFolder(const std::wstring& base) {
  return JoinPath(JoinPath(SystemTempFolder(), L"Orvane.Setup"),
                  base + L"-" + std::to_wstring(CurrentProcessId()));
}

const wchar_t* PrivateFolderAccessList() { return kPrivateFolderAccess; }

bool MakePrivateFolder(const std::wstring& folder, std::wstring* reason) {
  // A missing entry gives INVALID_FILE_ATTRIBUTES and goes straight to creation.
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // A failed owner lookup is passed on as an empty owner.
    const bool usable = (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                        !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                        IsTrustedOwner(OwnerOf(folder).value_or(L""), RunningAccount());
    if (usable) {
      // When the access list already matches, the folder is left unchanged.
      return HasSecurity(folder, kPrivateFolderAccess) || ApplyPrivateAccess(folder, reason);
    }
    if (!RemoveUntrusted(folder, reason)) return false;
  }
  if (!CreatePrivateFolder(folder, reason)) return false;
  // Made by this process just now: a folder, not a link, unless someone raced it in.
  const DWORD made = GetFileAttributesW(folder.c_str());
  if (made == INVALID_FILE_ATTRIBUTES || !(made & FILE_ATTRIBUTE_DIRECTORY) ||
      (made & FILE_ATTRIBUTE_REPARSE_POINT)) {
    *reason = L"The folder " + folder + L" was replaced while it was made.";
    return false;
  }
  return true;
}

bool PrepareWorkFolder(const std::wstring& workFolder, std::wstring* reason) {
  // The parent comes first because CreateDirectoryW makes only the last level; a failure at the
  // parent ends the call before the work folder is tried.
  return MakePrivateFolder(ParentPath(workFolder), reason) && MakePrivateFolder(workFolder, reason);
}

WorkFolderUseLookup gWorkFolderUseLookup = PlatformWorkFolderUse;

WorkFolderHold::~WorkFolderHold() { ReleaseWorkFolder(*this); }

bool HoldWorkFolder(const std::wstring& folder, WorkFolderHold& hold, std::wstring* reason) {
  // A hold that is reused does not keep its earlier handle open.
  ReleaseWorkFolder(hold);
  // Opened on the entry itself, never through a link; a link is no work folder.
  HANDLE handle = CreateFileW(folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *reason = ErrorReason(L"Cannot hold " + folder + L" open.", GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(handle, &info) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || IsLink(folder)) {
    CloseHandle(handle);
    *reason = L"The work folder " + folder + L" is not a folder of its own.";
    return false;
  }
  // Only a verified handle is stored, so the hold never keeps INVALID_HANDLE_VALUE.
  hold.handle = handle;
  return true;
}

void ReleaseWorkFolder(WorkFolderHold& hold) {
  if (hold.handle != nullptr) CloseHandle(static_cast<HANDLE>(hold.handle));
  hold.handle = nullptr;
}

WorkFolderUse PlatformWorkFolderUse(const std::wstring& folder) {
  // A delete open with every sharing mode fails only when some open handle refuses delete sharing,
  // or for reasons such as access.
  HANDLE handle = CreateFileW(
      folder.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return WorkFolderUse::kGone;
    // Any other error is treated as held, so a folder this run cannot judge is left alone.
    return WorkFolderUse::kHeld;
  }
  // Closed at once: the answer holds only for the moment of the check.
  CloseHandle(handle);
  return WorkFolderUse::kFree;
}

bool IsUpdateWorkFolderName(const std::wstring& name) {
  const std::wstring prefix = L"update-";
  // "update-" has 7 characters, and up to 10 digits are allowed, so "update-" alone and
  // "update-12345678901" (11 digits) are refused; the comparison is case-sensitive.
  if (name.size() <= prefix.size() || name.size() > prefix.size() + 10) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  return name.find_first_not_of(L"0123456789", prefix.size()) == std::wstring::npos;
}

namespace {

// Removes one leftover work folder unless a run holds it; logs what happened.
void RemoveLeftover(const std::wstring& folder, SetupLog& log) {
  // A held folder is skipped, and so is one that is gone by the time it is checked.
  if (gWorkFolderUseLookup(folder) != WorkFolderUse::kFree) return;
  if (RemoveTree(folder)) {
    log.Info(L"Removed the work folder of an earlier run: " + folder);
  } else {
    log.Warn(L"Cannot remove the work folder of an earlier run: " + folder);
  }
}

}  // namespace

void RemoveEarlierWorkFolders(const std::wstring& updateParent, const std::wstring& installWork,
                              SetupLog& log) {
  // A parent that is a link, or none, is not listed: nothing below it is this program's.
  std::vector<TreeEntry> entries;
  if (!updateParent.empty() && ListFolder(updateParent, entries)) {
    for (const TreeEntry& entry : entries) {
      // Files, links and other names in the parent are never removed.
      if (entry.isFolder && !entry.isLink && IsUpdateWorkFolderName(entry.name)) {
        RemoveLeftover(entry.path, log);
      }
    }
  }
  // The installation's work folder is removed only when its parent is not a link and it is itself
  // a folder.
  if (!installWork.empty() && !IsLink(ParentPath(installWork)) && IsDirectory(installWork)) {
    RemoveLeftover(installWork, log);
  }
}
