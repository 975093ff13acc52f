// Deployment of a payload folder into the installation folder.
#pragma once

#include <string>
#include <vector>

#include "util/tree.h"

class SetupLog;

// Puts the payload over the installation folder by moving its files: PlanPackageFiles, then
// MakePackageFolders and MovePackageFiles. The payload is used up; what stays in it are the
// skipped files. Setup executables are never deployed; `keepLocalFiles` also keeps
// appsettings.json and pkglink.txt, `keepDataFolders` the data folders (logs, data,
// _update_temp, _downloads).
bool CopyPackageFiles(const std::wstring& payloadRoot, const std::wstring& installFolder,
                      bool keepLocalFiles, bool keepDataFolders, SetupLog& log);

// True when every file and folder below the payload root fits below the installation folder
// with a path this program can use: a file's with room for the temporary name of an atomic
// copy (kMaxFilePathUnits less kMaxTemporarySuffixUnits), a folder's within
// kMaxFolderPathUnits. Otherwise false with `reason` naming the first that does not (or the
// payload root that cannot be listed).
bool CheckDeployPaths(const std::wstring& payloadRoot, const std::wstring& installFolder,
                      std::wstring* reason);

// The first step of CopyPackageFiles, which writes nothing: the payload walked, the skip rules
// applied and every place the deployment will write checked for a link. A link ends it with
// "Not writing through a link: " and the failure line.
bool PlanPackageFiles(const std::wstring& payloadRoot, const std::wstring& installFolder,
                      bool keepLocalFiles, bool keepDataFolders, TransferPlan& plan, SetupLog& log);

// Makes the plan's folders in the installation folder (MakePlannedFolders); logs a failure.
bool MakePackageFolders(TransferPlan& plan, SetupLog& log);

// Moves the plan's files into their folders, made before (MovePlannedFiles); logs a failure.
bool MovePackageFiles(const TransferPlan& plan, SetupLog& log);

// Works out how the tree below source goes over target (moved or copied: a move takes new
// folders whole), skipping the named files and folders at any depth; writes nothing. Links are
// never followed: one in the source is left out; one in the target where the transfer would write
// (target itself included) ends the plan with false and its path in `linkInTarget` (may be null).
bool PlanTransfer(const std::wstring& source, const std::wstring& target, TreeTransfer transfer,
                  const std::vector<std::wstring>& skipFiles,
                  const std::vector<std::wstring>& skipFolders, TransferPlan& plan,
                  std::wstring* linkInTarget = nullptr);

// Makes the target and the plan's folders below it, never through a link, and keeps them open
// in the plan (MakePlannedTreeFolders).
bool MakePlannedFolders(TransferPlan& plan);

// Moves each planned file into place through the plan's handles (PlacePlannedFiles): one
// relative open and one rename per file within a volume, a copy as atomic where the rename is
// refused. The folders were made before. A moved file is gone from its source.
bool MovePlannedFiles(const TransferPlan& plan);

// Copies the tree below source over target: PlanTransfer, MakePlannedFolders, then each file
// copied atomically through the plan's handles. Nothing is written when a link is found while
// planning.
bool CopyTree(const std::wstring& source, const std::wstring& target,
              const std::vector<std::wstring>& skipFiles,
              const std::vector<std::wstring>& skipFolders, std::wstring* linkInTarget = nullptr);

// CopyTree, but the files are moved (MovePlannedFiles).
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
