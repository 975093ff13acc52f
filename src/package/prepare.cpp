#include "package/prepare.h"

#include <stdexcept>
#include <vector>

#include "config/agent_config.h"
#include "log/setup_log.h"
#include "package/deploy.h"
#include "package/disk_space.h"
#include "package/package_signature.h"
#include "package/release_check.h"
#include "package/zip_extract.h"
#include "remote/allowed_hosts.h"
#include "remote/http_client.h"
#include "remote/package_link.h"
#include "util/constants.h"
#include "util/encoding.h"
#include "util/path.h"
#include "util/text.h"
#include "util/tree.h"

namespace {

// Removes everything in `folder` (made when missing) but the folder itself, which the run holds
// open; false when it is a link or something in it cannot be removed.
bool EmptyFolder(const std::wstring& folder) {
  EnsureDirectory(folder);
  std::vector<TreeEntry> entries;
  if (!ListFolder(folder, entries)) return false;
  bool emptied = true;
  for (const TreeEntry& entry : entries) emptied = RemoveTree(entry.path) && emptied;
  return emptied;
}

}  // namespace

bool PreparePackage(const std::wstring& link, const std::wstring& workFolder,
                    const std::wstring& installFolder, std::wstring& payloadRoot, SetupLog& log,
                    const ReleaseStatement* statement) {
  // A build with package keys installs only what a verified statement names.
  const bool signedBuild = !BuiltInPackageKeys().empty();
  if (signedBuild && !statement) {
    log.Error(std::wstring(kReleaseCheckFailed) + kStatementNotChecked);
    return false;
  }

  // A stale tree of an earlier run must never supply the payload; a work folder that cannot
  // be emptied (a link in it that cannot be removed) is not used.
  if (!EmptyFolder(workFolder)) {
    log.Error(L"Cannot empty the work folder: " + workFolder);
    return false;
  }
  const std::wstring downloads = JoinPath(workFolder, L"_downloads");
  const std::wstring extracted = JoinPath(workFolder, L"extracted");
  EnsureDirectory(downloads);
  EnsureDirectory(extracted);
  const std::wstring zipPath = JoinPath(downloads, L"package.zip");
  std::wstring usedUrl;
  std::wstring reason;

  // Without keys there is no statement, no hash and no line about them.
  Sha256Digest digest = {};

  log.Info(L"Downloading package: " + link);
  // The archive stays open, shared for reading only, from its first byte to the end of the
  // extraction, which reads it through that handle: what is extracted is what was hashed.
  // A signed build stops a body as soon as it passes the size the statement names: no host
  // can fill the disk with what would be refused anyway.
  HeldFile archive;
  const std::optional<uint64_t> signedSize =
      signedBuild ? std::optional<uint64_t>(statement->size) : std::nullopt;
  if (!DownloadWithFallback(link, zipPath, log, &usedUrl, signedBuild ? &digest : nullptr,
                            &archive, signedSize)) {
    log.Error(L"Download failed from primary and fallback URLs.");
    return false;
  }
  if (!usedUrl.empty() && !StartsWithNoCase(usedUrl, link)) {
    log.Info(L"Package downloaded from fallback URL: " + usedUrl);
  }
  if (signedBuild) {
    const std::optional<uint64_t> size = HeldFileSize(archive);
    const std::wstring mismatch =
        size ? PackageMismatch(*statement, *size, digest) : L"The package's size cannot be read.";
    if (!mismatch.empty()) {
      log.Error(kReleaseCheckFailed + mismatch);
      return false;
    }
    log.Info(L"Package signature verified.");
  }

  log.Info(L"Extracting package...");
  const bool extractedWhole = ExtractHeldZip(archive, extracted, &reason);
  ReleaseHeldFile(archive);
  if (!extractedWhole) {
    log.Error(L"Extraction failed: " + reason);
    return false;
  }

  const std::optional<std::wstring> root = FindAgentFolder(extracted);
  if (!root) {
    log.Error(L"Package validation failed: OrvaneCloudMonitorAgent.exe was not found in ZIP.");
    return false;
  }
  payloadRoot = *root;
  if (!FindConfigTemplate(payloadRoot)) {
    log.Error(
        L"Package validation failed: appsettings.json or appsettings.template.json was not "
        L"found.");
    return false;
  }
  // Where the payload lands is known only now: a path the deployment could not write is
  // refused while the installation is still untouched.
  if (!CheckDeployPaths(payloadRoot, installFolder, &reason)) {
    log.Error(L"Package validation failed: " + reason);
    return false;
  }
  return true;
}

std::wstring PackageDownloadRoom(const std::wstring& folder, uint64_t bytes) {
  return DiskSpaceProblem(folder, bytes, L"download the package");
}

bool DownloadWithFallback(const std::wstring& url, const std::wstring& destination, SetupLog& log,
                          std::wstring* usedUrl, Sha256Digest* digest, HeldFile* held,
                          std::optional<uint64_t> maxBytes) {
  DownloadLimits limits;
  limits.maxBytes = maxBytes.value_or(UINT64_MAX);
  limits.roomCheck = PackageDownloadRoom;
  std::wstring reason;
  if (!ValidateUrl(url, AllowedHosts(), &reason)) {
    log.Error(L"Download URL rejected: " + reason);
    return false;
  }
  if (DownloadToFile(url, destination, &reason, digest, held, limits)) {
    if (usedUrl) *usedUrl = url;
    return true;
  }

  const std::wstring fallbackUrl = BuildFallbackUrl(url);
  if (fallbackUrl.empty()) {
    log.Error(L"Download failed and no fallback URL can be built: " + reason);
    return false;
  }
  log.Warn(L"Primary download failed or timed out. Trying fallback URL. Reason: " + reason);
  if (!ValidateUrl(fallbackUrl, AllowedHosts(), &reason)) {
    log.Error(L"Fallback download URL rejected: " + reason);
    return false;
  }
  if (DownloadToFile(fallbackUrl, destination, &reason, digest, held, limits)) {
    if (usedUrl) *usedUrl = fallbackUrl;
    return true;
  }
  log.Error(L"Fallback download failed: " + reason);
  return false;
}

std::optional<std::wstring> FindAgentFolder(const std::wstring& extracted) {
  const std::optional<std::wstring> agent = FindFileRecursive(extracted, kAgentExecutableName);
  if (!agent) return std::nullopt;
  return ParentPath(*agent);
}

std::optional<std::wstring> FindFileRecursive(const std::wstring& root,
                                              const std::wstring& fileName) {
  if (IsLink(root) || !IsDirectory(root)) return std::nullopt;
  const std::wstring target = ToLower(fileName);

  // A folder that cannot be read while walking throws, and the entry point turns that into
  // exit code 99. Links are never entered, and a link is no ordinary file.
  std::vector<TreeEntry> entries;
  if (!WalkTree(root, entries)) {
    throw std::runtime_error("Cannot list a folder below " + ToUtf8(root));
  }
  for (const TreeEntry& entry : entries) {
    if (!entry.isFolder && !entry.isLink && ToLower(entry.name) == target) return entry.path;
  }
  return std::nullopt;
}
