#pragma once
// Lines of the caches and the cache manager: module "Cache" and a category,
// through the engine integration's logger, built only when the line is wanted.

#include <memory>
#include <string>

#include <fmt/format.h>

#include "engine/core_logger_wrapper.h"

namespace Velqa::Caching {

inline constexpr char kCacheModule[] = "Cache";

template <typename... Args>
void CacheLog(const std::shared_ptr<CoreSdk::CoreLoggerWrapper>& logger, Logging::LogSeverity severity,
              const char* category, std::string_view text, const Args&... args) noexcept {
  if (!logger || !logger->ShouldLog(severity, kCacheModule, category)) return;
  try {
    if constexpr (sizeof...(Args) == 0)
      logger->Write(severity, kCacheModule, category, std::string(text).c_str());
    else
      logger->Write(severity, kCacheModule, category, fmt::vformat(text, fmt::make_format_args(args...)).c_str());
  } catch (const std::exception&) {
    // A line that cannot be built is dropped.
  }
}

// UTF-8 of a path for log lines; a path that does not convert logs why and gives "".
std::string PathToString(const std::wstring& path);

}  // namespace Velqa::Caching
