/*
 * Checks a downloaded release statement and the package it names. CheckStatement parses the
 * statement, verifies its signature over the signed text against the given keys and requires its
 * package name to match the link's file name. CheckPublishedRelease downloads the statement, runs
 * that check, rejects an expired statement and logs the accepted fields. PackageMismatch compares
 * an archive's size and SHA-256 with the statement, and the sequence helpers refuse a sequence
 * below the stored one and record a new one.
 */
#include "package/release_check.h"

#include "log/setup_log.h"
#include "remote/package_link.h"
#include "remote/statement_download.h"
#include "util/text.h"

namespace {

// ASCII text (a statement's fields) as wide text.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Lowercase hex, used to print both sides of a SHA-256 mismatch.
std::wstring Hex(const Sha256Digest& digest) {
  return Widen(LowerHex(digest.data(), digest.size()));
}

}  // namespace

std::optional<ReleaseStatement> CheckStatement(const std::vector<uint8_t>& bytes,
                                               const std::wstring& link,
                                               const std::vector<PackagePublicKey>& keys,
                                               std::wstring* reason) {
  const std::optional<ReleaseStatement> statement = ParseReleaseStatement(bytes);
  if (!statement) {
    if (reason) *reason = kStatementMalformed;
    return std::nullopt;
  }
  const std::string signedText = SignedStatementText(*statement);
  const std::optional<Sha256Digest> digest =
      Sha256Of(std::vector<uint8_t>(signedText.begin(), signedText.end()));
  // A hash that cannot be computed is reported as PlatformFailed, the same reason as an unusable
  // ECDSA provider. The parsed signature is re-encoded as DER because CheckSignature takes DER
  // bytes.
  const SignatureCheck check =
      digest ? CheckSignature(*digest, EncodeDerSignature(statement->signature), keys)
             : SignatureCheck::PlatformFailed;
  if (check != SignatureCheck::Verified) {
    if (reason) *reason = SignatureCheckText(check);
    return std::nullopt;
  }
  // The name is signed, so a host cannot serve a package under another name (a clean-folder
  // "ROFS" name among them) with this statement.
  const std::wstring linkName = FileNameFromLink(link);
  // Case is ignored on both sides, so a link ending in PACKAGE.ZIP matches a statement for
  // package.zip.
  if (ToLower(Widen(statement->package)) != ToLower(linkName)) {
    if (reason) {
      *reason = L"The release statement is for the package " + Widen(statement->package) +
                L", not for " + linkName + L".";
    }
    return std::nullopt;
  }
  return statement;
}

bool HasExpired(const ReleaseStatement& statement, int64_t now) {
  // A statement without an expiry never expires. Because the comparison is >=, a statement counts
  // as expired from the very second its expiry is reached.
  return statement.expires && now >= UtcSeconds(*statement.expires);
}

std::wstring ExpiredLine(const ReleaseStatement& statement) {
  // The question mark appears only for a statement that has no expiry.
  const std::wstring when = statement.expires ? Widen(FormatUtcTime(*statement.expires)) : L"?";
  return L"Release information expired on " + when +
         L": the update hosts may be serving stale files.";
}

std::wstring PackageMismatch(const ReleaseStatement& statement, uint64_t size,
                             const Sha256Digest& digest) {
  // Size is compared first, so a file of the wrong length is reported by its length rather than by
  // its hash.
  if (size != statement.size) {
    return L"The package is " + std::to_wstring(size) + L" bytes; its release statement says " +
           std::to_wstring(statement.size) + L".";
  }
  if (digest != statement.sha256) {
    return L"The package's SHA-256 is " + Hex(digest) + L"; its release statement says " +
           Hex(statement.sha256) + L".";
  }
  return std::wstring();
}

std::wstring RollbackProblem(uint64_t sequence, const StoredSequence& stored) {
  // An unreadable store refuses the release rather than letting any sequence through.
  if (!stored.readable) {
    return L"The installed release sequence cannot be read: " + stored.problem;
  }
  // With no stored value any sequence passes, and an equal sequence passes too: with 7 stored,
  // sequence 7 gives an empty string and sequence 6 gives the refusal.
  if (stored.value && sequence < *stored.value) {
    return L"The release statement's sequence " + std::to_wstring(sequence) +
           L" is lower than the installed sequence " + std::to_wstring(*stored.value) + L".";
  }
  return std::wstring();
}

ReleaseCheck CheckPublishedRelease(const std::wstring& link,
                                   const std::vector<PackagePublicKey>& keys, SetupLog& log,
                                   ReleaseStatement& statement, UtcClock clock) {
  const std::optional<std::vector<uint8_t>> bytes = DownloadStatement(link, nullptr);
  if (!bytes) {
    log.Error(std::wstring(kReleaseCheckFailed) + kStatementMissing);
    return ReleaseCheck::Refused;
  }
  std::wstring reason;
  const std::optional<ReleaseStatement> checked = CheckStatement(*bytes, link, keys, &reason);
  if (!checked) {
    log.Error(kReleaseCheckFailed + reason);
    return ReleaseCheck::Refused;
  }
  // Only a signed statement can freeze the run: an expiry that nobody signed means nothing.
  if (HasExpired(*checked, clock())) {
    log.Error(ExpiredLine(*checked));
    return ReleaseCheck::Expired;
  }
  // The output is written only on acceptance; after Refused or Expired the caller's statement is
  // left as it was.
  statement = *checked;
  log.Info(L"Release statement verified: " + Widen(statement.package) + L", sequence " +
           std::to_wstring(statement.sequence) + L", " +
           (statement.expires ? L"expires " + Widen(FormatUtcTime(*statement.expires))
                              : std::wstring(L"no expiry")) +
           L".");
  return ReleaseCheck::Accepted;
}

bool CheckReleaseSequence(const ReleaseStatement& statement, SetupLog& log,
                          const std::wstring& keyPath) {
  const std::wstring problem = RollbackProblem(statement.sequence, ReadReleaseSequence(keyPath));
  if (problem.empty()) return true;
  log.Error(kReleaseCheckFailed + problem);
  return false;
}

bool RecordReleaseSequence(const ReleaseStatement& statement, SetupLog& log,
                           const std::wstring& keyPath) {
  // The store is read again here instead of reusing the read from CheckReleaseSequence, and an
  // unreadable store fails before anything is written.
  const StoredSequence stored = ReadReleaseSequence(keyPath);
  if (!stored.readable) {
    log.Error(L"Cannot record the release sequence: " + stored.problem);
    return false;
  }
  const std::optional<uint64_t> record = SequenceToRecord(statement.sequence, stored);
  // When SequenceToRecord yields nothing there is nothing to write, and that counts as success.
  if (!record) return true;
  std::wstring reason;
  if (!WriteReleaseSequence(*record, &reason, keyPath)) {
    log.Error(L"Cannot record the release sequence: " + reason);
    return false;
  }
  return true;
}
