/*
 * Tests the two log adapters against a host that records every call. CoreLoggerWrapper passes
 * severity, module, category and message to the host's write callback, and asks the host's enabled
 * callback before it writes. CoreLoggerWrapperQirm turns engine levels and component numbers into
 * severities and categories, then hands them to a CoreLoggerWrapper. HostLog is the context
 * pointer of both callbacks and keeps each write and each enabled query, so every case compares
 * exact records. The last test covers how plugin and core statuses map to log severities.
 */
#include "engine/core_logger_wrapper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Velqa::CoreSdk;
using Logging::LogSeverity;

// The defaulted == compares all four fields, so each expected record must match exactly, including
// the empty message of a query.
struct Line {
  LogSeverity severity;
  std::string module;
  std::string category;
  std::string message;
  bool operator==(const Line&) const = default;
};

// A host log that records what it is asked and what it gets.
struct HostLog {
  std::vector<Line> written;
  std::vector<Line> asked;  // message empty
  LogSeverity minimum = LogSeverity::Debug;

  // The context is the HostLog itself, and each write is stored as one Line.
  static void Write(void* context, LogSeverity severity, const char* module, const char* category, const char* message) {
    static_cast<HostLog*>(context)->written.push_back({severity, module, category, message});
  }
  // Records the query with an empty message and answers by enum order: with minimum Warning, Error
  // passes and Debug does not.
  static bool Enabled(void* context, LogSeverity severity, const char* module, const char* category) {
    auto* log = static_cast<HostLog*>(context);
    log->asked.push_back({severity, module, category, ""});
    return severity >= log->minimum;
  }
  // Both callbacks get this object as their context, so the HostLog must outlive the wrapper it
  // returns.
  std::shared_ptr<CoreLoggerWrapper> Wrapper() {
    return std::make_shared<CoreLoggerWrapper>(Logging::LogCallbacksV2{this, &Write, this, &Enabled});
  }
};

// Levels 0 to 3 become Error, Warning, Information and Debug. Components 0 and 1 both map to
// CoreSdk, and an unknown component number is appended to it, as in CoreSdk42. An unknown level 7
// is written as a Warning whose message names the problem.
TEST(CoreLoggerWrapper, EngineLevelsAndComponentsBecomeSeveritiesAndCategories) {
  HostLog host;
  CoreLoggerWrapperQirm bridge(host.Wrapper());
  struct Case {
    std::uint32_t level;
    std::uint32_t component;
    Line expected;
  } cases[] = {
      {0, 0, {LogSeverity::Error, "Core", "CoreSdk", "m"}},
      {1, 1, {LogSeverity::Warning, "Core", "CoreSdk", "m"}},
      {2, 2, {LogSeverity::Information, "Core", "LocalScanner", "m"}},
      {3, 3, {LogSeverity::Debug, "Core", "ProtectionCloud", "m"}},
      {3, 4, {LogSeverity::Debug, "Core", "UrlCloud", "m"}},
      {3, 5, {LogSeverity::Debug, "Core", "FalsePositiveCloud", "m"}},
      {3, 42, {LogSeverity::Debug, "Core", "CoreSdk42", "m"}},
      {7, 2, {LogSeverity::Warning, "Core", "LocalScanner", "Unknown log level from qirm, message: m"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.expected.message + " " + test.expected.category);
    host.written.clear();
    bridge.Log(static_cast<qirm::LogLevel>(test.level), static_cast<qirm::LogComponent>(test.component), 0, "m");
    ASSERT_EQ(host.written.size(), 1u);
    EXPECT_EQ(host.written[0], test.expected);
  }
  EXPECT_TRUE(host.asked.empty()) << "logging does not ask the enabled function";

  host.written.clear();
  // A null message is written as an empty string rather than dropped.
  bridge.Log(qirm::LogLevel::error, qirm::LogComponent::core, 0, nullptr);
  ASSERT_EQ(host.written.size(), 1u);
  EXPECT_EQ(host.written[0].message, "");
}

// The enabled query uses the same translation. With minimum Warning, only Error-level queries
// pass, and the unknown level 7 is asked as Error.
TEST(CoreLoggerWrapper, EnabledAsksTheHostWithTheTranslatedLevel) {
  HostLog host;
  host.minimum = LogSeverity::Warning;
  CoreLoggerWrapperQirm bridge(host.Wrapper());
  struct Case {
    std::uint32_t level;
    std::uint32_t component;
    bool enabled;
    Line asked;
  } cases[] = {
      {0, 3, true, {LogSeverity::Error, "Core", "ProtectionCloud", ""}},
      {2, 0, false, {LogSeverity::Information, "Core", "CoreSdk", ""}},
      {3, 9, false, {LogSeverity::Debug, "Core", "CoreSdk9", ""}},
      {7, 4, true, {LogSeverity::Error, "Core", "UrlCloud", ""}},  // unknown level counts as Error
  };
  for (const auto& test : cases) {
    host.asked.clear();
    EXPECT_EQ(bridge.IsEnabled(static_cast<qirm::LogLevel>(test.level), static_cast<qirm::LogComponent>(test.component)),
              test.enabled);
    ASSERT_EQ(host.asked.size(), 1u);
    EXPECT_EQ(host.asked[0], test.asked);
  }
  EXPECT_TRUE(host.written.empty());
}

TEST(CoreLoggerWrapper, MissingFunctionsAndLoggerAreHarmless) {
  // With no callbacks at all, every severity counts as enabled, and a write returns without
  // output.
  CoreLoggerWrapper silent(Logging::LogCallbacksV2{nullptr, nullptr, nullptr, nullptr});
  for (auto severity : {LogSeverity::Debug, LogSeverity::Critical}) EXPECT_TRUE(silent.ShouldLog(severity, "Core", "x"));
  silent.Write(LogSeverity::Error, "Core", "x", "dropped");

  // Without a logger, the adapter reports every level as enabled and drops the line.
  CoreLoggerWrapperQirm withoutLogger(nullptr);
  EXPECT_TRUE(withoutLogger.IsEnabled(qirm::LogLevel::debug, qirm::LogComponent::core));
  withoutLogger.Log(qirm::LogLevel::debug, qirm::LogComponent::core, 0, "dropped");

  HostLog host;
  // With only a write callback there is nothing to ask, so the line is written after its {}
  // placeholders are filled in order.
  CoreLoggerWrapper writeOnly(Logging::LogCallbacksV2{&host, &HostLog::Write, nullptr, nullptr});
  writeOnly.Log(LogSeverity::Debug, kCoreModule, kLoaderCategory, "{} initialization. Status: {}", "URL checker", "successful");
  ASSERT_EQ(host.written.size(), 1u);
  EXPECT_EQ(host.written[0], (Line{LogSeverity::Debug, "Core", "CoreLoader", "URL checker initialization. Status: successful"}));
}

// Log asks the host first, so a Warning under minimum Error never reaches the write callback.
TEST(CoreLoggerWrapper, FilteredLinesAreNotWritten) {
  HostLog host;
  host.minimum = LogSeverity::Error;
  auto wrapper = host.Wrapper();
  wrapper->Log(LogSeverity::Warning, kCoreModule, kPrefixCategory, "Can't get prefix data");
  wrapper->Log(LogSeverity::Error, kCoreModule, kPrefixCategory, "kept");
  ASSERT_EQ(host.written.size(), 1u);
  EXPECT_EQ(host.written[0].message, "kept");
}

// Status 0 maps to Debug for both. Status 4 is a Warning from a plugin but an Error from the core,
// and 5 is the reverse. Other values, such as 9, are Errors. For status 0 a caller may pass the
// severity to use instead of Debug.
TEST(CoreLoggerWrapper, StatusesChooseTheirLineLevel) {
  struct Case {
    std::uint32_t status;
    LogSeverity plugin;
    LogSeverity core;
  } cases[] = {
      {0, LogSeverity::Debug, LogSeverity::Debug},
      {4, LogSeverity::Warning, LogSeverity::Error},
      {5, LogSeverity::Error, LogSeverity::Warning},
      {9, LogSeverity::Error, LogSeverity::Error},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(PluginStatusSeverity(test.status), test.plugin) << test.status;
    EXPECT_EQ(CoreStatusSeverity(test.status), test.core) << test.status;
  }
  EXPECT_EQ(PluginStatusSeverity(0, LogSeverity::Information), LogSeverity::Information);
}

}  // namespace
