/*
 * Tests the conversions from engine status numbers to the caller's status enums. Known values pass
 * unchanged, and unknown ones throw std::runtime_error naming the number. It also tests how a
 * local scan state maps to its verdict bits.
 */
#include "engine/plugin_status.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "engine/plugin_instance.h"

namespace {

using namespace Velqa::CoreSdk;

// Runs function and returns the runtime_error text, or "no error" when nothing is thrown, so a
// missing throw shows up as a text mismatch.
template <typename Function>
std::string ErrorOf(Function function) {
  try {
    function();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(PluginStatus, ValuesPassUnchangedUpToTheLastOfTheirTable) {
  EXPECT_EQ(ToLocalScannerStatus(qirm::LocalScannerStatus::processingError), LocalScannerStatus::ProcessingError);
  EXPECT_EQ(ToCloudScannerStatus(qirm::CloudScannerStatus::requestError), CloudScanner::Status::RequestError);
  EXPECT_EQ(static_cast<std::uint32_t>(ToCloudReportStatus(1)), 1u);
  EXPECT_EQ(ErrorOf([] { ToLocalScannerStatus(static_cast<qirm::LocalScannerStatus>(20)); }),
            "Unknown local scanner status: 20");
  EXPECT_EQ(ErrorOf([] { ToFalsePositiveCheckerStatus(static_cast<qirm::FpCheckerStatus>(12)); }),
            "Unknown false positive checker status: 12");
  EXPECT_EQ(ErrorOf([] { ToUrlCheckerStatus(static_cast<qirm::UrlCheckerStatus>(12)); }),
            "Unknown url checker status: 12");
  // The largest 32-bit value must be printed as an unsigned decimal in the message.
  EXPECT_EQ(ErrorOf([] { ToCloudScannerStatus(static_cast<qirm::CloudScannerStatus>(4294967295u)); }),
            "Unknown cloud scanner status: 4294967295");
  // Cloud report status uses its own message wording: 1 passes and 2 is refused.
  EXPECT_EQ(ErrorOf([] { ToCloudReportStatus(2); }), "failed to cast cloud scanner report status value 2");
}

TEST(PluginStatus, LocalVerdictKeepsBitsZeroToTwoAndMovesBitThree) {
  // Bits 0 to 2 stay in place, bit 3 moves to bit 4 and higher bits are dropped. So 0x0F keeps 0x7
  // and gains 0x10, giving 0x17, and 0xFF gives the same.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0x0, 0x0}, {0x1, 0x1}, {0x8, 0x10}, {0x0F, 0x17}, {0xFF, 0x17}};
  for (const auto& [state, verdict] : cases) EXPECT_EQ(LocalVerdictOf(state), verdict) << state;
}

}  // namespace
