#include "cli/unhandled_exception.h"

#include <exception>
#include <string>

#include "common/data_folders.h"
#include "common/logging.h"
#include "common/process_utilities.h"
#include "health/crash_reports.h"
#include "platform/core/handles.h"
#include "platform/processes/minidump.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_logger("Tarvex");

}  // namespace

// The crashed thread may hold any lock: the dump is written by another
// process, prepared at start, and the platform bounds the filter's time.
LONG UnhandledException(EXCEPTION_POINTERS*) {
  Logging::LogError(g_logger, "Tarvex Received unhandled exception UnhandledException in thread {}",
                    GetCurrentThreadId());
  Platform::WritePreparedSelfDump();
  Logging::Flush();
  return EXCEPTION_EXECUTE_HANDLER;
}

LONG FlushLogOnlyOnUnhandledException(EXCEPTION_POINTERS*) {
  Logging::LogError(g_logger, "Tarvex Received unhandled exception FlushLogOnlyOnUnhandledException in thread {}",
                    GetCurrentThreadId());
  Logging::Flush();
  return EXCEPTION_EXECUTE_HANDLER;
}

LPTOP_LEVEL_EXCEPTION_FILTER InstallUnhandledExceptionFilter() {
  const bool withDump = IsWindowsBuild14393To18363();
  if (withDump) {
    try {
      const std::wstring name = L"tarvex.exe." + std::to_wstring(GetCurrentProcessId()) + L".dmp";
      Platform::PrepareSelfDump(JoinPath(GetProcessDumpFolder(), name));
    } catch (const std::exception&) {
      // Without a prepared dump the filter still logs and flushes.
    }
  }
  return SetUnhandledExceptionFilter(withDump ? &UnhandledException : &FlushLogOnlyOnUnhandledException);
}

}  // namespace Velqa::Tarvex
