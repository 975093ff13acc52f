// Orvane.Setup.exe: installs the monitoring agent as a Windows service, or updates it in
// place when the service already exists. Command-line arguments are ignored.
#include <windows.h>

#include <string>

#include "driver/entry.h"
#include "log/console.h"
#include "log/setup_log.h"
#include "remote/http_client.h"
#include "util/system_dll.h"

int wmain() {
  // Before anything loads a DLL by name: a DLL planted beside the program is never loaded.
  const bool systemFolderOnly = LoadDllsFromSystemFolderOnly();
  const DWORD dllError = GetLastError();
#ifdef ORVANE_TEST_LOW_SPEED_MILLISECONDS
  // A test build only: the low-speed limit's span shortened, so that a test sees it in seconds.
  gTransferTimeLimits.lowSpeedMilliseconds = ORVANE_TEST_LOW_SPEED_MILLISECONDS;
#endif
  PrepareConsole();
  int exitCode;
  {
    SetupLog log(LogFilePath());
    log.Info(L"Orvane.Setup started.");
    if (!systemFolderOnly) {
      // The program's own WinHTTP and CNG calls still load from System32 only (or fail).
      log.Warn(L"Cannot limit DLL loading to the system folder. Windows error: " +
               std::to_wstring(dllError));
    }
    exitCode = RunSetup(log);
  }  // the log file is closed before the process returns
  return exitCode;
}
