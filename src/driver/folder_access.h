// Access lists of the installation folder and the agent's configuration, as the flows set
// them; a failure is a warning and the flow goes on.
#pragma once

#include <string>

class SetupLog;

// Protects the installation folder from local users: Administrators as owner, the list of
// util/access_control.h, and nothing below it that a non-administrator owns or has an entry of
// its own in (see SecureFolderTree). Skipped when the folder already has that owner and list;
// a drive root is left as it is, with a warning.
void SecureInstallFolder(const std::wstring& installFolder, SetupLog& log);

// The name an untrusted installation folder is moved to: "<folder>.untrusted-" and the local
// time `timestamp` ("YYYY-MM-DD hh:mm:ss") as "YYYYMMDD-hhmmss".
std::wstring UntrustedFolderName(const std::wstring& installFolder, const std::wstring& timestamp);

// Makes the installation folder the program's own before a first installation uses it. A link
// there is removed (the link itself, never its target). Then ClaimFolder: an existing folder is
// kept only when, read on its handle, its owner is trusted and no one but administrators may
// change it or what is made in it (and it is then secured); any other is moved aside with a
// warning giving the reason; a new one is made with the protected list from birth. False after
// an error line when the link cannot be removed or the folder cannot be claimed and secured.
bool ClaimInstallFolder(const std::wstring& installFolder, SetupLog& log);

// Limits appsettings.json in the installation folder to SYSTEM and Administrators.
void SecureAgentConfig(const std::wstring& installFolder, SetupLog& log);
