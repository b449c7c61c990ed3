/*
 * Converts each engine plugin's status number into the loader's matching enumeration by range
 * check alone, trusting that both sides number their values identically from zero up to the listed
 * last value.
 */
#include "engine/plugin_status.h"

#include <stdexcept>

#include <fmt/format.h>

namespace Velqa::CoreSdk {
namespace {

// The value is compared as an unsigned 32-bit number, so anything above `last` throws with the
// number in the message.
template <typename Result, typename Value>
Result Checked(Value value, std::uint32_t last, const char* message) {
  const auto number = static_cast<std::uint32_t>(value);
  // fmt::runtime is needed because the message is a runtime pointer rather than a compile-time
  // format string.
  if (number > last) throw std::runtime_error(fmt::format(fmt::runtime(message), number));
  return static_cast<Result>(number);
}

}  // namespace

LocalScannerStatus ToLocalScannerStatus(qirm::LocalScannerStatus value) {
  // Statuses 0 to 19 map directly; 20 throws.
  return Checked<LocalScannerStatus>(value, 19, "Unknown local scanner status: {}");
}

CloudScanner::Status ToCloudScannerStatus(qirm::CloudScannerStatus value) {
  return Checked<CloudScanner::Status>(value, 11, "Unknown cloud scanner status: {}");
}

FalsePositiveChecker::Status ToFalsePositiveCheckerStatus(qirm::FpCheckerStatus value) {
  return Checked<FalsePositiveChecker::Status>(value, 11, "Unknown false positive checker status: {}");
}

UrlChecker::Status ToUrlCheckerStatus(qirm::UrlCheckerStatus value) {
  return Checked<UrlChecker::Status>(value, 11, "Unknown url checker status: {}");
}

CloudReportStatus ToCloudReportStatus(std::uint32_t value) {
  // Only 0 and 1 are valid.
  return Checked<CloudReportStatus>(value, 1, "failed to cast cloud scanner report status value {}");
}

}  // namespace Velqa::CoreSdk
