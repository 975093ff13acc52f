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

// Moves a folder owned by `ownerSid`, an untrusted owner, aside to UntrustedFolderName with a
// warning naming the owner, so that nothing in it is used and nothing of its owner's is lost.
// False after an error line when it cannot be moved.
bool MoveUntrustedFolderAside(const std::wstring& folder, const std::wstring& ownerSid,
                              SetupLog& log);

// Makes the installation folder the program's own before a first installation uses it. One
// that a local user may have planted (owned by anyone but a trusted owner, see
// util/ownership.h) is moved aside with a warning naming its owner, and a link is removed (the
// link itself); then the folder is made and secured. False after an error line when the
// planted folder or link cannot be moved or removed.
bool ClaimInstallFolder(const std::wstring& installFolder, SetupLog& log);

// Limits appsettings.json in the installation folder to SYSTEM and Administrators.
void SecureAgentConfig(const std::wstring& installFolder, SetupLog& log);
