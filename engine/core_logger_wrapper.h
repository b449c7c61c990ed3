#pragma once
// The log sink of the engine integration over the process's log callbacks, and the
// engine's log interface that translates engine levels and components onto it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/logging.h"
#include "engine/abi/engine_abi.h"

namespace Velqa::CoreSdk {

inline constexpr char kCoreModule[] = "Core";
inline constexpr char kLoaderCategory[] = "CoreLoader";
inline constexpr char kPrefixCategory[] = "Prefix";

class CoreLoggerWrapper {
 public:
  explicit CoreLoggerWrapper(const Logging::LogCallbacksV2& callbacks) : m_callbacks(callbacks) {}

  // True without an enabled function.
  bool ShouldLog(Logging::LogSeverity severity, const char* module, const char* category) const noexcept;
  // Dropped without a write function.
  void Write(Logging::LogSeverity severity, const char* module, const char* category, const char* message) const noexcept;

  // Formats only when the severity is wanted.
  template <typename... Args>
  void Log(Logging::LogSeverity severity, const char* module, const char* category, fmt::format_string<Args...> format,
           Args&&... args) const {
    if (!ShouldLog(severity, module, category)) return;
    Write(severity, module, category, fmt::format(format, std::forward<Args>(args)...).c_str());
  }

 private:
  Logging::LogCallbacksV2 m_callbacks;
};

// The level of a line that reports an engine call's status: the caller's level for 0,
// Warning for "already initialized" (4 for a plugin, 5 for the core), Error otherwise.
Logging::LogSeverity PluginStatusSeverity(std::uint32_t status, Logging::LogSeverity success = Logging::LogSeverity::Debug);
Logging::LogSeverity CoreStatusSeverity(std::uint32_t status, Logging::LogSeverity success = Logging::LogSeverity::Debug);

// Engine level 0 error .. 3 debug; any other raises std::runtime_error "Unknown log level from qirm".
Logging::LogSeverity EngineLevelSeverity(qirm::LogLevel level);

class CoreLoggerWrapperQirm final : public qirm::LogInterfaceV1 {
 public:
  explicit CoreLoggerWrapperQirm(std::shared_ptr<CoreLoggerWrapper> logger) : m_logger(std::move(logger)) {}

  // An unknown level counts as Error; without a logger everything is enabled.
  bool IsEnabled(qirm::LogLevel level, qirm::LogComponent component) noexcept override;
  // Written without asking the enabled function; an unknown level is reported at Warning.
  void Log(qirm::LogLevel level, qirm::LogComponent component, std::uint64_t reserved,
           const char* message) noexcept override;

 private:
  std::shared_ptr<CoreLoggerWrapper> m_logger;
};

}  // namespace Velqa::CoreSdk
