// DLLs that are not KnownDLLs (WinHTTP, CNG) are loaded from the system folder only: Windows
// looks for a DLL in the program's own folder first, and a program started from a folder a
// user can write (Downloads) would run a DLL planted beside it, as administrator. The program
// imports none of them; their functions are looked up in System32 when first called.
#pragma once

// Makes System32 the only folder in which this process looks for the DLLs it (or a system
// DLL) loads by name, and loads from there the DLLs that downloads and signature checks use.
// Called first thing; false, with the last error set, when Windows refuses either.
bool LoadDllsFromSystemFolderOnly();

// The entry point `name` of the system DLL `dll` ("winhttp.dll"), never loaded from anywhere
// but System32; null with the last error set (ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND ...)
// when the DLL or the entry point cannot be had.
void* SystemDllEntry(const wchar_t* dll, const char* name);

// The lookup that the program's WinHTTP and CNG functions go through: SystemDllEntry, or a
// test's replacement that fails for chosen entry points.
using SystemDllLookup = void* (*)(const wchar_t* dll, const char* name);
extern SystemDllLookup g_systemDllLookup;

// Calls the entry point `Name` (a function declared by a Windows header) of the system DLL
// `dll` with the caller's arguments, or returns `failure` when it cannot be looked up. Used as
// the whole body of a function that stands in for the import of the same name.
#define ORVANE_CALL_SYSTEM_DLL(dll, Name, failure, ...)               \
  do {                                                                \
    const auto entry = reinterpret_cast<decltype(&::Name)>(           \
        reinterpret_cast<void (*)()>(g_systemDllLookup(dll, #Name))); \
    return entry ? entry(__VA_ARGS__) : (failure);                    \
  } while (false)
