#pragma once
// The two last-chance filters of the program. On the Windows builds where the
// service's crash dumps are wanted (14393 to 18363) the filter writes one;
// elsewhere it only logs. Either way it logs the crashing thread and flushes
// the log, and the process then ends.

#include "platform/processes/unhandled_exception.h"

namespace Velqa::Tarvex {

// Logs, has "tarvex.exe.<pid>.dmp" written into the service's dump folder by a
// separate process, flushes; EXCEPTION_EXECUTE_HANDLER.
LONG UnhandledException(EXCEPTION_POINTERS* exception);
// Logs and flushes; EXCEPTION_EXECUTE_HANDLER.
LONG FlushLogOnlyOnUnhandledException(EXCEPTION_POINTERS* exception);

// Chooses the filter for this Windows build, readies its dump and installs it.
// Returns the filter it replaced, to be put back when the program ends.
LPTOP_LEVEL_EXCEPTION_FILTER InstallUnhandledExceptionFilter();

}  // namespace Velqa::Tarvex
