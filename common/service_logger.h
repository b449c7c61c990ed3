#pragma once
// The service log: every front-end message of a service run goes to one
// rotating file in the data directory's "logs" folder and, while "LogLevel" is
// "Debug", also to a ".debug" file beside it. The loggers live in spdlog's
// registry for the rest of the process; the callbacks below are what the
// process entry installs with Logging::SetLogCallbacks.

#include <spdlog/common.h>

#include <cstdint>
#include <string>

#include "common/logging.h"

namespace Velqa {

class ILogger {
 public:
  virtual void Log(Logging::LogSeverity severity, const std::string& text) = 0;
  virtual ~ILogger() = default;
};

class ServiceLogger : public ILogger {
 public:
  // Opens "<data directory>\logs\<fileName>" ("Tarvex.log" when empty) and
  // applies the log settings; any failure throws.
  explicit ServiceLogger(const std::wstring& fileName);
  // Flushes; the loggers stay registered.
  ~ServiceLogger() override;
  ServiceLogger(const ServiceLogger&) = delete;
  ServiceLogger& operator=(const ServiceLogger&) = delete;

  // Debug goes to the ".debug" file only.
  void Log(Logging::LogSeverity severity, const std::string& text) override;
};

// The front-end's callbacks; the context is the ServiceLogger.
void ServiceLogWrite(void* context, Logging::LogSeverity severity, const char* module, const char* category,
                     const char* message);
bool ServiceLogIsEnabled(void* context, Logging::LogSeverity severity, const char* module,
                         const char* category) noexcept;
void FlushServiceLoggers();

// After "LogLevel" changed: sets the main level, adds or drops the ".debug"
// file and passes the level on to the behaviour-protection module.
void ApplyLogLevel();
// After "LogMaxFileSize" changed: replaces both loggers on the same files.
void RecreateServiceLoggers();

// Level names: "Debug", "Information", "Warning", "Error", "FatalError", "Off".
spdlog::level::level_enum ParseLogLevel(const std::string& name, spdlog::level::level_enum defaultLevel);
// The behaviour-protection module's level (0 off to 3 debug) of a level name.
std::uint32_t ParseWardelLogLevel(const std::string& name, std::uint32_t defaultLevel);
// "X\TarvexService.log" gives "X\TarvexService.debug.log".
std::wstring GetDebugLogPath(const std::wstring& path);

// "LogFlushInterval" (seconds, default 10) and "LogMaxFileSize" (bytes, default 5242880).
std::int32_t GetLogFlushIntervalSetting();
std::int32_t GetLogMaxFileSizeSetting();

}  // namespace Velqa
