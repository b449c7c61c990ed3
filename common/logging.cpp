/*
 * Routes log messages to the callbacks the host installs with SetLogCallbacks. IsEnabled asks the
 * enabled callback about the logger's module, category and level, and only then do Log and
 * WriteThrough hand the text to the write callback. Each writing function is noexcept and catches
 * what the callbacks or the formatting throw.
 */
#include "common/logging.h"

#include "common/string_utils.h"

namespace Logging {
namespace {

// Plain globals: see SetLogCallbacks.
void* g_context = nullptr;
WriteCallback g_write = nullptr;
IsEnabledCallback g_isEnabled = nullptr;
std::function<void()> g_flush;

}  // namespace

void SetLogCallbacks(void* context, WriteCallback write, IsEnabledCallback isEnabled, std::function<void()> flush) {
  g_context = context;
  g_write = write;
  g_isEnabled = isEnabled;
  g_flush = std::move(flush);
}

// The same context goes with both callbacks.
LogCallbacksV2 GetLogCallbacksV2() { return {g_context, g_write, g_context, g_isEnabled}; }

void Flush() {
  if (!g_flush) return;
  try {
    g_flush();
  } catch (...) {
    // Flushing runs on failure paths (crash filters, shutdown); it must not add a failure.
  }
}

void Logger::Write(LogSeverity level, const char* message) const noexcept {
  try {
    // Log and WriteThrough reach this only after IsEnabled, which is false while g_write is null.
    g_write(g_context, level, m_module.c_str(), m_category.c_str(), message);
  } catch (...) {
  }
}

bool IsEnabled(const Logger& logger, LogSeverity level) noexcept {
  // False when either callback is missing, so logging before SetLogCallbacks writes nothing.
  return g_write && g_isEnabled && g_isEnabled(g_context, level, logger.Module().c_str(), logger.Category().c_str());
}

void WriteThrough(const Logger& logger, LogSeverity severity, const char* text) noexcept {
  LogSeverity level;
  switch (severity) {
    case LogSeverity::Debug:
    case LogSeverity::Information:
    case LogSeverity::Warning:
    case LogSeverity::Error: level = severity; break;
    // Critical goes out as Error; any other severity value is dropped.
    case LogSeverity::Critical: level = LogSeverity::Error; break;
    default: return;
  }
  if (IsEnabled(logger, level)) logger.Write(level, text ? text : "");
}

namespace Detail {

std::string Utf8Of(std::wstring_view text) { return Velqa::WideToUtf8(std::wstring(text)); }

void WriteFormatted(const Logger& logger, LogSeverity level, std::string_view format, fmt::format_args args) noexcept {
  std::string message;
  try {
    message = fmt::vformat(format, args);
  } catch (...) {
    // The raw format text still tells what happened.
    try {
      message.assign(format);
    } catch (...) {
      // Not even the raw format text could be copied, so the message is dropped.
      return;
    }
  }
  logger.Write(level, message.c_str());
}

}  // namespace Detail

void Log(const Logger& logger, LogSeverity level, const char* text) noexcept {
  if (IsEnabled(logger, level)) logger.Write(level, text ? text : "");
}

void Log(const Logger& logger, LogSeverity level, const std::string& text) noexcept {
  if (IsEnabled(logger, level)) logger.Write(level, text.c_str());
}

void LogWarning(const Logger& logger, const char* text) noexcept { Log(logger, LogSeverity::Warning, text); }
void LogWarning(const Logger& logger, const std::string& text) noexcept { Log(logger, LogSeverity::Warning, text); }
void LogError(const Logger& logger, const char* text) noexcept { Log(logger, LogSeverity::Error, text); }
void LogError(const Logger& logger, const std::string& text) noexcept { Log(logger, LogSeverity::Error, text); }

}  // namespace Logging
