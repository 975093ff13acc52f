/*
 * Deploys a payload folder into an installation folder and keeps the installation's Updater.exe in
 * place. A deployment runs three steps that share one TransferPlan. First, planning walks the
 * payload, applies the skip lists and checks every place it will write for a link, without writing
 * anything. Then the planned folders are made, and last the files are moved. CopyTree and MoveTree
 * run the same three steps and hand back the path of any link found. CheckDeployPaths measures
 * path lengths before any of this, the updater helpers copy the running executable, and
 * CleanFolderForRofs empties the folder except the names in kRofsKeptNames.
 */
#include "package/deploy.h"

#include <filesystem>
#include <system_error>

#include "log/setup_log.h"
#include "util/constants.h"
#include "util/file.h"
#include "util/path.h"
#include "util/text.h"
#include "util/tree.h"

namespace fs = std::filesystem;

namespace {

// Never copied: the running setup executable may be one of them.
const std::vector<std::wstring> kSetupExecutableNames = {kSetupExecutableName,
                                                         kUpdaterExecutableName};
// Kept on update: the installation's own configuration and link file.
const std::vector<std::wstring> kPreservedFileNames = {kConfigFileName, kLocalLinkFileName};
// Kept on an ordinary update: the agent's data and the setup's work folders.
const std::vector<std::wstring> kPreservedFolderNames = {L"logs", L"data", L"_update_temp",
                                                         L"_downloads"};
// Survive the ROFS cleanup.
const std::vector<std::wstring> kRofsKeptNames = {kConfigFileName, kUpdaterExecutableName};
// The line of a deployment that failed.
const wchar_t kDeployFailed[] = L"Failed to copy package files to installation folder.";

}  // namespace

// Both sides are folded with ToLower and compared as whole strings, so "dat" does not match
// "data"; an empty list gives false.
bool ContainsNoCase(const std::vector<std::wstring>& list, const std::wstring& name) {
  const std::wstring wanted = ToLower(name);
  for (const std::wstring& entry : list) {
    if (ToLower(entry) == wanted) return true;
  }
  return false;
}

// The && chain stops at the first failing step: folders are made only after a plan succeeds, and
// nothing is moved once a folder fails. Each step logs its own failure line, so nothing is logged
// here.
bool CopyPackageFiles(const std::wstring& payloadRoot, const std::wstring& installFolder,
                      bool keepLocalFiles, bool keepDataFolders, SetupLog& log) {
  TransferPlan plan;
  return PlanPackageFiles(payloadRoot, installFolder, keepLocalFiles, keepDataFolders, plan, log) &&
         MakePackageFolders(plan, log) && MovePackageFiles(plan, log);
}

bool PlanPackageFiles(const std::wstring& payloadRoot, const std::wstring& installFolder,
                      bool keepLocalFiles, bool keepDataFolders, TransferPlan& plan,
                      SetupLog& log) {
  // The setup executables are skipped on every call, and keepLocalFiles adds the configuration and
  // link file. File names match in any folder, so tools\UPDATER.EXE stays in the payload too.
  std::vector<std::wstring> skipFiles = kSetupExecutableNames;
  if (keepLocalFiles) {
    skipFiles.insert(skipFiles.end(), kPreservedFileNames.begin(), kPreservedFileNames.end());
  }
  const std::vector<std::wstring> noDirectorySkips;
  std::wstring link;
  // With keepDataFolders false, an empty folder list goes in and logs or data are deployed like
  // any other folder. `link` is set only when a link stopped the plan, giving two error lines
  // instead of one.
  if (!PlanTransfer(payloadRoot, installFolder, TreeTransfer::kMove, skipFiles,
                    keepDataFolders ? kPreservedFolderNames : noDirectorySkips, plan, &link)) {
    if (!link.empty()) log.Error(L"Not writing through a link: " + link);
    log.Error(kDeployFailed);
    return false;
  }
  return true;
}

bool CheckDeployPaths(const std::wstring& payloadRoot, const std::wstring& installFolder,
                      std::wstring* reason) {
  std::vector<TreeEntry> entries;
  if (!WalkTree(payloadRoot, entries)) {
    if (reason) *reason = L"Cannot list the package's files below " + payloadRoot + L".";
    return false;
  }
  // Normalised lexically so that "." and ".." segments do not count toward the measured length.
  const std::wstring folder = fs::path(installFolder).lexically_normal().wstring();
  for (const TreeEntry& entry : entries) {
    if (entry.isLink) continue;  // never deployed
    // Example: a 129-unit folder joined with the 104-unit entry "sub\" plus 100 letters gives 234.
    // That is above 259 − 26 = 233, so it is refused.
    const size_t length = JoinPath(folder, entry.relative).size();
    const size_t limit =
        entry.isFolder ? kMaxFolderPathUnits : kMaxFilePathUnits - kMaxTemporarySuffixUnits;
    if (length > limit) {
      if (reason) {
        *reason = L"\"" + entry.relative + L"\" would need a " +
                  (entry.isFolder ? L"folder" : L"file") + L" path of " +
                  std::to_wstring(entry.isFolder ? length : length + kMaxTemporarySuffixUnits) +
                  L" characters in " + folder + L", more than the " +
                  std::to_wstring(entry.isFolder ? kMaxFolderPathUnits : kMaxFilePathUnits) +
                  L" this program can use.";
      }
      // Stops at the first entry over its limit, in the order WalkTree listed them.
      return false;
    }
  }
  return true;
}

bool MakePackageFolders(TransferPlan& plan, SetupLog& log) {
  if (MakePlannedFolders(plan)) return true;
  log.Error(kDeployFailed);
  return false;
}

bool MovePackageFiles(const TransferPlan& plan, SetupLog& log) {
  if (MovePlannedFiles(plan)) return true;
  log.Error(kDeployFailed);
  return false;
}

bool PlanTransfer(const std::wstring& source, const std::wstring& target, TreeTransfer transfer,
                  const std::vector<std::wstring>& skipFiles,
                  const std::vector<std::wstring>& skipFolders, TransferPlan& plan,
                  std::wstring* linkInTarget) {
  // A skipped folder is still walked; everything below it carries its name in the path. A
  // skipped file name is skipped in every folder.
  const auto skip = [&](const TreeEntry& entry) {
    // Each component of the relative path is checked. A skipped folder therefore matches at any
    // depth (sub\_update_temp), everything below it is skipped, and so is a file whose own name
    // equals a skipped folder name (sub\data).
    for (const fs::path& component : fs::path(entry.relative)) {
      if (ContainsNoCase(skipFolders, component.wstring())) return true;
    }
    // File-name skips apply to files only; a folder carrying one of those names is not skipped by
    // this rule.
    return !entry.isFolder && ContainsNoCase(skipFiles, entry.name);
  };
  return PlanTreeTransfer(source, target, transfer, skip, plan, linkInTarget);
}

// No link path is reported from here.
bool MakePlannedFolders(TransferPlan& plan) { return MakePlannedTreeFolders(plan, nullptr); }

bool MovePlannedFiles(const TransferPlan& plan) {
  return PlacePlannedFiles(plan, TreeTransfer::kMove, nullptr);
}

bool CopyTree(const std::wstring& source, const std::wstring& target,
              const std::vector<std::wstring>& skipFiles,
              const std::vector<std::wstring>& skipFolders, std::wstring* linkInTarget) {
  TransferPlan plan;
  return PlanTransfer(source, target, TreeTransfer::kCopy, skipFiles, skipFolders, plan,
                      linkInTarget) &&
         MakePlannedTreeFolders(plan, linkInTarget) &&
         PlacePlannedFiles(plan, TreeTransfer::kCopy, linkInTarget);
}

bool MoveTree(const std::wstring& source, const std::wstring& target,
              const std::vector<std::wstring>& skipFiles,
              const std::vector<std::wstring>& skipFolders, std::wstring* linkInTarget) {
  TransferPlan plan;
  return PlanTransfer(source, target, TreeTransfer::kMove, skipFiles, skipFolders, plan,
                      linkInTarget) &&
         MakePlannedTreeFolders(plan, linkInTarget) &&
         PlacePlannedFiles(plan, TreeTransfer::kMove, linkInTarget);
}

// An existing regular file is kept untouched. A failed copy only warns, and false is left for the
// caller to weigh.
bool EnsureUpdaterCopy(const std::wstring& installFolder, SetupLog& log) {
  const std::wstring updaterPath = JoinPath(installFolder, kUpdaterExecutableName);
  if (IsRegularFile(updaterPath)) return true;
  const std::wstring self = CurrentExecutablePath();
  // Lowercased paths are compared so the executable is never copied onto itself when it already
  // runs as the installation's Updater.exe.
  if (ToLower(updaterPath) == ToLower(self)) return true;
  if (CopyFileOverwrite(self, updaterPath)) {
    log.Info(L"Updater.exe was not found. Current setup executable was copied as Updater.exe.");
    return true;
  }
  log.Warn(L"Could not create Updater.exe in installation folder. Continuing.");
  return false;
}

bool WriteUpdaterCopy(const std::wstring& installFolder, SetupLog& log) {
  const std::wstring updaterPath = JoinPath(installFolder, kUpdaterExecutableName);
  const std::wstring self = CurrentExecutablePath();
  if (ToLower(updaterPath) == ToLower(self)) return true;
  // Only chooses which log line follows a successful copy.
  const bool existed = IsRegularFile(updaterPath);
  if (CopyFileOverwrite(self, updaterPath)) {
    log.Info(existed ? L"Updater.exe was replaced by the current setup executable."
                     : L"Updater.exe was not found. Current setup executable was copied as "
                       L"Updater.exe.");
    return true;
  }
  // Whatever stands there was not written by this run: it is not left to be run as SYSTEM.
  RemoveTree(updaterPath);
  log.Warn(L"Could not create Updater.exe in installation folder. Continuing.");
  return false;
}

bool CleanFolderForRofs(const std::wstring& installFolder, SetupLog& log) {
  log.Warn(
      L"ROFS package detected. Cleaning installation folder before replacement; only "
      L"appsettings.json and Updater.exe are preserved.");
  // A link in place of the folder is never emptied: that would empty its target.
  if (IsLink(installFolder)) {
    log.Error(L"ROFS cleanup failed for: " + installFolder);
    return false;
  }
  std::error_code ec;
  // A folder that does not exist holds nothing to clean, so the clean-up succeeds without listing
  // it.
  if (!fs::exists(installFolder, ec) || ec) return true;

  // Each entry is deleted through a handle opened relative to the folder's: a link is removed
  // itself, never its target; where it cannot be, or an entry was swapped after the listing,
  // the clean-up fails.
  std::wstring failed;
  if (!RemoveFolderEntries(installFolder, kRofsKeptNames, &failed)) {
    // An empty `failed` means the folder could not be listed. Otherwise it names the entry that
    // could not be removed.
    if (failed.empty()) {
      log.Error(L"Cannot enumerate installation folder for ROFS cleanup.");
    } else {
      log.Error(L"ROFS cleanup failed for: " + failed);
    }
    return false;
  }
  return true;
}
