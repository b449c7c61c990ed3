/*
 * Maps numeric engine statuses to short English texts through per-kind tables and names the log
 * source of an engine component. Every table lookup goes through TextOf, which turns an index past
 * the table or an empty entry into "unknown status".
 */
#include "engine/status_texts.h"

#include <span>
#include <string_view>

namespace Velqa::CoreSdk {

namespace {

constexpr std::string_view kUnknownStatus = "unknown status";

// Two guards: status 12 against the twelve cloud texts is past the end, and an empty slot counts
// as unknown too.
std::string TextOf(std::span<const std::string_view> texts, std::uint32_t status) {
  if (status < texts.size() && !texts[status].empty()) return std::string(texts[status]);
  return std::string(kUnknownStatus);
}

// Indexed by status number, so the order must match the engine's numbering; status 11 is "request
// error".
constexpr std::string_view kCloudTexts[] = {"successful",
                                            "invalid param",
                                            "out of memory",
                                            "not initialized",
                                            "already initialized",
                                            "parameter or option is not supported",
                                            "core is busy",
                                            "generic file read / write error",
                                            "timed out",
                                            "connection error",
                                            "ssl certificate error",
                                            "request error"};

}  // namespace

std::string CloudScannerStatusToString(std::uint32_t status) { return TextOf(kCloudTexts, status); }

std::string UrlCheckerStatusToString(std::uint32_t status) { return TextOf(kCloudTexts, status); }

std::string CoreStatusToString(std::uint32_t status) {
  // Slot 7 is left empty, so CoreStatusToString(7) gives "unknown status" while 8 still gives
  // "plugin error".
  static constexpr std::string_view texts[] = {"successful",     "invalid param",       "out of memory",
                                               "api mismatch",   "not initialized",     "already initialized",
                                               "disk read error", "",                   "plugin error"};
  return TextOf(texts, status);
}

std::string CoreResultToString(std::uint32_t status) {
  static constexpr std::string_view texts[] = {"successful",           "invalid param",       "unknown core type",
                                               "initialization error", "not initialized",     "core internal error",
                                               "core wrapper internal error"};
  return TextOf(texts, status);
}

// 0 and 1 share the name "CoreSdk"; any other unlisted value is appended as a plain number, e.g. 6
// gives "CoreSdk6".
std::string EngineLogSourceName(std::uint32_t component) {
  switch (component) {
    case 0:
    case 1:
      return "CoreSdk";
    case 2:
      return "LocalScanner";
    case 3:
      return "ProtectionCloud";
    case 4:
      return "UrlCloud";
    case 5:
      return "FalsePositiveCloud";
    default:
      return "CoreSdk" + std::to_string(component);
  }
}

}  // namespace Velqa::CoreSdk
