// Folders the program works in as LocalSystem that only administrators may change: the
// installation folder and the run lock's folder. Each is checked and acted on through one open
// handle, never looked up by its path again between the check and the act.
#pragma once

#include <string>

class SetupLog;

// Called right before ClaimFolder creates the folder (found missing, or just moved aside):
// lets a test put something at the name meanwhile, as a local user or another run could. Null
// outside tests.
using FolderCreateHook = void (*)(const std::wstring& folder, bool movedAside);
extern FolderCreateHook folderBeforeCreateHook;

// Why the open folder may not be trusted, or "" when it may: it must be a folder, not a link
// (nor reached through one: its final path must be `folder`), and UntrustedFolderReason must
// find nothing in what ReadHandleSecurity reports. The reason reads after the folder's name
// ("is a link", "lets Everyone change it", ...).
std::wstring OpenedFolderDistrust(void* handle, const std::wstring& folder);

// Makes `folder` (whose parent exists) a folder that only administrators may change, `label`
// naming it in the log ("Installation folder"). An existing one is opened as itself (a link is
// not followed) and kept when OpenedFolderDistrust finds nothing; it then gets Administrators
// as owner and the protected list `accessList` (SecureOpenedFolderTree) unless it already has
// them. Otherwise it is moved aside through that handle to UntrustedFolderName, with a warning
// giving the reason, and made afresh. A new folder is created with Administrators as owner and
// `accessList` from birth, then checked like an existing one; one that someone else made
// between the look and the creation (another run, say) is checked like an existing one. False
// after an error line when an existing folder cannot be opened, checked, secured or moved
// aside, when the name exists again right after the move aside, or when the folder made fails
// its check.
bool ClaimFolder(const std::wstring& folder, const wchar_t* accessList, const std::wstring& label,
                 SetupLog& log);

// Why the update must not write into the service's folder, or "" when it may: read on a handle
// opened through any link (a link is judged by the folder it leads to), the folder it leads to
// must not be a drive root or system folder, and OpenedFolderDistrust must find nothing in it.
std::wstring UpdateFolderRefusal(const std::wstring& folder);

// Creates `folder` (whose parent exists) with Administrators as owner and the protected list
// `accessList` from its first moment. False with the Windows error in `error` (may be null);
// ERROR_ALREADY_EXISTS when something is already there.
bool CreateProtectedFolder(const std::wstring& folder, const wchar_t* accessList,
                           unsigned long* error);

// The full security descriptor (SDDL) a protected folder is made with: Administrators as owner
// and the protected list `accessList`.
std::wstring ProtectedFolderSecurity(const wchar_t* accessList);
