// Runs the program's start-up pieces in a process of their own.
// Command line: cli_child COMMAND SERVICE-NAME ACTION
//   installs the unhandled-exception filter and the log target of COMMAND, then
//   ACTION "log": logs "line <severity>" at each severity, flushes, exits 0;
//   ACTION "crash": prints its process id and waits for a signal.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli/process_log_target.h"
#include "cli/unhandled_exception.h"
#include "common/logging.h"
#include "platform/core/text.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  Velqa::Tarvex::InstallUnhandledExceptionFilter();
  Velqa::Tarvex::InstallProcessLogTarget(Platform::FromUtf8(argv[1]), Platform::FromUtf8(argv[2]));
  const std::string action = argv[3];
  if (action == "log") {
    const Logging::Logger logger("Tarvex");
    for (int severity = 0; severity <= 4; ++severity)
      Logging::Log(logger, static_cast<Logging::LogSeverity>(severity), "line {}", severity);
    Logging::Flush();
    return 0;
  }
  std::printf("%d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
