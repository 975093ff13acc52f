// System DLLs loaded by the program itself, from System32 only (LOAD_LIBRARY_SEARCH_SYSTEM32:
// neither the program's folder nor the current folder nor PATH is searched, for the DLL or for
// the DLLs it imports).
#include <windows.h>

#include <map>
#include <mutex>
#include <string>

#include "util/system_dll.h"

namespace {

// The DLLs the program's downloads and checks use, and those that WinHTTP's TLS and CNG load
// later by name (certificates, the security packages). Loaded up front from System32, so that
// any later load by name in this process finds the System32 copy already loaded, whatever
// search order the code that asks for it follows.
constexpr const wchar_t* kPreloaded[] = {L"bcrypt.dll", L"crypt32.dll", L"secur32.dll",
                                         L"winhttp.dll"};

// `dll` loaded from System32, once for the life of the process, so that an entry point found
// in it stays valid; null with the last error set when it cannot be loaded (tried again on the
// next call).
HMODULE SystemDll(const wchar_t* dll) {
  static std::mutex mutex;
  static std::map<std::wstring, HMODULE> loaded;
  const std::lock_guard<std::mutex> lock(mutex);
  const auto found = loaded.find(dll);
  if (found != loaded.end()) return found->second;
  const HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module) loaded.emplace(dll, module);
  return module;
}

}  // namespace

bool LoadDllsFromSystemFolderOnly() {
  if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) return false;
  for (const wchar_t* dll : kPreloaded) {
    if (!SystemDll(dll)) return false;
  }
  return true;
}

void* SystemDllEntry(const wchar_t* dll, const char* name) {
  const HMODULE module = SystemDll(dll);
  return module ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
}

SystemDllLookup g_systemDllLookup = SystemDllEntry;
