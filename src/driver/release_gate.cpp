/*
 * Turns the published-release check into an exit code, letting a build without package keys
 * through unchecked.
 */
#include "driver/release_gate.h"

#include "driver/exit_codes.h"
#include "package/package_signature.h"
#include "package/release_check.h"

int CheckReleaseBeforeDownload(const std::wstring& link, SetupLog& log,
                               std::optional<ReleaseStatement>& statement) {
  // Cleared first, so a keyless build or a refused check never leaves an earlier statement behind.
  statement.reset();
  const std::vector<PackagePublicKey>& keys = BuiltInPackageKeys();
  if (keys.empty()) return exit_code::kSuccess;
  ReleaseStatement checked;
  switch (CheckPublishedRelease(link, keys, log, checked)) {
    case ReleaseCheck::Accepted:
      statement = checked;
      return exit_code::kSuccess;
    case ReleaseCheck::Expired:
      return exit_code::kReleaseExpired;
    case ReleaseCheck::Refused:
      break;
  }
  return exit_code::kPreparationFailed;
}
