/*
 * Checks the process-wide telemetry callback record: its fixed fields, and that both of its report
 * entries forward kind, version, message and properties to whatever hook SetTelemetryCallbackHook
 * installed. RecordingHook copies each forwarded call into g_forwarded so the one test can compare
 * the calls afterwards. ThrowingHook checks that a failing hook does not make the entry throw.
 */
#include "common/telemetry_callbacks.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Velqa {
namespace {

struct ForwardedReport {
  std::uint32_t kind;
  std::vector<std::uint32_t> version;
  std::string message;
  std::vector<std::string> properties;
  bool withLogs;
};
// Global because a hook is a plain function pointer with no context, so RecordingHook has no other
// place to keep what it receives.
std::vector<ForwardedReport> g_forwarded;

void RecordingHook(std::uint32_t kind, const TelemetryModuleVersion& version, const char* message,
                   const TelemetryProperty* properties, std::uint64_t count, bool withLogs) {
  // A null message is kept as "(null)", which is what the second forwarded entry is compared
  // against.
  ForwardedReport report{kind, {version.major, version.minor, version.revision, version.build},
                         message ? message : "(null)", {}, withLogs};
  for (std::uint64_t i = 0; i < count; ++i)
    report.properties.push_back(std::string(properties[i].key) + "=" + properties[i].value);
  g_forwarded.push_back(report);
}

void ThrowingHook(std::uint32_t, const TelemetryModuleVersion&, const char*, const TelemetryProperty*, std::uint64_t,
                  bool) {
  throw std::runtime_error("hook failed");
}

TEST(TelemetryCallbacks, TheRecordForwardsBothEntriesToTheHookAndDropsWithoutOne) {
  const TelemetryCallbacks* record = GetTelemetryCallbacks();
  ASSERT_EQ(record, GetTelemetryCallbacks());
  EXPECT_STREQ(record->productModuleName, "Tarvex");
  EXPECT_EQ(record->value, 300u);
  EXPECT_EQ(record->reportWithLogs->context, nullptr);
  EXPECT_EQ(record->reportWithoutLogs->context, nullptr);

  const TelemetryProperty properties[] = {{"curl_error_code", "CURLE_COULDNT_RESOLVE_HOST"}, {"code", "6"}};
  g_forwarded.clear();
  // Of the five calls, only the two made while RecordingHook is installed are recorded. The first
  // has no hook, the fourth throws inside the hook and the test still goes on, and the last runs
  // after the hook was cleared.
  record->reportWithLogs->callback(nullptr, 8, {1, 2, 3, 4}, "Download failed", properties, 2);  // no hook: dropped
  SetTelemetryCallbackHook(&RecordingHook);
  record->reportWithLogs->callback(nullptr, 8, {1, 2, 3, 4}, "Download failed", properties, 2);
  record->reportWithoutLogs->callback(nullptr, 1, {5, 6, 7, 8}, nullptr, nullptr, 0);
  SetTelemetryCallbackHook(&ThrowingHook);
  record->reportWithLogs->callback(nullptr, 1, {}, "x", nullptr, 0);  // nothing reaches the module
  SetTelemetryCallbackHook(nullptr);
  record->reportWithLogs->callback(nullptr, 1, {}, "after", nullptr, 0);

  ASSERT_EQ(g_forwarded.size(), 2u);
  EXPECT_EQ(g_forwarded[0].kind, 8u);
  EXPECT_EQ(g_forwarded[0].version, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(g_forwarded[0].message, "Download failed");
  EXPECT_EQ(g_forwarded[0].properties,
            (std::vector<std::string>{"curl_error_code=CURLE_COULDNT_RESOLVE_HOST", "code=6"}));
  EXPECT_TRUE(g_forwarded[0].withLogs);
  EXPECT_EQ(g_forwarded[1].message, "(null)");
  EXPECT_FALSE(g_forwarded[1].withLogs);
}

}  // namespace
}  // namespace Velqa
