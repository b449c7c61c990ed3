/*
 * Adapts the engine's log interface onto the process's log callbacks. The engine calls IsEnabled
 * and Log on CoreLoggerWrapperQirm. That adapter maps the engine level to a process severity and
 * the component number to a category name, then hands the line to the shared CoreLoggerWrapper,
 * which calls the stored callbacks. Every entry point is noexcept toward the engine, so a failure
 * ends as a default answer or a dropped line.
 */
#include "engine/core_logger_wrapper.h"

#include <exception>
#include <stdexcept>

#include "engine/status_texts.h"

namespace Velqa::CoreSdk {

using Logging::LogSeverity;

bool CoreLoggerWrapper::ShouldLog(LogSeverity severity, const char* module, const char* category) const noexcept {
  // With no filter callback every line counts as wanted, so Write is always reached.
  if (!m_callbacks.isEnabled) return true;
  return m_callbacks.isEnabled(m_callbacks.isEnabledContext, severity, module, category);
}

void CoreLoggerWrapper::Write(LogSeverity severity, const char* module, const char* category,
                              const char* message) const noexcept {
  if (!m_callbacks.write) return;
  try {
    m_callbacks.write(m_callbacks.writeContext, severity, module, category, message);
  } catch (...) {
    // A failing log sink must not take its caller down.
  }
}

LogSeverity PluginStatusSeverity(std::uint32_t status, LogSeverity success) {
  if (status == 0) return success;
  return status == 4 ? LogSeverity::Warning : LogSeverity::Error;
}

LogSeverity CoreStatusSeverity(std::uint32_t status, LogSeverity success) {
  if (status == 0) return success;
  return status == 5 ? LogSeverity::Warning : LogSeverity::Error;
}

LogSeverity EngineLevelSeverity(qirm::LogLevel level) {
  switch (level) {
    case qirm::LogLevel::error:
      return LogSeverity::Error;
    case qirm::LogLevel::warning:
      return LogSeverity::Warning;
    case qirm::LogLevel::information:
      return LogSeverity::Information;
    case qirm::LogLevel::debug:
      return LogSeverity::Debug;
  }
  // Reached only for a level outside the four enumerators, because the switch has no default; both
  // callers here catch it.
  throw std::runtime_error("Unknown log level from qirm");
}

bool CoreLoggerWrapperQirm::IsEnabled(qirm::LogLevel level, qirm::LogComponent component) noexcept {
  if (!m_logger) return true;
  try {
    LogSeverity severity = LogSeverity::Error;
    try {
      // An unmappable level keeps Error, so the filter is still asked instead of the line being
      // suppressed.
      severity = EngineLevelSeverity(level);
    } catch (const std::runtime_error&) {
    }
    const std::string category = EngineLogSourceName(static_cast<std::uint32_t>(component));
    return m_logger->ShouldLog(severity, kCoreModule, category.c_str());
  } catch (...) {
    // Any failure, for example in the component name lookup, answers enabled so the engine still
    // sends the line.
    return true;
  }
}

void CoreLoggerWrapperQirm::Log(qirm::LogLevel level, qirm::LogComponent component, std::uint64_t,
                                const char* message) noexcept {
  if (!m_logger) return;
  try {
    const std::string category = EngineLogSourceName(static_cast<std::uint32_t>(component));
    const char* text = message ? message : "";
    try {
      m_logger->Write(EngineLevelSeverity(level), kCoreModule, category.c_str(), text);
    } catch (const std::runtime_error& error) {
      // The line survives at Warning with the error prepended; an unknown level with message "x"
      // is written as "Unknown log level from qirm, message: x".
      m_logger->Write(LogSeverity::Warning, kCoreModule, category.c_str(),
                      fmt::format("{}, message: {}", error.what(), text).c_str());
    }
  } catch (const std::exception& error) {
    // Goes under the fixed "CoreSdk" category because the computed category may never have been
    // built when this is reached.
    m_logger->Write(LogSeverity::Error, kCoreModule, "CoreSdk",
                    fmt::format("Can't log message: due to exception: {}", error.what()).c_str());
  } catch (...) {
  }
}

}  // namespace Velqa::CoreSdk
