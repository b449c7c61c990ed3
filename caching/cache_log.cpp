/*
 * Converts wide paths to UTF-8 for cache log lines. If the conversion throws, a warning is logged
 * under the "Cache" logger and an empty string is returned.
 */
#include "caching/cache_log.h"

#include "common/string_utils.h"

namespace Velqa::Caching {
namespace {

const Logging::Logger g_log("Cache");

}  // namespace

std::string PathToString(const std::wstring& path) {
  try {
    return WideToUtf8(path);
  } catch (const std::exception& e) {
    Logging::Log(g_log, Logging::LogSeverity::Warning, "Can't convert filesystem path to string. Exception: {}",
                 e.what());
    return {};
  }
}

}  // namespace Velqa::Caching
