// Folders the update must never deploy into: the service's configuration names the
// installation folder, and a drive root or a system folder there would be emptied (a clean
// folder update) or overwritten.
#pragma once

#include <string>
#include <vector>

// The folder in one comparable form: lower case, forward slashes as backslashes, no trailing
// backslash, and the "\\?\" and "\\?\UNC\" prefixes taken off.
std::wstring ComparableFolder(const std::wstring& folder);

// True when the folder is a drive root ("C:\", "C:"), a share root ("\\server\share") or one
// of `systemFolders`; both sides are compared in ComparableFolder form.
bool IsRootOrSystemFolder(const std::wstring& folder,
                          const std::vector<std::wstring>& systemFolders);

// The system's own folders as the system reports them: Windows, System, Program Files, Program
// Files (x86), ProgramData and the folder of the user profiles.
std::vector<std::wstring> SystemFolders();

// The folder as the file system names it: full path, "." and ".." resolved, short names
// expanded where the folder exists.
std::wstring FullFolderPath(const std::wstring& folder);

// True when the folder, in full form, must not hold an installation (see IsRootOrSystemFolder).
bool IsForbiddenInstallFolder(const std::wstring& folder);
