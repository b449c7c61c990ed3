#pragma once
// The command log "TarvexCmd.log": the log of every run of the program but a
// service run, and of the command-line client. It lives in the data
// directory's "logs" folder, or in the temporary directory when it cannot be
// opened there. Which lines it takes follows "LogLevel", read again whenever the
// configuration file changed.

#include <spdlog/logger.h>

#include <memory>
#include <string>

#include "common/logging.h"

namespace Velqa::Tarvex {

// The process's command logger, made on first use; empty when it cannot be
// made (the next call tries again). A call made while this thread is making
// the logger (a log line on the way) gets the empty pointer.
std::shared_ptr<spdlog::logger> GetCommandLogger();
// A rotating logger "client_logger" on the file (2097152 bytes, two old files);
// empty when the log library refuses.
std::shared_ptr<spdlog::logger> CreateCommandLogger(const std::wstring& path);

// The write callback of the command target: the text alone, at the level that
// the severity maps to (0 debug, 1 info, 2 error), when "LogLevel" lets it through.
void WriteCommandLog(void* context, Logging::LogSeverity severity, const char* module, const char* category,
                     const char* text);
// Command-log level 0, 1 or 2 against the threshold of "LogLevel" ("Debug" 0,
// "Error" 2, anything else 1).
bool IsCommandLogLevelEnabled(int level);

}  // namespace Velqa::Tarvex
