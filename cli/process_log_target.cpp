/*
 * Chooses the process's log callbacks from the command word: a ServiceLogger file for "start", the
 * command log for anything else. It also clears them again on request.
 */
#include "cli/process_log_target.h"

#include <exception>

#include "cli/command_log.h"
#include "common/logging.h"
#include "common/service_logger.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_logger("Tarvex");

// Every severity counts as enabled for the command log.
bool AcceptEveryLevel(void*, Logging::LogSeverity, const char*, const char*) { return true; }

void FlushCommandLog() {
  if (const auto logger = GetCommandLogger()) logger->flush();
}

}  // namespace

void InstallProcessLogTarget(const std::wstring& command, const std::wstring& serviceName) {
  try {
    if (command == L"start") {
      // Kept to the end of the process: lines may come until its last moment.
      static ServiceLogger* const serviceLogger = new ServiceLogger(serviceName + L".log");
      Logging::SetLogCallbacks(serviceLogger, &ServiceLogWrite, &ServiceLogIsEnabled, &FlushServiceLoggers);
    } else {
      Logging::SetLogCallbacks(nullptr, &WriteCommandLog, &AcceptEveryLevel, &FlushCommandLog);
      Logging::Log(g_logger, Logging::LogSeverity::Information, "Tarvex started with command: {}", command);
    }
  } catch (const std::exception&) {
  }
}

// After this, log calls have no target at all.
void ResetProcessLogCallbacks() { Logging::SetLogCallbacks(nullptr, nullptr, nullptr, nullptr); }

}  // namespace Velqa::Tarvex
