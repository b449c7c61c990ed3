#pragma once
// Lines of the loader ("Core" / "CoreLoader") through the engine integration's
// logger; the text is built only when the host wants the line.

#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "engine/core_logger_wrapper.h"

namespace Velqa::CoreSdk {

template <typename... Args>
void LoaderLog(const std::shared_ptr<CoreLoggerWrapper>& logger, Logging::LogSeverity level,
               fmt::format_string<Args...> format, Args&&... args) {
  if (!logger || !logger->ShouldLog(level, "Core", "CoreLoader")) return;
  try {
    logger->Write(level, "Core", "CoreLoader", fmt::format(format, std::forward<Args>(args)...).c_str());
  } catch (const std::exception&) {
    // A line that cannot be built is dropped.
  }
}

}  // namespace Velqa::CoreSdk
