#include "driver/update_flow.h"

#include "config/agent_config.h"
#include "driver/exit_codes.h"
#include "driver/folder_access.h"
#include "driver/folder_claim.h"
#include "driver/install_folder.h"
#include "driver/release_gate.h"
#include "driver/work_folder.h"
#include "log/setup_log.h"
#include "package/deploy.h"
#include "package/prepare.h"
#include "package/release_check.h"
#include "remote/package_link.h"
#include "service/legacy_cleanup.h"
#include "service/service_control.h"
#include "util/access_control.h"
#include "util/constants.h"
#include "util/file.h"
#include "util/path.h"
#include "util/text.h"

std::wstring ExecutableFromCommandLine(const std::wstring& binary) {
  const std::wstring text = TrimText(binary);
  if (text.empty()) return std::wstring();
  if (text.front() == L'"') {
    const size_t closing = text.find(L'"', 1);
    if (closing != std::wstring::npos) return text.substr(1, closing - 1);
  }
  const size_t exe = ToLower(text).find(L".exe");
  if (exe != std::wstring::npos) return text.substr(0, exe + 4);
  return text;
}

std::wstring ResolveInstallFolder() {
  const std::optional<std::wstring> binary = QueryServiceBinaryPath(kServiceName);
  if (binary) {
    const std::wstring folder = ParentPath(ExecutableFromCommandLine(*binary));
    if (!folder.empty()) return folder;
  }
  return kDefaultInstallFolder;
}

int RunUpdate(SetupLog& log) {
  if (!RemoveLegacyServices(false, log)) {
    log.Error(L"Legacy service cleanup failed. Update stopped.");
    return exit_code::kUpdateLegacyCleanupFailed;
  }

  const std::wstring installFolder = ResolveInstallFolder();
  log.Info(L"Service found. Installation folder: " + installFolder);
  if (IsForbiddenInstallFolder(installFolder)) {
    log.Error(L"Refusing to update into " + installFolder +
              L": it is a drive root or a system folder.");
    return exit_code::kUpdateForbiddenInstallFolder;
  }
  if (!IsDirectory(installFolder) && !IsLink(installFolder)) {
    // Made with the protected list from birth; whether that worked, the check below tells.
    EnsureDirectory(ParentPath(installFolder));
    CreateProtectedFolder(installFolder, InstallFolderAccessList(), nullptr);
  }
  // Before anything is written or stopped: the folder (where a link leads, for a link) must be
  // one that only administrators may change.
  const std::wstring refusal = UpdateFolderRefusal(installFolder);
  if (!refusal.empty()) {
    log.Error(L"Refusing to update into " + installFolder + L": " + refusal);
    return exit_code::kUpdateForbiddenInstallFolder;
  }
  // Work folders of earlier runs go before anything else is done: a failed run's stays for
  // diagnosis only until the next run. The installation's lies in the service's folder.
  RemoveEarlierWorkFolders(ParentPath(MakeWorkFolder(L"update")),
                           IsLink(installFolder) ? L"" : JoinPath(installFolder, L"_update_temp"),
                           log);
  EnsureUpdaterCopy(installFolder, log);

  const std::optional<std::wstring> link = GetRemotePackageLink(log);
  if (!link) return exit_code::kNoPackageLink;
  // A build with package keys checks the published release on every run, the up-to-date check
  // included, before anything else is downloaded; nothing is stopped when it fails.
  std::optional<ReleaseStatement> statement;
  if (const int code = CheckReleaseBeforeDownload(*link, log, statement); code != 0) return code;

  const std::optional<std::wstring> localText =
      ReadTextFile(JoinPath(installFolder, kLocalLinkFileName));
  const std::wstring localLink = localText ? TrimText(*localText) : std::wstring();
  if (!localLink.empty() && ToLower(localLink) == ToLower(*link)) {
    // The recorded link's release is installed: its sequence is recorded too when a killed run
    // left it out (or the publisher signed the same package again with a higher one).
    if (statement && !RecordReleaseSequence(*statement, log)) {
      return exit_code::kUpdateLinkFileFailed;
    }
    log.Info(L"Already up to date. No action required.");
    return exit_code::kSuccess;
  }
  if (statement && !CheckReleaseSequence(*statement, log)) return exit_code::kPreparationFailed;

  const bool rofs = IsRofsPackage(*link);
  if (rofs) {
    log.Info(L"New ROFS package detected. Starting clean-folder update.");
  } else {
    log.Info(L"New package detected. Starting update.");
  }

  const std::wstring workFolder = MakeWorkFolder(L"update");
  std::wstring reason;
  WorkFolderHold hold;
  if (!PrepareWorkFolder(workFolder, &reason) || !HoldWorkFolder(workFolder, hold, &reason)) {
    log.Error(L"Cannot make a safe work folder: " + reason);
    return exit_code::kPreparationFailed;
  }
  std::wstring payloadRoot;
  if (!PreparePackage(*link, workFolder, installFolder, payloadRoot, log,
                      statement ? &*statement : nullptr)) {
    return exit_code::kPreparationFailed;
  }
  // The merge is tried while the service still runs: a broken installed file or template ends
  // the run here, with the installation untouched.
  const std::optional<MergedAgentConfig> firstMerge =
      PrepareAgentConfigMerge(installFolder, payloadRoot, log);
  if (!firstMerge) return exit_code::kUpdateConfigMergeFailed;

  // Everything that does not replace the agent's files is done while the agent still runs, so
  // that its downtime is the stop, the renames, the configuration's second pass and the start.
  // The reset below the folder holds for what the moves bring in: the staged files were made
  // by this program in its private work folder.
  SecureInstallFolder(installFolder, log);
  // A ROFS package is planned after the clean-up, which removes what the plan would check and
  // make.
  TransferPlan plan;
  if (!rofs && !(PlanPackageFiles(payloadRoot, installFolder, true, true, plan, log) &&
                 MakePackageFolders(plan, log))) {
    return exit_code::kUpdateDeployFailed;
  }

  if (!StopServiceAndWait(kServiceName, &reason)) {
    log.Error(L"Cannot stop service: " + reason);
    return exit_code::kUpdateServiceStopFailed;
  }
  // Read again now that the agent has stopped (the package's files are still in the work
  // folder): what the agent wrote while stopping is kept. Its lines were logged by the first
  // pass.
  const std::optional<MergedAgentConfig> mergedConfig =
      PrepareAgentConfigMerge(installFolder, payloadRoot, log, &*firstMerge);
  if (!mergedConfig) return exit_code::kUpdateConfigMergeFailed;
  if (rofs && !(CleanFolderForRofs(installFolder, log) &&
                PlanPackageFiles(payloadRoot, installFolder, true, false, plan, log) &&
                MakePackageFolders(plan, log))) {
    return exit_code::kUpdateDeployFailed;
  }
  if (!MovePackageFiles(plan, log)) return exit_code::kUpdateDeployFailed;
  // The plan holds the work folder's folders open; closed now, so that the work folder can be
  // removed at the end.
  plan = TransferPlan();
  if (!WriteMergedAgentConfig(installFolder, *mergedConfig, log)) {
    return exit_code::kUpdateConfigMergeFailed;
  }
  if (!StartServiceAndWait(kServiceName, &reason)) {
    log.Error(L"Cannot start service: " + reason);
    return exit_code::kUpdateServiceStartFailed;
  }
  // appsettings.json was created with its list (WriteTextFile); setting it again and making
  // sure of Updater.exe (which no deployment replaces) can wait until the agent runs.
  SecureAgentConfig(installFolder, log);
  EnsureUpdaterCopy(installFolder, log);

  // Recorded only once the agent runs: a run that ends before this point leaves the previous
  // link, so the next run deploys the package again and starts the service.
  if (!WriteLocalLinkFile(installFolder, *link)) {
    log.Error(L"Cannot update local pkglink.txt.");
    return exit_code::kUpdateLinkFileFailed;
  }
  // After the link, so the recorded sequence is never ahead of pkglink.txt.
  if (statement && !RecordReleaseSequence(*statement, log)) {
    return exit_code::kUpdateLinkFileFailed;
  }

  ReleaseWorkFolder(hold);
  RemoveTree(workFolder);
  log.Info(L"Update finished successfully.");
  return exit_code::kSuccess;
}
