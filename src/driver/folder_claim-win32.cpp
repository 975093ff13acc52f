#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <vector>

#include "driver/folder_access.h"
#include "driver/folder_claim.h"
#include "driver/install_folder.h"
#include "log/setup_log.h"
#include "util/ownership.h"

FolderCreateHook folderBeforeCreateHook = nullptr;

namespace {

// A handle of this file's own, closed when it goes.
struct OpenHandle {
  HANDLE value = INVALID_HANDLE_VALUE;
  OpenHandle() = default;
  explicit OpenHandle(HANDLE handle) : value(handle) {}
  ~OpenHandle() {
    if (value != INVALID_HANDLE_VALUE) CloseHandle(value);
  }
  OpenHandle(const OpenHandle&) = delete;
  OpenHandle& operator=(const OpenHandle&) = delete;
  bool ok() const { return value != INVALID_HANDLE_VALUE; }
};

const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens what stands at `path`; `followLink` false opens a link itself, never its target.
HANDLE OpenEntry(const std::wstring& path, DWORD access, bool followLink) {
  return CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                     nullptr);
}

std::wstring ErrorNumber(DWORD error) { return L"error " + std::to_wstring(error); }

// The path the handle refers to, as the file system names it ("\\?\C:\Orvaner"); "" when it
// cannot be had.
std::wstring FinalPath(HANDLE handle) {
  DWORD length = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
  if (length == 0) return std::wstring();
  std::wstring path(length, L'\0');
  length = GetFinalPathNameByHandleW(handle, path.data(), length, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= path.size()) return std::wstring();
  path.resize(length);
  return path;
}

// A final path as a user reads it: without the "\\?\" prefix ("\\?\UNC\" as "\\").
std::wstring ShownPath(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

// Why the handle's folder may not be trusted, from what the handle shows: its kind and what
// ReadHandleSecurity reports. "" when it may.
std::wstring HandleDistrust(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(handle, &info)) {
    return L"cannot be examined (" + ErrorNumber(GetLastError()) + L")";
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return L"is a link";
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return L"is not a folder";
  const std::string descriptor = ReadHandleSecurity(handle);
  if (descriptor.empty() || !IsValidSecurityDescriptor(const_cast<char*>(descriptor.data()))) {
    return L"has an owner and access list that cannot be read";
  }
  return UntrustedFolderReason(descriptor.data(), RunningAccount());
}

// Renames what the handle (opened with DELETE) refers to, to `destination` on the same volume;
// an existing destination is never replaced.
bool RenameOpened(HANDLE handle, const std::wstring& destination) {
  // "\??\" names the destination in the object namespace, as the rename expects it.
  const std::wstring target = L"\\??\\" + destination;
  const size_t nameBytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(rename->FileName, target.data(), nameBytes);
  return SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                    static_cast<DWORD>(buffer.size())) != 0;
}

// The label at the start of a sentence: its first letter upper case.
std::wstring Sentence(const std::wstring& label) {
  std::wstring text = label;
  if (!text.empty() && text[0] >= L'a' && text[0] <= L'z') text[0] = text[0] - L'a' + L'A';
  return text;
}

}  // namespace

std::wstring ProtectedFolderSecurity(const wchar_t* accessList) {
  const std::wstring list = accessList;
  return list.rfind(L"O:", 0) == 0 ? list : L"O:BA" + list;
}

bool CreateProtectedFolder(const std::wstring& folder, const wchar_t* accessList,
                           unsigned long* error) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          ProtectedFolderSecurity(accessList).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    if (error) *error = GetLastError();
    return false;
  }
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};
  const bool created = CreateDirectoryW(folder.c_str(), &attributes) != 0;
  if (!created && error) *error = GetLastError();
  LocalFree(descriptor);
  return created;
}

std::wstring OpenedFolderDistrust(void* handle, const std::wstring& folder) {
  // A link opened as itself shows the reparse point on Windows; Wine opens its target instead,
  // which only the final path gives away. Either way the folder must be where it was named.
  const std::wstring final = FinalPath(handle);
  if (final.empty()) return L"cannot be examined (" + ErrorNumber(GetLastError()) + L")";
  if (ComparableFolder(final) != ComparableFolder(FullFolderPath(folder))) return L"is a link";
  return HandleDistrust(handle);
}

namespace {

// How one attempt of ClaimFolder ended.
enum class Claim { kDone, kFailed, kMadeMeanwhile };

// One attempt of ClaimFolder; kMadeMeanwhile when the folder was missing and someone else made
// it before this run could (two runs claiming the same folder at once, say).
Claim ClaimOnce(const std::wstring& folder, const wchar_t* accessList, const std::wstring& label,
                SetupLog& log) {
  const std::wstring named = Sentence(label) + L" " + folder;
  bool movedAside = false;
  {
    const DWORD fullAccess =
        READ_CONTROL | WRITE_DAC | WRITE_OWNER | DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    OpenHandle existing(OpenEntry(folder, fullAccess, false));
    DWORD error = existing.ok() ? ERROR_SUCCESS : GetLastError();
    const bool mayChange = existing.ok();
    if (error == ERROR_ACCESS_DENIED) {
      // A folder that shuts administrators out can still be moved aside.
      existing.value = OpenEntry(folder, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, false);
      error = existing.ok() ? ERROR_SUCCESS : GetLastError();
    }
    if (!existing.ok() && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      log.Error(L"Cannot open " + label + L" " + folder + L" (" + ErrorNumber(error) + L").");
      return Claim::kFailed;
    }
    if (existing.ok()) {
      const std::wstring distrust = OpenedFolderDistrust(existing.value, folder);
      if (distrust == L"is a link") {
        // Renaming it could move its target instead (Wine does): it is left alone.
        log.Error(named + L" is a link. Not using it.");
        return Claim::kFailed;
      }
      if (distrust.empty()) {
        const std::wstring wanted = ProtectedFolderSecurity(accessList);
        const std::string descriptor = ReadHandleSecurity(existing.value);
        if (DescriptorMatches(descriptor.data(), wanted.c_str())) return Claim::kDone;
        std::wstring reason = L"it cannot be changed through its handle.";
        if (!mayChange ||
            !SecureOpenedFolderTree(existing.value, folder, wanted.c_str(), &reason)) {
          log.Error(L"Cannot protect " + label + L" " + folder + L": " + reason);
          return Claim::kFailed;
        }
        return Claim::kDone;
      }
      const std::wstring aside = UntrustedFolderName(folder, LocalTimestamp());
      log.Warn(named + L" " + distrust + L". Moving it aside to " + aside + L".");
      if (!RenameOpened(existing.value, aside)) {
        log.Error(L"Cannot move " + folder + L" aside.");
        return Claim::kFailed;
      }
      movedAside = true;
    }
  }
  if (folderBeforeCreateHook != nullptr) folderBeforeCreateHook(folder, movedAside);

  unsigned long error = 0;
  if (!CreateProtectedFolder(folder, accessList, &error)) {
    if (error == ERROR_ALREADY_EXISTS && !movedAside) return Claim::kMadeMeanwhile;
    if (error == ERROR_ALREADY_EXISTS) {
      log.Error(named + L" was made again right after it was moved aside.");
    } else {
      log.Error(L"Cannot create " + label + L" " + folder + L" (" + ErrorNumber(error) + L").");
    }
    return Claim::kFailed;
  }
  // Made by this run just now: it must be what was made, not something raced in.
  OpenHandle made(OpenEntry(folder, READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE, false));
  const std::wstring distrust = made.ok()
                                    ? OpenedFolderDistrust(made.value, folder)
                                    : L"cannot be opened (" + ErrorNumber(GetLastError()) + L")";
  if (!distrust.empty()) {
    log.Error(named + L" is not as this run made it: it " + distrust + L".");
    return Claim::kFailed;
  }
  return Claim::kDone;
}

}  // namespace

bool ClaimFolder(const std::wstring& folder, const wchar_t* accessList, const std::wstring& label,
                 SetupLog& log) {
  Claim claim = ClaimOnce(folder, accessList, label, log);
  // Made by someone else after it was found missing: what they made is checked like any
  // folder found there, once.
  if (claim == Claim::kMadeMeanwhile) claim = ClaimOnce(folder, accessList, label, log);
  if (claim == Claim::kMadeMeanwhile) {
    log.Error(Sentence(label) + L" " + folder +
              L" was made by someone else while this run made it.");
  }
  return claim == Claim::kDone;
}

std::wstring UpdateFolderRefusal(const std::wstring& folder) {
  OpenHandle opened(OpenEntry(folder, READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE, true));
  if (!opened.ok()) return L"it cannot be opened (" + ErrorNumber(GetLastError()) + L").";
  const std::wstring final = FinalPath(opened.value);
  if (final.empty()) return L"it cannot be examined (" + ErrorNumber(GetLastError()) + L").";
  const bool elsewhere = ComparableFolder(final) != ComparableFolder(FullFolderPath(folder));
  const std::wstring subject =
      elsewhere ? L"it leads to " + ShownPath(final) + L", which" : std::wstring(L"it");
  if (elsewhere && IsRootOrSystemFolder(final, SystemFolders())) {
    return subject + L" is a drive root or a system folder.";
  }
  const std::wstring distrust = HandleDistrust(opened.value);
  return distrust.empty() ? std::wstring() : subject + L" " + distrust + L".";
}
