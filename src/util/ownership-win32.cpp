/*
 * Reads and changes the owner and access list of files and folders on Windows, and judges whether
 * one could be changed by anyone other than SYSTEM, Administrators, TrustedInstaller or the
 * running account. Descriptors travel as self-relative bytes in a std::string: ReadDescriptor and
 * ReadOpenedDescriptor produce them, and DescriptorOwner, DescriptorMatches, UntrustedFolderReason
 * and HasForeignExplicitEntry parse them. OwnerOf, HasSecurity and the tree walk read and set
 * through the function pointers defined below, which start as the real calls and can be swapped.
 * SecureFolderTree and SecureOpenedFolderTree first set the folder's own owner and protected list,
 * and walk the entries below only when that succeeds.
 */
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "util/ownership.h"
#include "util/path.h"

namespace {

const wchar_t kSystemSid[] = L"S-1-5-18";
const wchar_t kCreatorOwnerSid[] = L"S-1-3-0";

// Rights that let their holder change a folder or what is in it: write, append, extended
// attributes and attributes, delete (itself or what it holds), change the list or the owner,
// and the generic rights that include them.
const ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                  FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC |
                                  WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;
const wchar_t kTrustedInstallerSid[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// A SID in "S-1-..." form; "" for none.
std::wstring SidText(PSID sid) {
  // A descriptor without an owner gives "", which callers show as an unknown account and never
  // trust.
  if (sid == nullptr) return std::wstring();
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return std::wstring();
  std::wstring result(text);
  LocalFree(text);
  return result;
}

// The access list entries of a descriptor, each as its raw bytes; false for no list.
bool DaclEntries(PSECURITY_DESCRIPTOR descriptor, std::vector<std::string>* entries) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present ||
      dacl == nullptr) {
    return false;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) return false;
    // Copying each entry's full AceSize bytes makes the later comparison cover type, flags, rights
    // and SID at once, so two lists match only with the same entries in the same order.
    entries->emplace_back(reinterpret_cast<const char*>(ace), ace->AceSize);
  }
  return true;
}

bool IsProtected(PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // A control word that cannot be read counts as not protected.
  return GetSecurityDescriptorControl(descriptor, &control, &revision) &&
         (control & SE_DACL_PROTECTED) != 0;
}

// The descriptor of a path (owner and access list), the link itself for a link; empty when
// it cannot be read.
std::string ReadDescriptor(const std::wstring& path) {
  // READ_CONTROL is enough to read owner and list. FILE_FLAG_BACKUP_SEMANTICS lets a folder be
  // opened at all, FILE_FLAG_OPEN_REPARSE_POINT opens a link rather than its target, and the wide
  // share mode keeps other open handles from making the open fail.
  HANDLE handle = CreateFileW(
      path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::string();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD result = GetSecurityInfo(handle, SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, nullptr, nullptr, &descriptor);
  CloseHandle(handle);
  if (result != ERROR_SUCCESS) return std::string();
  // GetSecurityInfo returns a self-relative block, so its bytes can be copied whole and parsed
  // later from the string. A real descriptor is never zero bytes long, which lets an empty string
  // mark failure.
  std::string bytes(static_cast<const char*>(descriptor), GetSecurityDescriptorLength(descriptor));
  LocalFree(descriptor);
  return bytes;
}

// Sets owner and access list by name; the list is protected from the parent's or, with
// `inherit`, made of the inherited entries only.
unsigned long SetSecurity(const std::wstring& path, const void* owner, const void* dacl,
                          bool inherit) {
  SECURITY_INFORMATION what = 0;
  if (owner != nullptr) what |= OWNER_SECURITY_INFORMATION;
  if (dacl != nullptr) {
    // The inherit flag is read only when a list is given. An owner with a null dacl changes the
    // owner alone and leaves the list and its protection as they were.
    what |= DACL_SECURITY_INFORMATION |
            (inherit ? UNPROTECTED_DACL_SECURITY_INFORMATION : PROTECTED_DACL_SECURITY_INFORMATION);
  }
  return SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, what,
                               const_cast<void*>(owner), nullptr,
                               static_cast<PACL>(const_cast<void*>(dacl)), nullptr);
}

// Gives every entry below `folder` (links skipped) a trusted owner and no own entry for a
// non-administrator.
void SecureEntriesBelow(const std::wstring& folder, PSID administrators, PACL emptyList,
                        const std::wstring& runningAccount) {
  WIN32_FIND_DATAW found;
  // A folder that cannot be listed is passed over silently; the walk reports nothing from below.
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    // The reparse attribute comes from the listing itself, so a link, file or folder, is neither
    // read, changed nor entered. Testing it before the directory test keeps a linked folder from
    // being recursed into.
    if (name == L"." || name == L".." || (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    const std::wstring path = folder + L"\\" + name;
    // An entry whose descriptor cannot be read is left as it is, but if it is a folder it is still
    // entered.
    const std::string descriptor = ReadPathSecurity(path);
    if (!descriptor.empty()) {
      const bool foreignOwner = !IsTrustedOwner(DescriptorOwner(descriptor.data()), runningAccount);
      const bool foreignEntry = HasForeignExplicitEntry(descriptor.data());
      if (foreignOwner || foreignEntry) {
        // Only the failing part is set. A foreign owner becomes Administrators, and own entries
        // are dropped by passing the empty list with inherit, which leaves only what the parent
        // passes on. An entry with a trusted owner and only inherited entries gets no call at all.
        // The result is not used, and the walk goes on either way.
        SetPathSecurity(path, foreignOwner ? administrators : nullptr,
                        foreignEntry ? emptyList : nullptr, true);
      }
    }
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      SecureEntriesBelow(path, administrators, emptyList, runningAccount);
    }
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

// The descriptor of an open file or folder; empty when it cannot be read.
std::string ReadOpenedDescriptor(void* handle) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                      nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return std::string();
  }
  std::string bytes(static_cast<const char*>(descriptor), GetSecurityDescriptorLength(descriptor));
  LocalFree(descriptor);
  return bytes;
}

// SetSecurity through a handle.
unsigned long SetOpenedSecurity(void* handle, const void* owner, const void* dacl, bool inherit) {
  SECURITY_INFORMATION what = 0;
  if (owner != nullptr) what |= OWNER_SECURITY_INFORMATION;
  if (dacl != nullptr) {
    what |= DACL_SECURITY_INFORMATION |
            (inherit ? UNPROTECTED_DACL_SECURITY_INFORMATION : PROTECTED_DACL_SECURITY_INFORMATION);
  }
  // Same flag rules as SetSecurity, but the change lands on the open object, not on whatever the
  // path names now.
  return SetSecurityInfo(handle, SE_FILE_OBJECT, what, const_cast<void*>(owner), nullptr,
                         static_cast<PACL>(const_cast<void*>(dacl)), nullptr);
}

}  // namespace

ReadSecurityFunction ReadPathSecurity = ReadDescriptor;
SetSecurityFunction SetPathSecurity = SetSecurity;
ReadHandleSecurityFunction ReadHandleSecurity = ReadOpenedDescriptor;
SetHandleSecurityFunction SetHandleSecurity = SetOpenedSecurity;

bool IsTrustedOwner(const std::wstring& ownerSid, const std::wstring& runningAccount) {
  // An empty owner is refused first because RunningAccount returns "" when it fails, and an
  // ownerless descriptor would otherwise match it.
  if (ownerSid.empty()) return false;
  return ownerSid == kSystemSid || ownerSid == kAdministratorsSid ||
         ownerSid == kTrustedInstallerSid || ownerSid == runningAccount;
}

std::wstring DescriptorOwner(const void* descriptor) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  // A descriptor without an owner still succeeds here, with a null SID that SidText turns into "".
  if (!GetSecurityDescriptorOwner(const_cast<void*>(descriptor), &owner, &defaulted)) {
    return std::wstring();
  }
  return SidText(owner);
}

bool DescriptorMatches(const void* descriptor, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR wanted = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &wanted,
                                                            nullptr)) {
    return false;
  }
  PSECURITY_DESCRIPTOR actual = const_cast<void*>(descriptor);
  const std::wstring wantedOwner = DescriptorOwner(wanted);
  std::vector<std::string> wantedEntries;
  std::vector<std::string> actualEntries;
  // The owner is compared only when sddl names one. The protected flags must agree, a missing list
  // on either side fails the match, and then the entries are compared byte for byte: the same two
  // entries swapped give different vectors and no match.
  const bool matches = (wantedOwner.empty() || wantedOwner == DescriptorOwner(actual)) &&
                       IsProtected(actual) == IsProtected(wanted) &&
                       DaclEntries(wanted, &wantedEntries) && DaclEntries(actual, &actualEntries) &&
                       actualEntries == wantedEntries;
  LocalFree(wanted);
  return matches;
}

std::wstring UntrustedFolderReason(const void* descriptor, const std::wstring& runningAccount) {
  PSECURITY_DESCRIPTOR sd = const_cast<void*>(descriptor);
  const std::wstring owner = DescriptorOwner(sd);
  // The owner is judged before the list, so an untrusted owner is the reason even when the list is
  // clean.
  if (!IsTrustedOwner(owner, runningAccount)) {
    return L"is owned by " +
           (owner.empty() ? std::wstring(L"an unknown account") : AccountName(owner)) +
           L", not by an administrator";
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    return L"has an access list that cannot be read";
  }
  // A list that is present but null grants everyone everything, so it is treated like having none.
  if (!present || dacl == nullptr) return L"has no access list, so everyone may change it";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) {
      return L"has an access list that cannot be read";
    }
    // Deny entries of every kind are skipped. Only the plain allow type is weighed, and any other
    // type, such as an object or callback allow whose effect depends on more than mask and SID,
    // ends the check with a reason.
    switch (ace->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        continue;  // takes rights away only
      case ACCESS_ALLOWED_ACE_TYPE:
        break;
      default:
        return L"has an access entry of a kind this program does not check";
    }
    const auto* allowed = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(ace);
    // A mask with none of the change rights passes. For example 0x1200a9 ANDs with kChangeRights
    // to 0, while 0x1200ab adds FILE_WRITE_DATA and ANDs to 0x2.
    if ((allowed->Mask & kChangeRights) == 0) continue;
    const std::wstring who = SidText(const_cast<DWORD*>(&allowed->SidStart));
    // CREATOR OWNER only hands rights to whoever creates an entry, so it passes. A SID that cannot
    // be read is never trusted.
    if (who == kCreatorOwnerSid || (!who.empty() && IsTrustedOwner(who, runningAccount))) continue;
    const std::wstring name = who.empty() ? std::wstring(L"an unknown account") : AccountName(who);
    // The first offending entry decides. An INHERIT_ONLY entry does not apply to the folder
    // itself, hence the second wording.
    return (ace->AceFlags & INHERIT_ONLY_ACE) ? L"lets " + name + L" change what is made in it"
                                              : L"lets " + name + L" change it";
  }
  return std::wstring();
}

std::optional<std::wstring> OwnerOf(const std::wstring& path) {
  const std::string descriptor = ReadPathSecurity(path);
  // No value means the path could not be read; "" means it was read and has no owner.
  if (descriptor.empty()) return std::nullopt;
  return DescriptorOwner(descriptor.data());
}

bool HasSecurity(const std::wstring& path, const wchar_t* sddl) {
  const std::string descriptor = ReadPathSecurity(path);
  return !descriptor.empty() && DescriptorMatches(descriptor.data(), sddl);
}

std::wstring RunningAccount() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::wstring();
  DWORD size = 0;
  // This sizing call fails but fills size with the bytes needed; size 0 means the token could not
  // be queried.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::wstring sid;
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    sid = SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  }
  CloseHandle(token);
  return sid;
}

std::wstring AccountName(const std::wstring& sid) {
  PSID binary = nullptr;
  // Text that is not a SID comes back unchanged, as does a SID that the lookup cannot name.
  if (!ConvertStringSidToSidW(sid.c_str(), &binary)) return sid;
  wchar_t name[256] = {};
  wchar_t domain[256] = {};
  DWORD nameLength = 256;
  DWORD domainLength = 256;
  SID_NAME_USE use;
  std::wstring result = sid;
  if (LookupAccountSidW(nullptr, binary, name, &nameLength, domain, &domainLength, &use)) {
    result = domainLength > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
  }
  LocalFree(binary);
  return result;
}

bool HasForeignExplicitEntry(const void* descriptor) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(const_cast<void*>(descriptor), &present, &dacl, &defaulted) ||
      !present || dacl == nullptr) {
    return false;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    // An entry that cannot be read counts as foreign, which makes the walk reset the list.
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) return true;
    if (ace->AceFlags & INHERITED_ACE) continue;
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE && ace->AceType != ACCESS_DENIED_ACE_TYPE) {
      return true;  // an entry of another kind: not one this program would set
    }
    // Allow and deny entries share one layout, so SidStart is read the same way for both. A deny
    // for anyone but SYSTEM or Administrators also counts as foreign.
    const std::wstring who = SidText(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    if (who != kSystemSid && who != kAdministratorsSid) return true;
  }
  return false;
}

namespace {

// Gives the folder Administrators as owner and the list `sddl` through `setFolder` (by path or
// on an open handle; `operation` names that call in the reason), then resets the entries below.
template <typename SetFolder>
bool SecureTreeWith(const std::wstring& folder, const wchar_t* sddl, const wchar_t* operation,
                    SetFolder setFolder, std::wstring* reason) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    if (reason) *reason = L"Cannot build the access list. Error " + std::to_wstring(GetLastError());
    return false;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  // Only the list of sddl is used; the folder's owner becomes Administrators whatever owner sddl
  // names.
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  PSID administrators = nullptr;
  ConvertStringSidToSidW(kAdministratorsSid, &administrators);
  // Nothing below is touched unless the folder's own set succeeds.
  const DWORD result = setFolder(administrators, dacl);
  if (result == ERROR_SUCCESS) {
    ACL emptyList;
    // An ACL with only its header and no entries. Passed with inherit, it leaves each reset entry
    // with just what its parent passes on.
    InitializeAcl(&emptyList, sizeof(emptyList), ACL_REVISION);
    SecureEntriesBelow(folder, administrators, &emptyList, RunningAccount());
  } else if (reason) {
    *reason = std::wstring(operation) + L" failed. Error " + std::to_wstring(result);
  }
  LocalFree(administrators);
  LocalFree(descriptor);
  return result == ERROR_SUCCESS;
}

}  // namespace

bool SecureFolderTree(const std::wstring& folder, const wchar_t* sddl, std::wstring* reason) {
  return SecureTreeWith(
      folder, sddl, L"SetNamedSecurityInfo",
      [&](PSID owner, PACL dacl) { return SetPathSecurity(folder, owner, dacl, false); }, reason);
}

bool SecureOpenedFolderTree(void* handle, const std::wstring& folder, const wchar_t* sddl,
                            std::wstring* reason) {
  return SecureTreeWith(
      folder, sddl, L"SetSecurityInfo",
      [&](PSID owner, PACL dacl) { return SetHandleSecurity(handle, owner, dacl, false); }, reason);
}
