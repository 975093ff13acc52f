#include "driver/install_flow.h"

#include "config/agent_config.h"
#include "driver/exit_codes.h"
#include "driver/folder_access.h"
#include "driver/release_gate.h"
#include "driver/work_folder.h"
#include "log/console.h"
#include "log/setup_log.h"
#include "package/deploy.h"
#include "package/prepare.h"
#include "package/release_check.h"
#include "remote/package_link.h"
#include "service/legacy_cleanup.h"
#include "service/service_control.h"
#include "util/constants.h"
#include "util/file.h"
#include "util/path.h"
#include "util/text.h"

std::wstring PromptValue(const std::wstring& label) {
  WriteConsoleText(label + L": ");
  return TrimText(ReadConsoleLine().value_or(L""));
}

int RunInstallation(SetupLog& log) {
  log.Info(L"Service not found. Starting first-time installation.");

  // What earlier runs left in SYSTEM's temporary folder goes first; the installation's own
  // work folder once the installation folder is known to be safe.
  RemoveEarlierWorkFolders(ParentPath(MakeWorkFolder(L"update")), L"", log);

  if (!RemoveLegacyServices(true, log)) {
    log.Error(L"Legacy cleanup failed. Installation stopped to avoid mixed old/new services.");
    return exit_code::kInstallLegacyCleanupFailed;
  }

  const std::wstring key = PromptValue(L"Enter Key");
  const std::wstring secret = PromptValue(L"Enter Secret");
  if (key.empty() || secret.empty()) {
    log.Error(L"Key and Secret are required.");
    return exit_code::kInstallMissingCredentials;
  }

  const std::optional<std::wstring> link = GetRemotePackageLink(log);
  if (!link) return exit_code::kNoPackageLink;
  // A build with package keys: the release is checked before anything else is downloaded or
  // any folder made, and never older than one installed before.
  std::optional<ReleaseStatement> statement;
  if (const int code = CheckReleaseBeforeDownload(*link, log, statement); code != 0) return code;
  if (statement && !CheckReleaseSequence(*statement, log)) return exit_code::kPreparationFailed;

  const std::wstring installFolder = kDefaultInstallFolder;
  if (!ClaimInstallFolder(installFolder, log)) return exit_code::kInstallFolderUnsafe;
  const std::wstring workFolder = JoinPath(installFolder, L"_update_temp");
  RemoveEarlierWorkFolders(L"", workFolder, log);
  EnsureDirectory(workFolder);
  WorkFolderHold hold;
  std::wstring reason;
  if (!HoldWorkFolder(workFolder, hold, &reason)) {
    log.Error(L"Cannot make a safe work folder: " + reason);
    return exit_code::kPreparationFailed;
  }
  std::wstring payloadRoot;

  if (!PreparePackage(*link, workFolder, installFolder, payloadRoot, log,
                      statement ? &*statement : nullptr)) {
    return exit_code::kPreparationFailed;
  }
  // Read before deployment moves the payload away: the configuration starts from what the
  // package brings, never from a file that was already in the folder.
  const PackageConfig packageConfig = ReadPackageConfig(payloadRoot);
  if (!CopyPackageFiles(payloadRoot, installFolder, false, false, log)) {
    return exit_code::kInstallCopyFailed;
  }
  SecureInstallFolder(installFolder, log);
  WriteUpdaterCopy(installFolder, log);

  if (!CreateAgentConfig(installFolder, packageConfig, key, secret, log)) {
    return exit_code::kInstallConfigFailed;
  }
  SecureAgentConfig(installFolder, log);

  const std::wstring agentPath = JoinPath(installFolder, kAgentExecutableName);
  if (!IsRegularFile(agentPath)) {
    log.Error(L"Agent executable does not exist after install: " + agentPath);
    return exit_code::kInstallAgentMissing;
  }

  if (!InstallService(kServiceName, kServiceDisplayName, agentPath, &reason)) {
    log.Error(L"Service installation failed: " + reason);
    return exit_code::kInstallServiceCreateFailed;
  }
  if (!SetDelayedAutoStart(kServiceName, &reason)) {
    log.Warn(L"Could not set delayed auto start: " + reason);
  }
  if (!StartServiceAndWait(kServiceName, &reason)) {
    log.Error(L"Service start failed: " + reason);
    return exit_code::kInstallServiceStartFailed;
  }
  // Recorded only once the agent runs: a run that ends before this point leaves the package
  // unrecorded, so the next run deploys it again and starts the service.
  if (!WriteLocalLinkFile(installFolder, *link)) {
    log.Error(L"Cannot write local pkglink.txt.");
    return exit_code::kInstallLinkFileFailed;
  }
  // After the link, so the recorded sequence is never ahead of pkglink.txt.
  if (statement && !RecordReleaseSequence(*statement, log)) {
    return exit_code::kInstallLinkFileFailed;
  }

  ReleaseWorkFolder(hold);
  RemoveTree(workFolder);
  log.Info(L"Installation finished successfully.");
  return exit_code::kSuccess;
}
