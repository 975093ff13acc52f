#include "driver/folder_access.h"

#include "driver/folder_claim.h"

#include "log/setup_log.h"
#include "util/access_control.h"
#include "util/constants.h"
#include "util/ownership.h"
#include "util/path.h"

void SecureInstallFolder(const std::wstring& installFolder, SetupLog& log) {
  // The update flow takes the folder from the service's configuration. A drive root's access
  // list reaches every file of the volume, so it is never replaced.
  if (ParentPath(installFolder) == installFolder) {
    log.Warn(L"Not changing the access list of " + installFolder + L": it is a drive root.");
    return;
  }
  // Rewriting the list makes Windows rewrite the list of every file below, so it is done only
  // when the folder does not have it yet.
  if (HasSecurity(installFolder, (L"O:BA" + std::wstring(InstallFolderAccessList())).c_str())) {
    return;
  }
  std::wstring reason;
  if (!SecureFolderTree(installFolder, InstallFolderAccessList(), &reason)) {
    log.Warn(L"Cannot protect installation folder " + installFolder + L": " + reason);
  }
}

std::wstring UntrustedFolderName(const std::wstring& installFolder, const std::wstring& timestamp) {
  return UntrustedName(installFolder, timestamp);
}

bool ClaimInstallFolder(const std::wstring& installFolder, SetupLog& log) {
  if (IsLink(installFolder)) {
    log.Warn(L"Installation folder " + installFolder + L" is a link. Removing the link.");
    if (!RemoveTree(installFolder)) {  // the link itself, never its target
      log.Error(L"Cannot remove the link " + installFolder + L".");
      return false;
    }
  }
  return ClaimFolder(installFolder, InstallFolderAccessList(), L"installation folder", log);
}

void SecureAgentConfig(const std::wstring& installFolder, SetupLog& log) {
  const std::wstring configPath = JoinPath(installFolder, kConfigFileName);
  std::wstring reason;
  if (!RestrictToAdministrators(configPath, &reason)) {
    log.Warn(L"Cannot restrict access to " + configPath + L": " + reason);
  }
}
