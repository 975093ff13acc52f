/*
 * Runs one setup process from start to exit code. A process without administrator rights only asks
 * for an elevated relaunch and returns whether it was granted. An elevated one takes the run lock,
 * then runs the update when the service already exists and the first installation otherwise. Any
 * exception escaping the flow becomes a log line and kUnhandledException. The lock is released
 * after the flow either way.
 */
#include "driver/entry.h"

#include <windows.h>

#include "driver/elevation.h"
#include "driver/exit_codes.h"
#include "driver/install_flow.h"
#include "driver/run_lock.h"
#include "driver/update_flow.h"
#include "log/setup_log.h"
#include "service/service_presence.h"
#include "util/constants.h"

namespace {

// An exception's text read as UTF-8, the way the platform converts it.
std::wstring ExceptionText(const char* what) {
  // With -1 as the length, the count includes the terminating NUL, so 1 means empty text and 0
  // means the conversion failed; both give "".
  const int length = MultiByteToWideChar(CP_UTF8, 0, what, -1, nullptr, 0);
  if (length <= 1) return std::wstring();
  std::wstring text(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, what, -1, text.data(), length);
  // Drops the terminating NUL that the second call wrote.
  text.resize(static_cast<size_t>(length) - 1);
  return text;
}

}  // namespace

int ReportUnhandledException(SetupLog& log, std::exception_ptr error) {
  try {
    // Rethrowing is how the handlers below tell a std::exception, whose text can be logged, from
    // anything else.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log.Error(L"Unhandled exception: " + ExceptionText(e.what()));
  } catch (...) {
    log.Error(L"Unhandled unknown exception.");
  }
  return exit_code::kUnhandledException;
}

int RunSetup(SetupLog& log, const RunLockPlace& lockPlace) {
  if (!IsRunningAsAdministrator()) {
    return RelaunchElevated(log) ? exit_code::kElevationRequested : exit_code::kElevationRefused;
  }
  RunLock lock = AcquireRunLock(log, lockPlace);
  if (lock.timedOut) {
    log.Error(L"Another Orvane.Setup run held the lock for " +
              DescribeWait(lockPlace.waitMilliseconds) + L".");
    return exit_code::kRunLockTimedOut;
  }
  int exitCode;
  try {
    // Catching everything here makes the release of the lock below run after any exception from
    // either flow.
    exitCode = ServiceExists(kServiceName) ? RunUpdate(log) : RunInstallation(log);
  } catch (...) {
    exitCode = ReportUnhandledException(log, std::current_exception());
  }
  ReleaseRunLock(lock);
  return exitCode;
}
