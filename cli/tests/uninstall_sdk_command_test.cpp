/*
 * Tests the uninstallSdk command by calling TvxCmdCommands::UninstallSdk with an
 * UninstallSdkServices whose every hook is a lambda. Each lambda appends a "name arguments" string
 * to `calls` and returns a fixture field, so a test scripts the client by setting fields before
 * Run and then checks the exact order of hook calls. EventRecorder and ReportRecorder are
 * registered through DiObjects in SetUp and unregistered in TearDown, so the usage events and
 * telemetry reports the command posts land in them. Log lines come from LogCapture, and printed
 * output from gtest's stdout capture inside Run.
 */
#include "cli/uninstall_sdk_command.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/di_objects.h"
#include "common/string_utils.h"
#include "common/telemetry_reporter.h"
#include "common/testing/log_capture.h"
#include "common/usage_event_tracker.h"
#include "platform/core/last_error.h"
#include "platform/testing/temp_root.h"

namespace {

using namespace Velqa;
using namespace Velqa::Tarvex;

// One PostEvent call with its three flags kept as passed, so tests can check how each event was
// queued.
struct PostedEvent {
  std::string name;
  UsageEventProperties properties;
  bool addCommon, queue, evenWhenOff;
};

// Stands in for the usage tracker: appends every posted event in posting order and sends nothing
// anywhere.
class EventRecorder : public IUsageEventTracker {
 public:
  void PostEvent(const std::string& name, UsageEventProperties properties, bool addCommon, bool queue,
                 bool evenWhenOff) override {
    events.push_back({name, std::move(properties), addCommon, queue, evenWhenOff});
  }
  std::vector<PostedEvent> events;
};

// Keeps errors and warnings as message/properties pairs in arrival order; the flag is not stored.
class ReportRecorder : public ITelemetryReporter {
 public:
  void ReportError(const std::string& message, const TelemetryProperties& properties) override {
    errors.emplace_back(message, properties);
  }
  void ReportWarning(const std::string& message, const TelemetryProperties& properties, bool withLogs) override {
    warnings.emplace_back(message, properties);
    // A warning posted with withLogs false fails the running test at the moment it is reported.
    EXPECT_TRUE(withLogs);
  }
  std::vector<std::pair<std::string, TelemetryProperties>> errors, warnings;
};

// The command over a scripted client; every call lands in `calls`, in order.
class UninstallSdkCommand : public ::testing::Test {
 protected:
  // Skips unless the effective uid is 0. Otherwise it registers both recorders before any hook is
  // set, so every Run finds them through DiObjects.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the command needs an elevated process";
    DiObjects::Register<IUsageEventTracker>(m_events);
    DiObjects::Register<ITelemetryReporter>(m_reports);
    // Wide names are converted to UTF-8 so the recorded calls compare against plain std::string
    // expectations.
    m_services.initializeTelemetry = [this](const std::wstring& name) { Call("initializeTelemetry " + WideToUtf8(name)); };
    m_services.uninitializeTelemetry = [this] { Call("uninitializeTelemetry"); };
    m_services.initializeMixpanel = [this](std::uint64_t start) { Call("initializeMixpanel " + std::to_string(start)); };
    m_services.uninitializeMixpanel = [this] { Call("uninitializeMixpanel"); };
    // Only the session name is recorded and the GUID is ignored; the returned stopStatus is 0 by
    // default, and a nonzero value is logged but does not stop the command.
    m_services.stopTraceSession = [this](const std::wstring& name, const GUID&) {
      Call("stopTraceSession " + WideToUtf8(name));
      return stopStatus;
    };
    // The ETL path goes into etlPaths rather than `calls` because it lies under the per-run
    // temporary folder and differs from run to run.
    m_services.cleanupEtlTrace = [this](const std::string& tag, const std::wstring& name, const GUID&,
                                        const std::wstring& path) {
      Call("cleanupEtlTrace " + tag + " " + WideToUtf8(name));
      etlPaths.push_back(WideToUtf8(path));
    };
    // Defaults to 777, which then appears as the argument of setUninstallSecurityLevel; 0 makes
    // the command end with 224 before the service is asked.
    m_services.getParentProcessId = [this] {
      Call("getParentProcessId");
      return parent;
    };
    // Always returns false; the success test shows the command still goes on to call uninstall.
    m_services.setUninstallSecurityLevel = [this](DWORD pid) {
      Call("setUninstallSecurityLevel " + std::to_string(pid));
      return false;
    };
    // The call is recorded before the optional throw, so a throwing case still shows "uninstall
    // ..." in `calls`; the pid 4321 is written only when nothing throws, and that is the number
    // printed on success.
    m_services.uninstall = [this](const std::string& parameter, std::uint32_t& pid) {
      Call("uninstall " + parameter);
      if (uninstallThrows) uninstallThrows();
      pid = 4321;
      return uninstallResult;
    };
    // Asked only after a failed uninstall; true suppresses the fallback, e.g. for answers 1460 and
    // 2.
    m_services.isServiceReachable = [this] {
      Call("isServiceReachable");
      return reachable;
    };
    // A case sets fallbackThrows to make the fallback itself fail after it has been recorded.
    m_services.fallbackUninstall = [this] {
      Call("fallbackUninstall");
      if (fallbackThrows) fallbackThrows();
    };
  }
  // Registering nullptr drops the recorders from DiObjects so nothing posts into a finished
  // fixture.
  void TearDown() override {
    DiObjects::Register<IUsageEventTracker>(nullptr);
    DiObjects::Register<ITelemetryReporter>(nullptr);
  }

  void Call(const std::string& what) { calls.push_back(what); }
  // rfind(prefix, 0) == 0 is a starts-with test, so "uninstall " matches "uninstall Yoc42" and
  // also the bare "uninstall " recorded for an empty parameter.
  bool Called(const std::string& prefix) const {
    for (const auto& call : calls)
      if (call.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Captures stdout only around the command, so `output` holds exactly what it printed, e.g.
  // "4321\n" on success. The default parameter is empty.
  int Run(const std::string& parameter = "") {
    ::testing::internal::CaptureStdout();
    const int result = TvxCmdCommands::UninstallSdk(parameter, m_services);
    output = ::testing::internal::GetCapturedStdout();
    return result;
  }
  // Event names in posting order, for exact comparison of which events were sent.
  std::vector<std::string> EventNames() const {
    std::vector<std::string> names;
    for (const auto& event : m_events->events) names.push_back(event.name);
    return names;
  }
  // Returns the first event with that name, or nullptr; tests use nullptr to assert that an event
  // was not posted.
  const PostedEvent* Event(const std::string& name) const {
    for (const auto& event : m_events->events)
      if (event.name == name) return &event;
    return nullptr;
  }

  // A fresh temporary system root and log capture are made for each test.
  Platform::Testing::TempSystemRoot m_root;
  Logging::Testing::LogCapture m_log;
  // Shared pointers, so the object registered in DiObjects is the same one the test reads.
  std::shared_ptr<EventRecorder> m_events = std::make_shared<EventRecorder>();
  std::shared_ptr<ReportRecorder> m_reports = std::make_shared<ReportRecorder>();
  UninstallSdkServices m_services;

  // The defaults script a clean success: trace stop succeeds, parent 777, client answers 0,
  // service unreachable, and nothing throws.
  ULONG stopStatus = 0;
  DWORD parent = 777;
  int uninstallResult = 0;
  std::function<void()> uninstallThrows;
  bool reachable = false;
  std::function<void()> fallbackThrows;

  // Every hook call in order; tests clear it between runs of the same fixture.
  std::vector<std::string> calls;
  std::vector<std::string> etlPaths;
  std::string output;
};

// The hooks must run in this exact sequence: telemetry and Mixpanel start (with start 0), then the
// trace stop, then the two ETL cleanups, then the parent pid, then the security level for that
// pid, then the uninstall with the parameter. Mixpanel and telemetry are then shut down in the
// reverse order.
TEST_F(UninstallSdkCommand, SuccessPrintsTheUninstallerAndReportsOnlyTheTrigger) {
  EXPECT_EQ(Run("Yoc42"), 0);
  EXPECT_EQ(output, "4321\n");
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "initializeTelemetry uninstall",
                       "initializeMixpanel 0",
                       "stopTraceSession TvxTrace_ADCBB346-B508-4FCD-AE63-CC27DB861FA5",
                       "cleanupEtlTrace SystemProcessValidation TvxSystemProcessValidation_7B2C8F4A-E1D3-4A5B-9C6E-8F1A2B3C4D5E",
                       "cleanupEtlTrace LuaCrash TvxLuaCrash_75FE3017-EC86-4446-BFB8-E9938BA74500",
                       "getParentProcessId",
                       "setUninstallSecurityLevel 777",
                       "uninstall Yoc42",
                       "uninitializeMixpanel",
                       "uninitializeTelemetry",
                   }));
  // The reporters' ETL files sit in the temporary folder.
  ASSERT_EQ(etlPaths.size(), 2u);
  // Each path must start with a drive letter and contain backslashes, i.e. a Windows-style path,
  // ending in the session prefix plus ".etl".
  EXPECT_TRUE(std::regex_match(etlPaths[0], std::regex("[A-Z]:\\\\.*\\\\TvxSystemProcessValidation\\.etl"))) << etlPaths[0];
  EXPECT_TRUE(std::regex_match(etlPaths[1], std::regex("[A-Z]:\\\\.*\\\\TvxLuaCrash\\.etl"))) << etlPaths[1];

  // A success posts only the trigger; "TVX Uninstallation Finished" is never sent.
  ASSERT_EQ(EventNames(), std::vector<std::string>{"TVX Uninstallation Commandline Trigger"});
  const PostedEvent& trigger = m_events->events[0];
  EXPECT_FALSE(trigger.addCommon);
  EXPECT_TRUE(trigger.queue);
  EXPECT_FALSE(trigger.evenWhenOff);
  // Result is the client's answer as text; "N/A" stands in for a missing unique ID.
  EXPECT_EQ(trigger.properties.at("Result"), "0");
  EXPECT_EQ(trigger.properties.at("Parameter"), "Yoc42");
  EXPECT_EQ(trigger.properties.at("Unique ID"), "N/A");
  // Only the presence of these keys is checked, since their values depend on the machine running
  // the test.
  for (const char* key : {"Tvx Version", "OS bitness", "TVX bitness", "OS type"}) EXPECT_TRUE(trigger.properties.count(key));
  // The test runner's parent is the first ancestor: a live process with a readable program.
  EXPECT_FALSE(trigger.properties.at("Parent 1 Path").empty());
  // The hash must be exactly 64 hex digits, i.e. 256 bits.
  EXPECT_TRUE(std::regex_match(trigger.properties.at("Parent 1 Hash"), std::regex("[0-9a-fA-F]{64}")))
      << trigger.properties.at("Parent 1 Hash");
  // A success sends neither an error nor a warning report.
  EXPECT_TRUE(m_reports->errors.empty());
  EXPECT_TRUE(m_reports->warnings.empty());
}

// Each case sets the client's answer, the throws and reachability, then checks the exit code,
// whether the fallback ran, and whether the run counts as finished or aborted.
TEST_F(UninstallSdkCommand, ResultDecidesFallbackAbortAndReports) {
  // Clears the last error before throwing, so the exit code can only come from the exception's
  // code; "cut" is the what() prefix checked in the warning.
  const auto systemError = [](int code) {
    return [code] {
      SetLastError(0);
      throw std::system_error(code, Platform::Win32Category(), "cut");
    };
  };
  // Aborted runs here are 1460 and 1223; 2, 1236 and 5 finish. Fallback runs for 2 and 1236 when
  // unreachable, and for 1460 only when unreachable. A failing fallback gives its last error, or
  // -2 when that is 0; a thrown system error gives its code, or -1 for code 0.
  const struct {
    const char* name;
    int answer;
    std::function<void()> uninstallThrows;
    bool reachable;
    std::function<void()> fallbackThrows;
    int exitCode;
    bool fallback;
    bool finished;  // "TVX Uninstallation Finished" and the telemetry error
  } cases[] = {
      {"service stopped", 2, nullptr, false, nullptr, 2, true, true},
      {"refused during the handshake", 1236, nullptr, false, nullptr, 1236, true, true},
      {"timed out, unreachable", 1460, nullptr, false, nullptr, 1460, true, false},
      {"timed out, still reachable", 1460, nullptr, true, nullptr, 1460, false, false},
      {"service stopped but reachable again", 2, nullptr, true, nullptr, 2, false, true},
      {"cancelled by the user", 1223, nullptr, false, nullptr, 1223, false, false},
      {"refused by the service", 5, nullptr, false, nullptr, 5, false, true},
      {"fallback fails too", 2, nullptr, false, [] { SetLastError(0); throw std::runtime_error("no fltmc"); }, -2, true, true},
      {"fallback fails with an error", 2, nullptr, false, [] { SetLastError(1359); throw std::runtime_error("x"); }, 1359, true, true},
      {"client throws a system error", 0, systemError(1359), false, nullptr, 1359, false, true},
      {"client throws a system error without number", 0, systemError(0), false, nullptr, -1, false, true},
  };
  // The fixture is shared across cases, so every recorder, the log and the scripted fields are
  // reset before each run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    m_events->events.clear();
    m_reports->errors.clear();
    m_reports->warnings.clear();
    m_log.Clear();
    uninstallResult = c.answer;
    uninstallThrows = c.uninstallThrows;
    reachable = c.reachable;
    fallbackThrows = c.fallbackThrows;
    // Without this, a last error left by the previous case could become this case's exit code.
    SetLastError(0);

    EXPECT_EQ(Run(), c.exitCode);
    // Only a successful uninstall prints a pid, and no case here succeeds.
    EXPECT_EQ(output, "") << "no uninstaller to print";
    EXPECT_EQ(Called("fallbackUninstall"), c.fallback);
    // Telemetry is shut down last on every path, including throws and aborts.
    EXPECT_EQ(calls.back(), "uninitializeTelemetry");
    const auto* trigger = Event("TVX Uninstallation Commandline Trigger");
    ASSERT_NE(trigger, nullptr);
    // For an answer case this is the answer; when the client threw, it is the derived exit code,
    // e.g. 1359 or -1.
    EXPECT_EQ(trigger->properties.at("Result"), std::to_string(c.uninstallThrows ? c.exitCode : c.answer))
        << "the trigger carries the client's result";
    EXPECT_EQ(trigger->properties.at("Parameter"), "N/A");
    EXPECT_EQ(trigger->properties.count("Error Code"), 0u);

    // A finished run carries Error Code and the fallback flag but not Result, sends one error
    // report with the code, and logs one "finished" line. An aborted run logs one "aborted" line
    // and reports nothing.
    const auto* finished = Event("TVX Uninstallation Finished");
    EXPECT_EQ(finished != nullptr, c.finished);
    const std::string code = std::to_string(c.exitCode);
    if (finished) {
      EXPECT_EQ(finished->properties.at("Error Code"), code);
      EXPECT_EQ(finished->properties.at("Fallback uninstall attempted"), c.fallback ? "true" : "false");
      EXPECT_EQ(finished->properties.count("Result"), 0u) << "the record without the trigger's entries";
      EXPECT_FALSE(finished->addCommon);
      EXPECT_TRUE(finished->queue);
      EXPECT_FALSE(finished->evenWhenOff);
      ASSERT_EQ(m_reports->errors.size(), 1u);
      EXPECT_EQ(m_reports->errors[0].first, "Uninstall SDK failed");
      EXPECT_EQ(m_reports->errors[0].second, (TelemetryProperties{{"code", code}}));
      EXPECT_EQ(m_log.Count("The uninstallation finished with error: " + code), 1u);
    } else {
      EXPECT_TRUE(m_reports->errors.empty());
      EXPECT_EQ(m_log.Count("The uninstallation attempt was aborted with error: " + code), 1u);
    }
    // A warning is sent only when the client threw. Its three properties come in fixed order, and
    // the exception text only has to start with "cut", because std::system_error adds the code's
    // own message to what().
    if (c.uninstallThrows) {
      ASSERT_EQ(m_reports->warnings.size(), 1u);
      EXPECT_EQ(m_reports->warnings[0].first, "Uninstall SDK via client-server failed");
      const auto& properties = m_reports->warnings[0].second;
      ASSERT_EQ(properties.size(), 3u);
      EXPECT_EQ(properties[0], (std::pair<std::string, std::string>{
                                   "error_text", "Uninstall SDK using client-server communication failed"}));
      EXPECT_EQ(properties[1].first, "exception");
      EXPECT_EQ(properties[1].second.rfind("cut", 0), 0u) << properties[1].second;
      EXPECT_EQ(properties[2], (std::pair<std::string, std::string>{"error_code", code}));
    } else {
      EXPECT_TRUE(m_reports->warnings.empty());
    }
    // The fallback failure is logged once, only when the fallback threw.
    EXPECT_EQ(m_log.Count("Fallback uninstaller also failed. Error: <"), c.fallbackThrows ? 1u : 0u);
  }
}

// A hyphen, 257 letters and a blank are each refused with 87 before any hook runs, and no event is
// posted.
TEST_F(UninstallSdkCommand, RefusedParameterChangesNothing) {
  for (const std::string& parameter : {std::string("a-b"), std::string(257, 'a'), std::string("a b")}) {
    calls.clear();
    EXPECT_EQ(Run(parameter), 87) << parameter;
    EXPECT_TRUE(calls.empty()) << "nothing touched";
  }
  EXPECT_TRUE(m_events->events.empty());
  EXPECT_EQ(m_log.Count("Uninstall command cannot be started. The given extra parameter is invalid"), 3u);
  // 256 letters run to success, so the length limit is inclusive at 256.
  EXPECT_EQ(Run(std::string(256, 'a')), 0) << "256 letters pass";
}

// With parent 0, the trace has already been stopped, but neither the security level nor the
// uninstall is attempted. Telemetry is still shut down last, and no event is posted.
TEST_F(UninstallSdkCommand, MissingParentEndsBeforeTheServiceIsAsked) {
  parent = 0;
  EXPECT_EQ(Run(), 224);
  EXPECT_FALSE(Called("uninstall "));
  EXPECT_FALSE(Called("setUninstallSecurityLevel"));
  EXPECT_TRUE(Called("stopTraceSession"));
  EXPECT_EQ(calls.back(), "uninitializeTelemetry");
  EXPECT_TRUE(m_events->events.empty()) << "nothing is reported";
  EXPECT_EQ(m_log.Count("Can't get parent's PID"), 1u);
}

// A failed trace stop is logged with the session name and status, and the run still returns 0.
TEST_F(UninstallSdkCommand, AbsentSubsystemsAndFailedTraceStopsDoNotStopTheUninstall) {
  stopStatus = 5;
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(m_log.Count("Failed to stop trace session TvxTrace_ADCBB346-B508-4FCD-AE63-CC27DB861FA5, error 5"), 1u);

  // With these hooks null the command skips them, leaving only the three hooks it needs; the empty
  // parameter shows as "uninstall ".
  m_services.initializeTelemetry = nullptr;
  m_services.uninitializeTelemetry = nullptr;
  m_services.initializeMixpanel = nullptr;
  m_services.uninitializeMixpanel = nullptr;
  m_services.stopTraceSession = nullptr;
  m_services.cleanupEtlTrace = nullptr;
  calls.clear();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"getParentProcessId", "setUninstallSecurityLevel 777", "uninstall "}));
}

}  // namespace
