/*
 * Builds the log's path in the temporary folder and converts lines to UTF-8. It also judges an
 * existing log from facts read on its handle and builds the access list a new log is born with.
 * SetupLog opens the file once in its constructor, then writes each line to the console and, when
 * a file is open, appends it there too.
 */
#include "log/setup_log.h"

#include "log/console.h"
#include "util/encoding.h"
#include "util/ownership.h"
#include "util/path.h"

std::wstring LogFilePath() { return JoinPath(TempFolder(), L"Orvane.Setup.log"); }

std::string LogLineToUtf8(const std::wstring& text) { return ToUtf8(text); }

LogFileVerdict JudgeLogFile(const LogFileFacts& facts, const std::wstring& runningAccount,
                            std::wstring* why) {
  // The checks run in order, so a link with three hard links and a user owner is reported only as
  // "is a link".
  if (facts.link) {
    *why = L"is a link";
    return LogFileVerdict::MoveAside;
  }
  if (facts.reachedElsewhere) {
    *why = L"is a link to another file";
    return LogFileVerdict::ConsoleOnly;
  }
  // Any count other than 1 is caught here, 0 included, which reads "has 0 names".
  if (facts.hardLinks != 1) {
    *why = L"has " + std::to_wstring(facts.hardLinks) + L" names (hard links)";
    return LogFileVerdict::MoveAside;
  }
  if (facts.owner.empty()) {
    *why = L"has an owner that cannot be read";
    return LogFileVerdict::ConsoleOnly;
  }
  if (!IsTrustedOwner(facts.owner, runningAccount)) {
    *why = L"is owned by " + AccountName(facts.owner) + L", not by an administrator";
    return LogFileVerdict::MoveAside;
  }
  why->clear();
  return LogFileVerdict::Append;
}

std::wstring NewLogFileSecurity(const std::wstring& runningAccount) {
  // Owner Administrators, a protected list so nothing is inherited, and full access for SYSTEM and
  // Administrators.
  std::wstring sddl = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
  if (!runningAccount.empty() && runningAccount != L"S-1-5-18" &&
      runningAccount != kAdministratorsSid) {
    sddl += L"(A;;FA;;;" + runningAccount + L")";
  }
  return sddl;
}

SetupLog::SetupLog(const std::wstring& path) : path_(path) {
  if (path_.empty()) return;
  std::wstring warning;
  file_ = OpenLogFile(path_, &warning);
  // The warning is written after file_ is set, so it reaches the new log as well as the console.
  if (!warning.empty()) Warn(warning);
}

SetupLog::~SetupLog() {
  if (file_) CloseLogFile(file_);
}

void SetupLog::Write(const std::wstring& level, const std::wstring& message) {
  const std::wstring line = L"[" + LocalTimestamp() + L"] [" + level + L"] " + message;
  WriteConsoleLine(line);
  if (file_) AppendToLogFile(file_, LogLineToUtf8(line) + '\n');
}
