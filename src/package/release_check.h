// The checks a build with package keys makes on the published release, in both flows: the
// statement of the published link is fetched and verified before anything else is downloaded
// (every run, the up-to-date check included), the downloaded archive must be the one it
// names, and a release older than the one installed is never installed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/package_signature.h"
#include "package/release_sequence.h"
#include "package/release_statement.h"
#include "remote/sha256.h"

class SetupLog;

// The start of every refusal line.
inline constexpr wchar_t kReleaseCheckFailed[] = L"Package signature check failed: ";

// Reasons after kReleaseCheckFailed (others are built by the checks below).
inline constexpr wchar_t kStatementMissing[] =
    L"No release statement could be downloaded from the update hosts.";
inline constexpr wchar_t kStatementMalformed[] =
    L"The release statement is not in the expected form.";
inline constexpr wchar_t kStatementNotChecked[] = L"No release statement was checked.";

// The current time in seconds since 1970-01-01T00:00:00Z; the system's clock, replaced in tests.
using UtcClock = int64_t (*)();

// The system's clock in UTC.
int64_t SystemUtcSeconds();

// Outcome of the check of the published release.
enum class ReleaseCheck { Accepted, Refused, Expired };

// The statement in `bytes` when it is well formed, signed by one of `keys` and names the
// package file of `link` (its last segment, letter case ignored); else absent with the reason.
std::optional<ReleaseStatement> CheckStatement(const std::vector<uint8_t>& bytes,
                                               const std::wstring& link,
                                               const std::vector<PackagePublicKey>& keys,
                                               std::wstring* reason);

// True when the statement has an expiry and `now` (seconds since 1970, UTC) is at or past it.
bool HasExpired(const ReleaseStatement& statement, int64_t now);

// The line logged when the statement has expired.
std::wstring ExpiredLine(const ReleaseStatement& statement);

// "" when the archive of `size` bytes with `digest` is the one the statement names, else the
// reason naming what differs.
std::wstring PackageMismatch(const ReleaseStatement& statement, uint64_t size,
                             const Sha256Digest& digest);

// "" when a release of `sequence` may be installed over `stored`: nothing recorded yet, or a
// sequence not higher than it; else the reason (both numbers, or why the store is unusable).
std::wstring RollbackProblem(uint64_t sequence, const StoredSequence& stored);

// Fetches the statement of `link` (from its host, else the fallback host), checks it with
// CheckStatement and its expiry with `clock`, and logs the outcome: "Release statement
// verified: ..." when accepted, kReleaseCheckFailed and the reason when refused, ExpiredLine
// when expired. `statement` receives it when accepted.
ReleaseCheck CheckPublishedRelease(const std::wstring& link,
                                   const std::vector<PackagePublicKey>& keys, SetupLog& log,
                                   ReleaseStatement& statement, UtcClock clock = SystemUtcSeconds);

// Refuses (logging kReleaseCheckFailed and the reason) a statement whose sequence is lower than
// the highest installed one; true when it may be installed.
bool CheckReleaseSequence(const ReleaseStatement& statement, SetupLog& log,
                          const std::wstring& keyPath = kReleaseKeyPath);

// Records the statement's sequence as installed when it is higher than the stored one; called
// after the package's link was recorded, so the store is never ahead of pkglink.txt. False,
// after an error line, when it cannot be written.
bool RecordReleaseSequence(const ReleaseStatement& statement, SetupLog& log,
                           const std::wstring& keyPath = kReleaseKeyPath);
