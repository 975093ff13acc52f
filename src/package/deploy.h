// Deployment of a payload folder into the installation folder.
#pragma once

#include <string>
#include <vector>

class SetupLog;

// Puts the payload over the installation folder by moving its files (MoveTree): the payload
// is used up, and what stays in it are the skipped files. Setup executables are never
// deployed; `keepLocalFiles` also keeps appsettings.json and pkglink.txt, `keepDataFolders` the
// data folders (logs, data, _update_temp, _downloads).
bool CopyPackageFiles(const std::wstring& payloadRoot, const std::wstring& installFolder,
                      bool keepLocalFiles, bool keepDataFolders, SetupLog& log);

// Copies the tree below source over target, skipping the named files and folders at any depth.
// Links are never followed: one in the source is not copied; one in the target where the copy
// would write (target itself included) ends the copy with false, nothing written through it,
// and its path in `linkInTarget` (may be null).
bool CopyTree(const std::wstring& source, const std::wstring& target,
              const std::vector<std::wstring>& skipFiles,
              const std::vector<std::wstring>& skipFolders, std::wstring* linkInTarget = nullptr);

// CopyTree, but each file is moved into place with MoveFileOverwrite: renamed within a volume,
// copied atomically where a rename is refused. A moved file is gone from source.
bool MoveTree(const std::wstring& source, const std::wstring& target,
              const std::vector<std::wstring>& skipFiles,
              const std::vector<std::wstring>& skipFolders, std::wstring* linkInTarget = nullptr);

// True when some entry equals name, ASCII case folded.
bool ContainsNoCase(const std::vector<std::wstring>& list, const std::wstring& name);

// Makes sure "Updater.exe" (a copy of the running executable) is in the installation folder;
// an existing one is never replaced.
bool EnsureUpdaterCopy(const std::wstring& installFolder, SetupLog& log);

// Writes "Updater.exe" afresh from the running executable, atomically, over any file of that
// name (one already in the folder may have been planted; the scheduled update runs it as
// LocalSystem). The running executable itself is left alone. When the copy fails, a file left
// in its place is removed, with a warning.
bool WriteUpdaterCopy(const std::wstring& installFolder, SetupLog& log);

// Empties the installation folder except appsettings.json and Updater.exe (ROFS packages). A
// link in it is removed itself, never its target; one that cannot be removed, or the folder
// being a link, fails the clean-up.
bool CleanFolderForRofs(const std::wstring& installFolder, SetupLog& log);
