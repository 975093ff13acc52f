// A machine-wide lock that keeps two runs (a scheduled Updater.exe and a manual run, say)
// from stopping the service and copying files over each other. Only administrators and SYSTEM
// can take or hold it: it is a file, opened without sharing, in a folder that only they may
// open, so no other user can make a run wait.
#pragma once

#include <string>

class SetupLog;

// How long a run waits for another run's lock before it gives up: 30 minutes.
inline constexpr unsigned long kRunLockWaitMilliseconds = 30ul * 60 * 1000;

// Where the lock lives and how long a run waits for it; tests choose their own.
struct RunLockPlace {
  std::wstring folder;  // made private to administrators when needed (ClaimFolder)
  unsigned long waitMilliseconds = kRunLockWaitMilliseconds;
};

// The lock of the machine: the folder "Orvane.Setup.Run" in the Windows folder's Temp (the same
// for every account that runs the program), waited for kRunLockWaitMilliseconds.
RunLockPlace MachineRunLock();

// The lock file's name in its folder.
inline constexpr wchar_t kRunLockFileName[] = L"run.lock";

// The owner and protected access list (SDDL) the lock file is created with: SYSTEM and
// Administrators only.
const wchar_t* RunLockFileSecurity();

// A wait as the log names it: "30 minutes", "1 minute", "2 seconds", "250 milliseconds".
std::wstring DescribeWait(unsigned long milliseconds);

// The lock as AcquireRunLock leaves it.
struct RunLock {
  void* file = nullptr;   // the lock file, held open without sharing; null when not held
  bool timedOut = false;  // another run held it for the whole wait
};

// Takes the lock, first waiting (logged) for a run that holds it, at most
// `place.waitMilliseconds`; then `timedOut` is set and the lock is not held. A lock whose
// holder ended without releasing it (a killed run) is taken over with a warning. When the lock
// cannot be made at all, the run goes on without it, with a warning.
RunLock AcquireRunLock(SetupLog& log, const RunLockPlace& place);

// Releases the lock (marks it released for the next run) and closes it.
void ReleaseRunLock(RunLock& lock);
