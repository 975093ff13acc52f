// Owners and access lists as Windows would report and keep them, for tests under Wine (which
// reports the running account as every file's owner and keeps no list): ReadPathSecurity and
// SetPathSecurity replaced for a test's lifetime.
#pragma once

#include <windows.h>

#include <sddl.h>

#include <string>
#include <vector>

#include "util/ownership.h"

// One call of SetPathSecurity.
struct SecurityCall {
  std::wstring path;
  std::wstring owner;      // the SID set as owner; "" when the owner was kept
  bool listGiven = false;  // an access list was set
  bool inherit = false;    // the list takes what the parent passes on (else protected)
  DWORD entries = 0;       // entries of the list set
  std::string descriptor;  // owner and list as one self-relative descriptor
};

namespace fake_security {

// SDDL of what a path reports; "" for a path that cannot be read.
inline std::wstring (*describe)(const std::wstring& path) = nullptr;
inline unsigned long setResult = ERROR_SUCCESS;
inline std::vector<std::wstring> reads;
inline std::vector<SecurityCall> sets;

inline std::string Bytes(PSECURITY_DESCRIPTOR descriptor) {
  return std::string(static_cast<const char*>(descriptor), GetSecurityDescriptorLength(descriptor));
}

inline std::string Read(const std::wstring& path) {
  reads.push_back(path);
  const std::wstring sddl = describe(path);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (sddl.empty() || !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                          sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return std::string();
  }
  std::string bytes = Bytes(descriptor);
  LocalFree(descriptor);
  return bytes;
}

inline unsigned long Set(const std::wstring& path, const void* owner, const void* dacl,
                         bool inherit) {
  SecurityCall call;
  call.path = path;
  call.listGiven = dacl != nullptr;
  call.inherit = inherit;
  SECURITY_DESCRIPTOR absolute;
  InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
  if (owner != nullptr) {
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(const_cast<void*>(owner), &text)) {
      call.owner = text;
      LocalFree(text);
    }
    SetSecurityDescriptorOwner(&absolute, const_cast<void*>(owner), FALSE);
  }
  if (dacl != nullptr) {
    PACL list = static_cast<PACL>(const_cast<void*>(dacl));
    call.entries = list->AceCount;
    SetSecurityDescriptorDacl(&absolute, TRUE, list, FALSE);
    SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED, inherit ? 0 : SE_DACL_PROTECTED);
  }
  DWORD size = 0;
  MakeSelfRelativeSD(&absolute, nullptr, &size);
  call.descriptor.resize(size);
  MakeSelfRelativeSD(&absolute, call.descriptor.data(), &size);
  sets.push_back(call);
  return setResult;
}

}  // namespace fake_security

// While alive, owners and lists are read from `describe` and what is set is recorded (and
// answered with `setResult`) instead of reaching the file system.
class FakeSecurity {
 public:
  FakeSecurity(std::wstring (*describe)(const std::wstring& path), unsigned long setResult)
      : read_(ReadPathSecurity), set_(SetPathSecurity) {
    fake_security::describe = describe;
    fake_security::setResult = setResult;
    fake_security::reads.clear();
    fake_security::sets.clear();
    ReadPathSecurity = fake_security::Read;
    SetPathSecurity = fake_security::Set;
  }
  ~FakeSecurity() {
    ReadPathSecurity = read_;
    SetPathSecurity = set_;
  }
  FakeSecurity(const FakeSecurity&) = delete;
  FakeSecurity& operator=(const FakeSecurity&) = delete;

  const std::vector<std::wstring>& reads() const { return fake_security::reads; }
  const std::vector<SecurityCall>& sets() const { return fake_security::sets; }

 private:
  ReadSecurityFunction read_;
  SetSecurityFunction set_;
};
