// The published release's check at the start of both flows, in a build with package keys.
#pragma once

#include <optional>
#include <string>

#include "package/release_statement.h"

class SetupLog;

// In a build with package keys: fetches and verifies the statement of `link` before anything
// else is downloaded (package/release_check.h) and puts it in `statement`. Returns
// exit_code::kSuccess to go on, kReleaseExpired for an expired statement, kPreparationFailed
// for a missing or refused one. A build without keys asks for nothing, logs nothing, leaves
// `statement` empty and goes on.
int CheckReleaseBeforeDownload(const std::wstring& link, SetupLog& log,
                               std::optional<ReleaseStatement>& statement);
