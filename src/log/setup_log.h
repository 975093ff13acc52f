// The run's one log: timestamped lines to the console and appended to a UTF-8 file.
#pragma once

#include <cstdint>
#include <string>

// The temporary folder (normally with a trailing backslash), or "." when it cannot be had.
std::wstring TempFolder();

// "Orvane.Setup.log" in TempFolder().
std::wstring LogFilePath();

// Local time as "YYYY-MM-DD hh:mm:ss".
std::wstring LocalTimestamp();

// UTF-8 bytes of a log line (up to its first NUL); empty when conversion fails.
std::string LogLineToUtf8(const std::wstring& text);

// What an existing log file is, read on the handle the log would be written through. As
// SYSTEM the log lies in C:\Windows\Temp, where every user may create files: a link, a hard
// link or a file a user owns there would make SYSTEM append to a file of the user's choice.
struct LogFileFacts {
  bool link = false;              // the handle reached a reparse point (the link itself)
  bool reachedElsewhere = false;  // the handle reached a file of another name (through a link)
  uint32_t hardLinks = 1;         // names the file has
  std::wstring owner;             // owner SID ("S-1-..."); "" when it could not be read
};

// What is done with an existing log file.
enum class LogFileVerdict { Append, MoveAside, ConsoleOnly };

// The decision on an existing log file: appended to when it is an ordinary file with one name
// and a trusted owner (util/ownership.h: IsTrustedOwner with `runningAccount`); a link, a hard
// link or a file someone else owns is moved aside; one that cannot be judged or moved through
// its handle (an unreadable owner; a handle that reached another file through a link) is left
// alone and the log goes to the console only. `why` says what was found ("is a link", ...).
LogFileVerdict JudgeLogFile(const LogFileFacts& facts, const std::wstring& runningAccount,
                            std::wstring* why);

// The access list (SDDL) a new log file is born with: Administrators as owner, SYSTEM and
// Administrators full control, and the running account when it is neither (so that the copy
// started before elevation may append too), nothing inherited.
std::wstring NewLogFileSecurity(const std::wstring& runningAccount);

// The security descriptor (owner at least) of the open file `handle` as Windows reports it,
// freed with LocalFree; null when it cannot be read. Replaced by tests for owners Wine cannot
// show.
using LogFileDescriptorLookup = void* (*)(void* handle);
extern LogFileDescriptorLookup g_logFileDescriptor;

// Writes "[time] [LEVEL] message" to standard output and appends it, with a line feed, to
// the log file. The file is opened once, by handle, never through a link; an untrusted one is
// moved aside to UntrustedName (util/path.h) and a new one made, with one warning. When no
// file can be used, one warning says so and the lines go to the console only. An empty path:
// console only, no warning.
class SetupLog {
 public:
  explicit SetupLog(const std::wstring& path);
  ~SetupLog();
  SetupLog(const SetupLog&) = delete;
  SetupLog& operator=(const SetupLog&) = delete;

  void Info(const std::wstring& message) { Write(L"INFO", message); }
  void Warn(const std::wstring& message) { Write(L"WARN", message); }
  void Error(const std::wstring& message) { Write(L"ERROR", message); }
  void Write(const std::wstring& level, const std::wstring& message);

 private:
  std::wstring path_;
  void* file_ = nullptr;  // the open log file's handle, or null: console only
};

// Opens (or makes) the log file at `path` for appending, as SetupLog describes; null when no
// file can be used. `warning` receives the line to log about what was found, or "".
void* OpenLogFile(const std::wstring& path, std::wstring* warning);

// Appends bytes to an open log file; false when the write fails.
bool AppendToLogFile(void* file, const std::string& bytes);

// Closes an open log file.
void CloseLogFile(void* file);
