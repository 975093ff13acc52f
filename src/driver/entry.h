// The life of the process, from the start line to the exit code.
#pragma once

#include <exception>

#include "driver/run_lock.h"

class SetupLog;

// Start-up after the log exists: administrator test (relaunching elevated without it), the
// run lock (MachineRunLock; a test passes its own), then the update or installation flow
// inside the handler for escaping exceptions. A run that waited the whole bound for the lock
// ends with kRunLockTimedOut.
int RunSetup(SetupLog& log, const RunLockPlace& lockPlace = MachineRunLock());

// Logs an exception that escaped a flow as "Unhandled exception: ..." and gives 99.
int ReportUnhandledException(SetupLog& log, std::exception_ptr error);
