// The firewall module's notifications through the entry the module calls, with
// recording callbacks, a recording behaviour protection and no module loaded.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/json_text.h"
#include "common/testing/json_value.h"
#include "common/testing/log_capture.h"
#include "common/testing/recording_telemetry_report.h"
#include "netprotection/firewall_configurator_service.h"
#include "netprotection/firewall_engine.h"
#include "netprotection/telemetry_specs.h"
#include "netprotection/testing/recording_wardel.h"
#include "platform/core/heap.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace {

using namespace Velqa::Tarvex;
using Velqa::Testing::ParseJson;

// The reply as the module gets it; nullopt for none.
std::optional<std::string> NotifyEngine(FirewallEngine& engine, const char* method, const char* params) {
  // Calls the entry as the module does, with 0 and the engine as context. It copies any reply and
  // frees it from the process heap, so the entry has to allocate it there.
  char* reply = FirewallNotifyCallback(method, params, 0, &engine);
  if (!reply) return std::nullopt;
  std::string text(reply);
  HeapFree(GetProcessHeap(), 0, reply);
  return text;
}

// Built with the same JSON writer as the replies, so the comparison is byte for byte; 1359 is the
// code each expected error reply uses.
std::string ErrorReply(const std::string& message) {
  Json::Value error;
  error["error"]["code"] = 1359;
  error["error"]["message"] = message;
  return Velqa::JsonToString(error);
}

// What the JSON library says when `convert` fails.
template <class Convert>
std::string LibraryMessage(Convert convert) {
  // Taking the message from the library keeps expectations right whatever wording the JSON library
  // uses; "<converted>" shows that no exception came.
  try {
    convert();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<converted>";
}

class FirewallNotificationTest : public ::testing::Test {
 protected:
  // The engine is never started, so no module is loaded and the entry is exercised alone.
  FirewallNotificationTest() {
    Velqa::GetConfigStorage().SetFilePath(Platform::ToWindowsPath(m_root.Path() / "Tarvex.json"));
  }
  ~FirewallNotificationTest() override {
    DiObjects::Clear();
  }
  // Records every callback; each returns `m_receivers`.
  void Record() {
    // The comma expressions record the alert first and then return 0 for status, or m_receivers
    // for the rest. Replies that carry a "receivers" count show that value.
    m_engine.SetStatusCallback([this](ProtectionStatus status) { return m_statuses.push_back(status), 0; });
    m_engine.SetAppInspectCallback([this](const FirewallAlert& a) { return m_inspected.push_back(a), m_receivers; });
    m_engine.SetNetMessageCallback([this](const FirewallAlert& a) { return m_events.push_back(a), m_receivers; });
    m_engine.SetIdsAlertCallback([this](const IdsAlert& a) { return m_intrusions.push_back(a), m_receivers; });
    m_engine.SetConnectionInspectCallback(
        [this](const ConnectionAlert& a) { return m_connections.push_back(a), m_receivers; });
  }
  std::optional<std::string> Notify(const char* method, const char* params) {
    return NotifyEngine(m_engine, method, params);
  }

  Platform::Testing::TempSystemRoot m_root;
  Logging::Testing::LogCapture m_log;
  FirewallEngine m_engine{L"TarvexService"};
  int m_receivers = 2;
  std::vector<ProtectionStatus> m_statuses;
  std::vector<FirewallAlert> m_inspected, m_events;
  std::vector<IdsAlert> m_intrusions;
  std::vector<ConnectionAlert> m_connections;
};

// No callbacks are set here, so inspections answer receivers 0. Inspect IDs of -1 or 4294967296,
// and null params, fail with the engine's own message, while 2147483648 and 4294967295 fail with
// the library's out-of-int message. A missing or non-object file, an array, empty text and bad
// feed params get their own errors, and the other methods give no reply.
TEST_F(FirewallNotificationTest, EdgeCasesGetTheirReplies) {
  const std::optional<std::string> none;
  // The message asInt gives for a value one past INT_MAX.
  const std::string kOutOfInt = LibraryMessage([] { (void)ParseJson("2147483648").asInt(); });
  const struct {
    const char* method;
    const char* params;
    std::optional<std::string> reply;
  } cases[] = {
      {"method_app_inspect", nullptr, ErrorReply("failed to parse inspect ID")},
      {"method_app_inspect", R"({"inspect_context":{"inspect_id":7},"file":{}})", R"({"receivers":0})"},
      {"method_app_inspect", R"({"inspect_context":{"inspect_id":-1},"file":{}})", ErrorReply("failed to parse inspect ID")},
      {"method_app_event", R"({"inspect_context":{"inspect_id":4294967296},"file":{}})",
       ErrorReply("failed to parse inspect ID")},
      {"method_app_inspect", R"({"inspect_context":{"inspect_id":2147483648},"file":{}})", ErrorReply(kOutOfInt)},
      {"method_app_inspect", R"({"inspect_context":{"inspect_id":4294967295},"file":{}})", ErrorReply(kOutOfInt)},
      {"method_app_inspect", R"({"inspect_context":{"inspect_id":1}})", ErrorReply("failed to parse 'file' value")},
      {"method_app_inspect", R"({"inspect_context":{"inspect_id":1},"file":"C:\\a.exe"})",
       ErrorReply("failed to parse 'file' value")},
      {"method_app_event", "[1]", ErrorReply("unexpected json type")},
      {"method_connection_inspect", "{}", R"({"receivers":0})"},
      {"method_unknown", "{}", none},
      {"method_traffic_feed", "x", ErrorReply("invalid input params")},
      {"method_traffic_feed", "{}", none},
      {"method_fire_ids_alert", "", ErrorReply("invalid input json")},
      {"method_fire_ids_alert", "{}", none},
      {"method_notify_engine_status", "{}", none},
      {"method_send_telemetry", R"({"report":"12"})", none},
      {"method_send_telemetry", R"({"report":-1})", none},
      {"method_fire_configuration_changed", "not json", none},
      {"method_ask_wardel", "{}", none},
  };
  // Each expected reply is compared as an optional, so no reply and an empty reply differ.
  for (const auto& c : cases) {
    EXPECT_EQ(Notify(c.method, c.params), c.reply) << c.method << " " << (c.params ? c.params : "<null>");
  }
  // A null or empty method, or a null context, returns null.
  EXPECT_EQ(FirewallNotifyCallback(nullptr, "{}", 0, &m_engine), nullptr);
  EXPECT_EQ(FirewallNotifyCallback("", "{}", 0, &m_engine), nullptr);
  EXPECT_EQ(FirewallNotifyCallback("method_app_inspect", "{}", 0, nullptr), nullptr);
  // The string report and the negative report are not taken as addresses, so no telemetry line is
  // logged.
  EXPECT_EQ(m_log.Count("[Telemetry]"), 0u) << "a report that is no address is not submitted";
}

// Members are read from inspect_context and file. The numeric parent PID 1234 becomes the text
// "1234", company is ignored, and the prompt line shows the id, path and sha256.
TEST_F(FirewallNotificationTest, ApplicationAlertsReachTheirCallbacksWithTheirLogLines) {
  Record();
  const char* inspect = R"({"inspect_context":{"inspect_id":7,"inspect_type":2,"rule_id":"r1"},
      "file":{"app_path":"C:\\a.exe","sha256":"ab","process_parent_pid":1234,"app_name":"A","pid":99,
              "app_cmd_line":"a -x","lastmodified":"2026-01-01","company":"ignored"}})";
  // The receivers count is the value Record's callbacks return.
  EXPECT_EQ(Notify("method_app_inspect", inspect), R"({"receivers":2})");
  ASSERT_EQ(m_inspected.size(), 1u);
  const FirewallAlert& alert = m_inspected[0];
  EXPECT_EQ(alert.inspectId, 7);
  EXPECT_EQ(alert.inspectType, 2);
  EXPECT_EQ(alert.ruleId, "r1");
  EXPECT_EQ(alert.path, "C:\\a.exe");
  EXPECT_EQ(alert.name, "A");
  EXPECT_EQ(alert.pid, 99);
  EXPECT_EQ(alert.commandLine, "a -x");
  EXPECT_EQ(alert.lastWriteTime, "2026-01-01");
  EXPECT_EQ(alert.parentPid, "1234");
  EXPECT_EQ(alert.company, "");
  EXPECT_EQ(m_log.Count("[Inspect:7] [Prompt] 'C:\\a.exe' ab"), 1u);

  // An app event gives no reply. A missing parent PID reads "0", and decision 2 logs as Block with
  // no id in the tag.
  EXPECT_EQ(Notify("method_app_event", R"({"inspect_context":{"inspect_id":8},"file":{"app_path":"C:\\b.exe",
      "sha256":"cd"},"answer_decision":2})"), std::nullopt);
  ASSERT_EQ(m_events.size(), 1u);
  EXPECT_EQ(m_events[0].parentPid, "0");
  EXPECT_EQ(m_log.Count("[Inspect] [Block] 'C:\\b.exe' cd"), 1u);
  // Decision 9 maps to no name, and empty members log as empty text.
  EXPECT_EQ(Notify("method_app_event", R"({"inspect_context":{"inspect_id":9},"file":{},"answer_decision":9})"),
            std::nullopt);
  EXPECT_EQ(m_log.Count("[Inspect] [] '' "), 1u) << "an unknown decision has no text";

  EXPECT_EQ(Notify("method_app_inspect", R"({"inspect_context":{"inspect_id":1},"file":{"app_path":{}}})"),
            ErrorReply(LibraryMessage([] { (void)Json::Value(Json::objectValue).asString(); })))
      << "a member of the wrong kind fails with the library's message";
}

TEST_F(FirewallNotificationTest, ConnectionAndIntrusionAlertsAreReadWithTheirDefaults) {
  Record();
  // A pid beyond 32 bits is kept whole, inbound 5 reads as true, and localAddressType 4294967295
  // wraps to -1; the reply carries the 2 receivers.
  EXPECT_EQ(Notify("method_connection_inspect", R"({"time":"t","inspectId":"c1",
      "process":{"pid":12345678901,"path":"C:\\c.exe","sessionId":2,"sid":"S-1"},
      "network":{"inbound":5,"family":2,"localAddressType":4294967295,"localAddress":"10.0.0.1","localPort":80,
                 "remoteAddress":"10.0.0.5","remoteDomain":"evil.example","remotePort":443,"protocol":6}})"),
            R"({"receivers":2})");
  ASSERT_EQ(m_connections.size(), 1u);
  const ConnectionAlert& connection = m_connections[0];
  EXPECT_EQ(connection.inspectId, "c1");
  EXPECT_EQ(connection.pid, 12345678901u);
  EXPECT_TRUE(connection.inbound);
  EXPECT_EQ(connection.localAddressType, -1);
  EXPECT_EQ(connection.remoteDomain, "evil.example");
  EXPECT_EQ(connection.protocol, 6);
  EXPECT_EQ(connection.remoteAddressType, 0) << "missing members are 0";

  // The blocked alert logs the domain in parentheses and the period. The bare one logs "Detected"
  // without a domain, so no "(" follows its address.
  EXPECT_EQ(Notify("method_fire_ids_alert", R"({"remoteAddr":"10.0.0.5","remoteDomain":"evil.example",
      "blocked":true,"blockPeriod":300,"type":3,"ruleId":"i1"})"), std::nullopt);
  EXPECT_EQ(Notify("method_fire_ids_alert", R"({"remoteAddr":"10.0.0.6"})"), std::nullopt);
  ASSERT_EQ(m_intrusions.size(), 2u);
  EXPECT_EQ(m_intrusions[0].type, 3);
  EXPECT_EQ(m_intrusions[0].ruleId, "i1");
  EXPECT_EQ(m_log.Count("[Intrusion] Blocked port scan from 10.0.0.5 (evil.example) for 300 seconds"), 1u);
  EXPECT_EQ(m_log.Count("[Intrusion] Detected port scan from 10.0.0.6"), 1u);
  EXPECT_EQ(m_log.Count("10.0.0.6 ("), 0u);
}

// A missing code or code 0 reports status 1 each time and ignores the message. Code 5 logs the
// code in hex with the message and stops the engine, which reports no status because it never ran.
TEST_F(FirewallNotificationTest, EngineStatusReportsARunningEngineOrLogsAndStops) {
  Record();
  EXPECT_EQ(Notify("method_notify_engine_status", "{}"), std::nullopt);
  EXPECT_EQ(Notify("method_notify_engine_status", R"({"code":0,"message":"ignored"})"), std::nullopt);
  EXPECT_EQ(m_statuses, (std::vector<ProtectionStatus>{1, 1}));
  EXPECT_EQ(Notify("method_notify_engine_status", R"({"code":5,"message":"no driver"})"), std::nullopt);
  EXPECT_EQ(m_log.Count("Engine failed to start: 0x5 \"no driver\""), 1u);
  EXPECT_EQ(m_log.Count("Engine stop"), 1u);
  EXPECT_EQ(m_statuses.size(), 2u) << "an engine that was not running reports nothing";
}

// Without a registered service nothing is asked. Once one is registered, each feed text goes to
// the module whole as kind 0, and ask_wardel passes its params text as the question and returns
// the answer. With the module taken away, feeds are dropped.
TEST_F(FirewallNotificationTest, TheBehaviourProtectionGetsTheFeedAndAnswersTheQuestions) {
  EXPECT_EQ(Notify("method_ask_wardel", R"({"getInfoType":1})"), std::nullopt) << "no service, no reply";
  auto wardel = std::make_shared<Testing::RecordingWardelService>();
  wardel->answer = R"({"trusted":true})";
  DiObjects::Register<IWardelProtectionService>(wardel);
  const std::string feed(1024, 'f');
  EXPECT_EQ(Notify("method_traffic_feed", feed.c_str()), std::nullopt);
  EXPECT_EQ(Notify("method_traffic_feed", "ab"), std::nullopt);
  EXPECT_EQ(wardel->module->SensorInfo(),
            (std::vector<std::pair<std::uint32_t, std::string>>{{0, feed}, {0, "ab"}}));
  // The reply is the answer text unchanged, and the question recorded is the exact params text.
  EXPECT_EQ(Notify("method_ask_wardel", R"({"getInfoType":1})"), R"({"trusted":true})");
  EXPECT_EQ(wardel->questions, std::vector<std::string>{R"({"getInfoType":1})"});
  wardel->answer.clear();
  EXPECT_EQ(Notify("method_ask_wardel", "{}"), std::nullopt) << "an empty answer is no reply";

  // The test keeps its own reference, so the recorded texts stay readable after the service drops
  // the module.
  auto module = wardel->module;
  wardel->module = nullptr;
  EXPECT_EQ(Notify("method_traffic_feed", "cd"), std::nullopt);
  EXPECT_EQ(module->SensorInfo().size(), 2u) << "without its module nothing is fed";
}

// Both change notifications are published under "firewallconfigurator" with null data, whether the
// params were "{}" or "[]".
TEST_F(FirewallNotificationTest, ChangeEventsGoOutUnderTheConfigurator) {
  EXPECT_EQ(Notify("method_fire_ids_changed", nullptr), std::nullopt) << "no configurator: nothing";
  auto configurator = std::make_shared<FirewallConfiguratorService>();
  std::vector<std::string> published;
  configurator->SetEventCallback([&](const std::string& service, const std::string& event, const Json::Value& data) {
    published.push_back(service + " " + event + " " + Velqa::JsonToString(data));
    return 4;
  });
  DiObjects::Register<IFirewallConfiguratorService>(configurator);
  EXPECT_EQ(Notify("method_fire_configuration_changed", "{}"), std::nullopt);
  EXPECT_EQ(Notify("method_fire_ids_changed", "[]"), std::nullopt);
  EXPECT_EQ(published, (std::vector<std::string>{"firewallconfigurator ConfigurationChanged null",
                                                 "firewallconfigurator IdsChanged null"}));
}

// Each report is submitted asynchronously and logged with Describe's text, in which the 10 bytes
// of data show as "10".
TEST_F(FirewallNotificationTest, ReportsAreSubmittedWhileTelemetryIsOnAndFailuresOnlyLogged) {
  auto factory = std::make_shared<Velqa::Testing::RecordingReportFactory>();
  DiObjects::Register<Velqa::Telemetry::ITelemetryReportFactory>(factory);
  const std::string data = R"({"rule":1})";
  FirewallSdk::TelemetrySpecs::Attachment attachment{};
  attachment.data = data.data();
  attachment.dataSize = data.size();
  attachment.kind = 1;
  FirewallSdk::TelemetrySpecs::Report spec{};
  spec.version = FirewallSdk::TelemetrySpecs::kReportVersion;
  spec.category = 3;
  spec.subcategory = 7;
  spec.attachments = &attachment;
  spec.attachmentCount = 1;
  // The spec lives in the test's memory, and its address goes out as a decimal number in "report",
  // which the entry reads back as the spec in this process.
  const std::string report = R"({"report":)" + std::to_string(reinterpret_cast<std::uintptr_t>(&spec)) + "}";

  EXPECT_EQ(Notify("method_send_telemetry", report.c_str()), std::nullopt);
  auto reports = factory->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].category, 3u);
  ASSERT_EQ(reports[0].attachments.size(), 1u);
  EXPECT_EQ(reports[0].attachments[0].content, data);
  EXPECT_TRUE(reports[0].submittedAsync);
  EXPECT_EQ(m_log.Count("[Telemetry] Reported [3-7/async, {10 -> json/}] in "), 1u);

  // A factory failure is logged as a warning ending with its error code, and the module still gets
  // no reply.
  factory->answer = Velqa::Telemetry::kReportNotInitialized;
  EXPECT_EQ(Notify("method_send_telemetry", report.c_str()), std::nullopt) << "a failure is not the module's";
  const auto lines = m_log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().level, Logging::LogSeverity::Warning);
  EXPECT_TRUE(lines.back().message.starts_with("[Telemetry] Failed to report [3-7/async, {10 -> json/}] in "))
      << lines.back().message;
  EXPECT_TRUE(lines.back().message.ends_with(" with error code 3"))
      << lines.back().message;

  // With Telemetry set to off, nothing new reaches the factory; the count of 2 includes the failed
  // attempt.
  Velqa::GetConfigStorage().Set("Telemetry", "off");
  EXPECT_EQ(Notify("method_send_telemetry", report.c_str()), std::nullopt);
  EXPECT_EQ(factory->Reports().size(), 2u) << "nothing while telemetry is off";
}

}  // namespace
