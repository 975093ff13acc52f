// Orvane.Setup.exe: installs the monitoring agent as a Windows service, or updates it in
// place when the service already exists. Command-line arguments are ignored.
#include "driver/entry.h"
#include "log/console.h"
#include "log/setup_log.h"
#include "remote/http_client.h"

int wmain() {
#ifdef ORVANE_TEST_LOW_SPEED_MILLISECONDS
  // A test build only: the low-speed limit's span shortened, so that a test sees it in seconds.
  gTransferTimeLimits.lowSpeedMilliseconds = ORVANE_TEST_LOW_SPEED_MILLISECONDS;
#endif
  PrepareConsole();
  int exitCode;
  {
    SetupLog log(LogFilePath());
    log.Info(L"Orvane.Setup started.");
    exitCode = RunSetup(log);
  }  // the log file is closed before the process returns
  return exitCode;
}
