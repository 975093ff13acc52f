// The update's work folder, where the package is downloaded and extracted before it is
// deployed as LocalSystem: kept where no local user can plant, replace or change anything.
#pragma once

#include <string>

// The temporary folder Windows keeps for SYSTEM (GetTempPath2W, on systems that have it), else
// the ordinary one (GetTempPathW); with a trailing backslash, or "." when neither answers.
std::wstring SystemTempFolder();

// A function shaped like GetTempPathW: given the buffer's size in characters, it writes the
// folder and returns its length, or returns the size needed, or 0 when it fails.
using TempPathFunction = unsigned long (*)(unsigned long size, wchar_t* buffer);

// SystemTempFolder's choice: the folder `getTempPath2` names (GetTempPath2W; null where the
// system lacks it), else the one `getTempPath` names (GetTempPathW), else ".".
std::wstring TempFolderFrom(TempPathFunction getTempPath2, TempPathFunction getTempPath);

// "<SystemTempFolder>\Orvane.Setup\<base>-<process id>"; not created here.
std::wstring MakeWorkFolder(const std::wstring& base);

// The owner and access list of the work folders: Administrators own them; SYSTEM and
// Administrators only, inherited below, nothing from the parent.
const wchar_t* PrivateFolderAccessList();

// Makes `folder` (whose parent exists) a folder with PrivateFolderAccessList. An existing one
// that is a link (removed as a link, never through it), not a folder, or owned by anyone but a
// trusted owner is removed and made afresh; a trusted one keeps its content and gets the list
// when it lacks it. False, with the reason, when the folder cannot be made so.
bool MakePrivateFolder(const std::wstring& folder, std::wstring* reason);

// MakePrivateFolder for the "Orvane.Setup" folder above the work folder, then for the work
// folder itself.
bool PrepareWorkFolder(const std::wstring& workFolder, std::wstring* reason);
