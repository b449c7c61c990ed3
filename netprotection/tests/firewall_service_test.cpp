// The "firewall" service in the process: its answers without an engine, and the
// five engine callbacks turned into events, also after the service is gone.

#include "netprotection/firewall_service.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/json_text.h"
#include "common/testing/json_value.h"
#include "platform/core/heap.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace {

using namespace Velqa::Tarvex;
using Velqa::Testing::ParseJson;

// Tests the firewall service against a temporary system root whose Tarvex.json serves as the
// configuration file. Request calls HandleMessage the way a client would. Module plays the network
// module: it calls FirewallNotifyCallback with the engine as context and frees the reply from the
// process heap. Sink installs an event callback that records each published event as "name event
// json" and returns a fixed receiver count. The fixture clears the registered DI objects on
// destruction, so an engine registered by one test does not reach the next.
class FirewallServiceTest : public ::testing::Test {
 protected:
  FirewallServiceTest() {
    Velqa::GetConfigStorage().SetFilePath(Platform::ToWindowsPath(m_root.Path() / "Tarvex.json"));
  }
  ~FirewallServiceTest() override { DiObjects::Clear(); }

  // The params default to the text null, so methods without parameters receive a null value.
  static Json::Value Request(FirewallService& service, const std::string& method, const std::string& params = "null") {
    return service.HandleMessage(method, ParseJson(params), 1, false);
  }
  // The module's reply to a notification; empty for none.
  static std::string Module(FirewallEngine& engine, const char* method, const char* params) {
    // The callback allocates its reply on the process heap, so the text is copied before HeapFree
    // releases it; a null reply means the notification had nothing to answer.
    char* reply = FirewallNotifyCallback(method, params, 0, &engine);
    if (!reply) return {};
    std::string text(reply);
    HeapFree(GetProcessHeap(), 0, reply);
    return text;
  }
  void Sink(FirewallService& service, int count) {
    service.SetEventCallback([this, count](const std::string& name, const std::string& event, const Json::Value& data) {
      m_published.push_back(name + " " + event + " " + Velqa::JsonToString(data));
      // The returned count is what the engine hands back to the module, and it shows up as
      // {"receivers":n} in the replies checked below.
      return count;
    });
  }

  Platform::Testing::TempSystemRoot m_root;
  std::vector<std::string> m_published;
};

TEST_F(FirewallServiceTest, WithoutAnEngineEveryRequestAnswersItsEmptyResult) {
  FirewallService service;
  EXPECT_EQ(service.GetName(), "firewall");
  // Each case pairs a method and its parameters with the exact reply expected without an engine:
  // false, zeros, an empty token or null.
  const struct {
    const char* method;
    const char* params;
    const char* result;
  } cases[] = {
      {"IsActive", "null", R"({"result":false})"},
      {"RuntimeInfo", "null",
       R"({"result":{"isRunning":false,"sensorEnabled":false,"inspectorEnabled":false,"intrusionEnabled":false,
           "sensorEvents":0,"inspectorEvents":0,"intrusionEvents":0}})"},
      {"FirewallEventsStartEnumeration", R"({"filter":"a.exe"})", R"({"result":""})"},
      {"FirewallEventsNext", R"({"enumToken":"e","maxItems":10})", "null"},
      {"FirewallEventsSeek", R"({"enumToken":"e","skip":1})", R"({"result":false})"},
      {"FirewallEventsStopEnumeration", R"({"enumToken":"e"})", "null"},
      {"Start", "null", "null"},
      {"StartNetworkSensor", "null", "null"},
  };
  // Compared as texts: the counts are unsigned in the record.
  for (const auto& c : cases)
    EXPECT_EQ(Velqa::JsonToString(Request(service, c.method, c.params)), Velqa::JsonToString(ParseJson(c.result)))
        << c.method;

  // Method names are matched exactly and with case: "start" is not "Start", so each of these
  // throws system_error 127 with a text that begins with Method not found and the name.
  for (const char* method : {"start", "IsActive2", ""}) {
    try {
      Request(service, method);
      ADD_FAILURE() << method;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), 127);
      EXPECT_TRUE(std::string(e.what()).starts_with("Method not found (" + std::string(method) + ").")) << e.what();
    }
  }
  // Without a checker a checked request is refused.
  for (const char* method : {"Stop", "StopNetworkSensor", "SetConnectionInspectEnabled", "SetConnectionInspectRules",
                             "SetConnectionInspectTimeout", "SetConnectionInspectResult2",
                             "SetConnectionInspectResult"}) {
    try {
      Request(service, method);
      ADD_FAILURE() << method;
    } catch (const std::system_error& e) {
      // Code 5 is the refusal these changing methods give, distinct from the 127 given for an
      // unknown name.
      EXPECT_EQ(e.code().value(), 5) << method;
    }
  }
}

TEST_F(FirewallServiceTest, EngineCallbacksPublishTheirEventsAndHandBackTheCount) {
  // The engine is registered as IFirewallEngine before the service is constructed, the order this
  // test relies on for the callbacks to reach the service.
  auto engine = std::make_shared<FirewallEngine>(L"TarvexService");
  DiObjects::Register<IFirewallEngine>(engine);
  auto service = std::make_shared<FirewallService>();
  const char* inspect = R"({"inspect_context":{"inspect_id":7},"file":{"app_path":"C:\\a.exe","process_parent_pid":1234}})";
  // Before Sink runs no event callback is set, so the inspect notification answers an error object
  // with code 1359 instead of a receiver count.
  EXPECT_EQ(Module(*engine, "method_app_inspect", inspect).rfind(R"({"error":{"code":1359,"message":)", 0), 0u)
      << "an event before the sink fails the notification";

  Sink(*service, 3);
  // With the sink set, the inspect and connection-inspect notifications answer the sink's count of
  // 3; the other three publish an event but answer nothing.
  EXPECT_EQ(Module(*engine, "method_app_inspect", inspect), R"({"receivers":3})");
  EXPECT_EQ(Module(*engine, "method_app_event", R"({"inspect_context":{"inspect_id":8},"file":{}})"), "");
  EXPECT_EQ(Module(*engine, "method_fire_ids_alert", R"({"remoteAddr":"10.0.0.5"})"), "");
  EXPECT_EQ(Module(*engine, "method_connection_inspect", R"({"inspectId":"c1"})"), R"({"receivers":3})");
  EXPECT_EQ(Module(*engine, "method_notify_engine_status", R"({"code":0})"), "");
  ASSERT_EQ(m_published.size(), 5u);
  // Each recorded line is "name event json", so the JSON starts at the first brace.
  const Json::Value alert = ParseJson(m_published[0].substr(m_published[0].find('{')));
  EXPECT_EQ(m_published[0].substr(0, m_published[0].find('{')), "firewall AppInspectEvent ");
  // The app inspect event carries nineteen data members: inspect_id 7 becomes inspectId 7, and
  // process_parent_pid 1234 arrives as the string "1234".
  EXPECT_EQ(alert["data"].size(), 19u);
  EXPECT_EQ(alert["data"]["inspectId"], 7);
  EXPECT_EQ(alert["data"]["parentPid"], "1234");
  EXPECT_EQ(alert["data"]["path"], "C:\\a.exe");
  EXPECT_TRUE(m_published[1].starts_with("firewall NetMessageEvent {\"data\":{")) << m_published[1];
  EXPECT_TRUE(m_published[2].starts_with("firewall IdsAlertEvent {\"data\":{")) << m_published[2];
  EXPECT_TRUE(m_published[3].starts_with("firewall ConnectionInspectEvent {\"data\":{")) << m_published[3];
  // An engine status code of 0 is published as data 1.
  EXPECT_EQ(m_published[4], R"(firewall StatusChanged {"data":1})");

  // The engine outlives the service: its callbacks answer 0 and publish nothing.
  service.reset();
  // The inspect notification still answers, but with zero receivers, and nothing is added to the
  // recorded events.
  EXPECT_EQ(Module(*engine, "method_app_inspect", inspect), R"({"receivers":0})");
  EXPECT_EQ(Module(*engine, "method_notify_engine_status", R"({"code":0})"), "");
  EXPECT_EQ(m_published.size(), 5u);
}

}  // namespace
