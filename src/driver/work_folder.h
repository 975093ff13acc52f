// The update's work folder, where the package is downloaded and extracted before it is
// deployed as LocalSystem: kept where no local user can plant, replace or change anything.
#pragma once

#include <string>

class SetupLog;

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

// A work folder that a run holds open while it uses it: while the handle is open, no other run
// takes the folder for a leftover. Closed by ReleaseWorkFolder, or when the process ends.
struct WorkFolderHold {
  void* handle = nullptr;

  WorkFolderHold() = default;
  WorkFolderHold(const WorkFolderHold&) = delete;
  WorkFolderHold& operator=(const WorkFolderHold&) = delete;
  ~WorkFolderHold();
};

// Opens `folder` (a folder, not a link) and keeps it open, sharing it for reading and writing
// but not for deletion. False, with the reason, when it cannot.
bool HoldWorkFolder(const std::wstring& folder, WorkFolderHold& hold, std::wstring* reason);

// Closes the hold (nothing when there is none).
void ReleaseWorkFolder(WorkFolderHold& hold);

// Whether a run holds a work folder.
enum class WorkFolderUse { kFree, kHeld, kGone };

// The use of `folder`, as the platform tells when it is opened for deletion: a sharing
// violation is a run that holds it; any other refusal counts as held too (it is left alone).
WorkFolderUse PlatformWorkFolderUse(const std::wstring& folder);

// The lookup RemoveEarlierWorkFolders uses: PlatformWorkFolderUse; tests replace it.
using WorkFolderUseLookup = WorkFolderUse (*)(const std::wstring& folder);
extern WorkFolderUseLookup gWorkFolderUseLookup;

// True for the names of update work folders: "update-" and a process id (decimal digits).
bool IsUpdateWorkFolderName(const std::wstring& name);

// Removes the work folders that earlier runs left behind and no running run holds: every
// update work folder in `updateParent` (the "Orvane.Setup" folder; not listed when it is a
// link) and `installWork` (the installation's; "" for none). Each removal is logged; one that
// fails is a WARN and the run goes on. The folders of runs that still run are left.
void RemoveEarlierWorkFolders(const std::wstring& updateParent, const std::wstring& installWork,
                              SetupLog& log);
