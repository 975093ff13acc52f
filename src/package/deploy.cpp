#include "package/deploy.h"

#include <filesystem>
#include <map>
#include <system_error>

#include "log/setup_log.h"
#include "util/constants.h"
#include "util/file.h"
#include "util/file_move.h"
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

bool ContainsNoCase(const std::vector<std::wstring>& list, const std::wstring& name) {
  const std::wstring wanted = ToLower(name);
  for (const std::wstring& entry : list) {
    if (ToLower(entry) == wanted) return true;
  }
  return false;
}

bool CopyPackageFiles(const std::wstring& payloadRoot, const std::wstring& installFolder,
                      bool keepLocalFiles, bool keepDataFolders, SetupLog& log) {
  TransferPlan plan;
  return PlanPackageFiles(payloadRoot, installFolder, keepLocalFiles, keepDataFolders, plan, log) &&
         MakePackageFolders(plan, log) && MovePackageFiles(plan, log);
}

bool PlanPackageFiles(const std::wstring& payloadRoot, const std::wstring& installFolder,
                      bool keepLocalFiles, bool keepDataFolders, TransferPlan& plan,
                      SetupLog& log) {
  std::vector<std::wstring> skipFiles = kSetupExecutableNames;
  if (keepLocalFiles) {
    skipFiles.insert(skipFiles.end(), kPreservedFileNames.begin(), kPreservedFileNames.end());
  }
  const std::vector<std::wstring> noDirectorySkips;
  std::wstring link;
  if (!PlanTransfer(payloadRoot, installFolder, skipFiles,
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
  const std::wstring folder = fs::path(installFolder).lexically_normal().wstring();
  for (const TreeEntry& entry : entries) {
    if (entry.isLink) continue;  // never deployed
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
      return false;
    }
  }
  return true;
}

bool MakePackageFolders(const TransferPlan& plan, SetupLog& log) {
  if (MakePlannedFolders(plan)) return true;
  log.Error(kDeployFailed);
  return false;
}

bool MovePackageFiles(const TransferPlan& plan, SetupLog& log) {
  if (MovePlannedFiles(plan)) return true;
  log.Error(kDeployFailed);
  return false;
}

bool PlanTransfer(const std::wstring& source, const std::wstring& target,
                  const std::vector<std::wstring>& skipFiles,
                  const std::vector<std::wstring>& skipFolders, TransferPlan& plan,
                  std::wstring* linkInTarget) {
  plan = TransferPlan{target, {}, {}};
  if (IsLink(source) || !IsDirectory(source)) return false;
  const auto refuse = [&](const std::wstring& link) {
    if (linkInTarget) *linkInTarget = link;
    return false;
  };
  if (IsLink(target)) return refuse(target);

  // What each folder of the target that the transfer reaches holds, listed once (cheaper than
  // asking for each place by its path): lower-cased relative folder -> lower-cased name ->
  // whether it is a link. A folder the target does not have is not listed: nothing is in it.
  std::map<std::wstring, std::map<std::wstring, bool>> listed;
  const auto listTarget = [&](const std::wstring& relative) {
    std::vector<TreeEntry> entries;
    if (!ListFolder(JoinPath(target, relative), entries)) return false;
    std::map<std::wstring, bool>& names = listed[ToLower(relative)];
    for (const TreeEntry& entry : entries) names[ToLower(entry.name)] = entry.isLink;
    return true;
  };
  if (IsDirectory(target) && !listTarget(L"")) return false;

  std::vector<TreeEntry> entries;
  if (!WalkTree(source, entries)) return false;  // a folder that cannot be read: an error
  for (const TreeEntry& entry : entries) {
    if (entry.isLink) continue;  // never followed, never copied
    // A skipped folder is still walked; everything below it carries its name in the path.
    bool skipped = false;
    for (const fs::path& component : fs::path(entry.relative)) {
      if (ContainsNoCase(skipFolders, component.wstring())) skipped = true;
    }
    if (skipped) continue;
    if (!entry.isFolder && ContainsNoCase(skipFiles, entry.name)) continue;

    // Folders come before their entries, so each folder on the way was checked (and listed,
    // when the target has it) before: only the entry's own place can still hold a link.
    const std::wstring targetPath = JoinPath(target, entry.relative);
    const std::wstring parent = entry.relative.substr(
        0, entry.relative.size() > entry.name.size() ? entry.relative.size() - entry.name.size() - 1
                                                     : 0);
    const auto folder = listed.find(ToLower(parent));
    if (folder != listed.end()) {
      const auto found = folder->second.find(ToLower(entry.name));
      if (found != folder->second.end()) {
        if (found->second) return refuse(targetPath);
        if (entry.isFolder && IsDirectory(targetPath) && !listTarget(entry.relative)) return false;
      }
    }
    if (entry.isFolder) {
      plan.folders.push_back(targetPath);
    } else {
      plan.files.push_back({entry.path, targetPath});
    }
  }
  return true;
}

bool MakePlannedFolders(const TransferPlan& plan) {
  if (IsLink(plan.target)) return false;
  EnsureDirectory(plan.target);
  for (const std::wstring& folder : plan.folders) {
    if (!EnsureFolderBelow(plan.target, folder)) return false;
  }
  return true;
}

bool MovePlannedFiles(const TransferPlan& plan) {
  for (const TransferPlan::File& file : plan.files) {
    if (!MoveFileOverwrite(file.source, file.target)) return false;
  }
  return true;
}

bool CopyTree(const std::wstring& source, const std::wstring& target,
              const std::vector<std::wstring>& skipFiles,
              const std::vector<std::wstring>& skipFolders, std::wstring* linkInTarget) {
  TransferPlan plan;
  if (!PlanTransfer(source, target, skipFiles, skipFolders, plan, linkInTarget) ||
      !MakePlannedFolders(plan)) {
    return false;
  }
  for (const TransferPlan::File& file : plan.files) {
    if (!CopyFileOverwrite(file.source, file.target)) return false;
  }
  return true;
}

bool MoveTree(const std::wstring& source, const std::wstring& target,
              const std::vector<std::wstring>& skipFiles,
              const std::vector<std::wstring>& skipFolders, std::wstring* linkInTarget) {
  TransferPlan plan;
  return PlanTransfer(source, target, skipFiles, skipFolders, plan, linkInTarget) &&
         MakePlannedFolders(plan) && MovePlannedFiles(plan);
}

bool EnsureUpdaterCopy(const std::wstring& installFolder, SetupLog& log) {
  const std::wstring updaterPath = JoinPath(installFolder, kUpdaterExecutableName);
  if (IsRegularFile(updaterPath)) return true;
  const std::wstring self = CurrentExecutablePath();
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
  if (!fs::exists(installFolder, ec) || ec) return true;

  std::vector<TreeEntry> entries;
  if (!ListFolder(installFolder, entries)) {
    log.Error(L"Cannot enumerate installation folder for ROFS cleanup.");
    return false;
  }
  for (const TreeEntry& entry : entries) {
    if (ContainsNoCase(kRofsKeptNames, entry.name)) continue;
    // A link is removed itself, never its target; where it cannot be, the clean-up fails.
    if (!RemoveTree(entry.path)) {
      log.Error(L"ROFS cleanup failed for: " + entry.path);
      return false;
    }
  }
  return true;
}
