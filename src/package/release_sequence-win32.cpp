// The release sequence in the registry: HKLM, 64-bit view, keys made with a protected list.
#include <windows.h>
// sddl.h needs the types of windows.h.
#include <sddl.h>

#include "package/release_sequence.h"

namespace {

// Every open and create call adds this flag, so a 32-bit build reads and writes the same 64-bit
// key as a 64-bit build.
constexpr REGSAM kView = KEY_WOW64_64KEY;

// "<operation> failed with error <code>."
std::wstring RegistryFailure(const wchar_t* operation, LONG code) {
  return std::wstring(operation) + L" failed with error " + std::to_wstring(code) + L".";
}

// An open key, closed when it goes out of scope.
struct OpenKey {
  HKEY key = nullptr;
  OpenKey() = default;
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  ~OpenKey() {
    if (key) RegCloseKey(key);
  }
};

}  // namespace

StoredSequence ReadReleaseSequence(const std::wstring& keyPath) {
  OpenKey open;
  LONG status =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE | kView, &open.key);
  // A missing key or a missing value both mean that nothing is recorded yet; any other failure
  // becomes the failure text, which makes the store unreadable.
  if (status == ERROR_FILE_NOT_FOUND) return InterpretSequenceValue(false, L"", 0, {});
  if (status != ERROR_SUCCESS) {
    return InterpretSequenceValue(false, RegistryFailure(L"Opening the key", status), 0, {});
  }
  DWORD type = 0;
  // The buffer is larger than the 8 bytes a REG_QWORD holds, so a somewhat longer value still
  // reads and is then refused by its size. Data longer than 16 bytes gives ERROR_MORE_DATA, which
  // is passed on as found with no bytes and is therefore also unreadable.
  std::vector<uint8_t> data(16);
  DWORD size = static_cast<DWORD>(data.size());
  status = RegQueryValueExW(open.key, kReleaseSequenceValue, nullptr, &type, data.data(), &size);
  if (status == ERROR_FILE_NOT_FOUND) return InterpretSequenceValue(false, L"", 0, {});
  if (status == ERROR_MORE_DATA) return InterpretSequenceValue(true, L"", type, {});
  if (status != ERROR_SUCCESS) {
    return InterpretSequenceValue(false, RegistryFailure(L"Reading the value", status), 0, {});
  }
  // Trimmed to the bytes actually read, so a 3-byte value reaches InterpretSequenceValue as 3
  // bytes and is refused.
  data.resize(size);
  return InterpretSequenceValue(true, L"", type, data);
}

bool WriteReleaseSequence(uint64_t sequence, std::wstring* reason, const std::wstring& keyPath) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kReleaseKeySddl, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    if (reason) *reason = RegistryFailure(L"Building the key's access list", GetLastError());
    return false;
  }
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};

  // Each missing key on the way is made with the protected list, not with what it would
  // inherit from SOFTWARE.
  HKEY parent = HKEY_LOCAL_MACHINE;
  // Up to eight path segments are opened; each OpenKey closes its key on every return from this
  // function.
  OpenKey opened[8];
  size_t depth = 0;
  LONG status = ERROR_SUCCESS;
  // Splits keyPath at backslashes. For SOFTWARE\A\B the first segment is only opened, while A and
  // B are created with the descriptor; a key that already exists is opened and keeps its own
  // access list.
  for (size_t start = 0; start <= keyPath.size() && depth < 8;) {
    size_t end = keyPath.find(L'\\', start);
    if (end == std::wstring::npos) end = keyPath.size();
    const std::wstring part = keyPath.substr(start, end - start);
    start = end + 1;
    // Doubled, leading or trailing backslashes give empty segments, which are skipped.
    if (part.empty()) continue;
    const bool first = depth == 0;  // SOFTWARE itself is the system's, never made here
    status = first ? RegOpenKeyExW(parent, part.c_str(), 0, KEY_CREATE_SUB_KEY | kView,
                                   &opened[depth].key)
                   : RegCreateKeyExW(parent, part.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_CREATE_SUB_KEY | KEY_SET_VALUE | kView, &attributes,
                                     &opened[depth].key, nullptr);
    if (status != ERROR_SUCCESS) break;
    parent = opened[depth++].key;
  }
  // Only the create calls need the descriptor, so it is freed before any of the exits below.
  LocalFree(descriptor);
  // A path with fewer than two segments would put the value in the first key itself, so it is
  // refused. An empty path leaves status at success, so its reason reports error 0.
  if (status != ERROR_SUCCESS || depth < 2) {
    if (reason) *reason = RegistryFailure(L"Creating the key", status);
    return false;
  }
  uint8_t data[8];
  // Byte i gets bits 8i to 8i+7, the little-endian order of REG_QWORD that InterpretSequenceValue
  // reads back.
  for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(sequence >> (8 * i));
  status = RegSetValueExW(parent, kReleaseSequenceValue, 0, REG_QWORD, data, sizeof(data));
  if (status != ERROR_SUCCESS) {
    if (reason) *reason = RegistryFailure(L"Writing the value", status);
    return false;
  }
  // Flushing forces the value to disk before true is returned.
  status = RegFlushKey(parent);
  if (status != ERROR_SUCCESS) {
    if (reason) *reason = RegistryFailure(L"Flushing the key", status);
    return false;
  }
  return true;
}
