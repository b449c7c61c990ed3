/*
 * Tests the message recorder service, which takes a batch of calls under "obj" and replays each
 * one through the registered dispatcher after a single security check chosen by the method name.
 * NotingService records every call it receives with its pid, replay flag and replay depth.
 * RecordingChecker records each check, and Events records the usage events posted for obsolete
 * method names. The fixture registers the recorder with the dispatcher as well, so batches can
 * nest, and it places the dispatcher and tracker in DiObjects for the recorder to find.
 */
#include "service/message_recorder_service.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <system_error>

#include "common/di_objects.h"
#include "common/usage_event_tracker.h"
#include "messaging/service_dispatcher.h"
#include "service/tests/recording_checker.h"

namespace Velqa::Tarvex {
namespace {

using Testing::RecordingChecker;

// A service whose "Guarded" method runs the secure check through the shared
// step and notes how each call reached it.
class NotingService : public Messaging::IService {
 public:
  // "Guarded" runs the secure check through the shared step, "Plain" runs none, and any other
  // method throws code 127. The depth comes from CurrentReplay and is 0 outside a replay.
  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override {
    if (method == "Guarded")
      RunRequestCheck(securityChecker, &Messaging::IRequestSecurityChecker::CheckSecureAction, clientPid,
                      "configuration.change", replayed);
    else if (method != "Plain")
      throw std::system_error(std::error_code(127, std::generic_category()), "no such method");
    const ReplayContext* replay = CurrentReplay();
    calls.push_back(method + " " + parameters["tag"].asString() + " pid " + std::to_string(clientPid) +
                    (replayed ? " replayed" : "") + " depth " + std::to_string(replay ? replay->depth : 0));
    return Json::Value();
  }
  const std::string& GetName() const override { return m_name; }
  std::vector<std::string> calls;

 private:
  std::string m_name = "noting";
};

class Events : public IUsageEventTracker {
 public:
  // Joins the service name and interface name properties into one string per event, e.g.
  // "MessageRecorderService.RunAsTrusted".
  void PostEvent(const std::string& name, UsageEventProperties properties, bool, bool, bool) override {
    posted.push_back(name + " " + properties["Interface service name"] + "." + properties["Interface name"]);
  }
  std::vector<std::string> posted;
};

Json::Value Call(const std::string& service, const std::string& method, const std::string& tag) {
  Json::Value call;
  call["service"] = service;
  call["method"] = method;
  call["parameters"]["tag"] = tag;
  return call;
}

// An empty list still gives an array under "obj", not null.
Json::Value Batch(std::initializer_list<Json::Value> calls) {
  Json::Value payload;
  payload["obj"] = Json::Value(Json::arrayValue);
  for (const auto& call : calls) payload["obj"].append(call);
  return payload;
}

class MessageRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dispatcher->RegisterService("noting", m_noting);
    m_dispatcher->RegisterService("messagerecorder", m_recorder);
    DiObjects::Register(m_dispatcher);
    DiObjects::Register<IUsageEventTracker>(m_events);
  }
  void TearDown() override { DiObjects::Clear(); }

  // The code of the failure, 0 when the answer was {"result": true}.
  int Send(const std::string& method, const Json::Value& payload) {
    try {
      // 4711 is the batch's client. Checks are expected for this pid, while the replayed calls
      // themselves arrive with pid 0.
      const Json::Value answer = m_recorder->HandleMessage(method, payload, 4711, false);
      EXPECT_TRUE(answer["result"].asBool());
      return 0;
    } catch (const std::system_error& e) {
      return e.code().value();
    }
  }

  std::shared_ptr<RecordingChecker> m_checker = std::make_shared<RecordingChecker>();
  std::shared_ptr<Messaging::ServiceDispatcher> m_dispatcher = std::make_shared<Messaging::ServiceDispatcher>(m_checker);
  std::shared_ptr<NotingService> m_noting = std::make_shared<NotingService>();
  std::shared_ptr<MessageRecorderService> m_recorder = std::make_shared<MessageRecorderService>();
  std::shared_ptr<Events> m_events = std::make_shared<Events>();
};

TEST_F(MessageRecorderTest, EachMethodChecksOnceAndReplaysTheBatch) {
  const struct {
    const char* method;
    const char* check;
    const char* obsolete;
  } cases[] = {
      {"SendCallsWithoutUacForTrustedClients", "Uninstall", nullptr},
      {"SendCallsWithOnlyOneUac", "Secure", nullptr},
      {"RunAsTrusted", "Administrator", "RunAsTrusted"},
      {"RunAsAdmin", "Secure", "RunAsAdmin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    m_checker->calls.clear();
    m_noting->calls.clear();
    m_events->posted.clear();
    // A call to an unknown service and a call to an unknown method are both dropped, and the calls
    // after them still run.
    EXPECT_EQ(Send(c.method, Batch({Call("noting", "Plain", "a"), Call("nowhere", "Plain", "lost"),
                                    Call("noting", "Missing", "dropped"), Call("noting", "Plain", "b")})),
              0);
    // Exactly one check per batch, however many calls it holds; its kind depends only on the
    // method.
    EXPECT_EQ(m_checker->calls, (std::vector<RecordingChecker::Call>{{c.check, 4711, "configuration.change"}}));
    EXPECT_EQ(m_noting->calls, (std::vector<std::string>{"Plain a pid 0 replayed depth 1", "Plain b pid 0 replayed depth 1"}))
        << "failed calls are dropped; the calls reach the services with pid 0";
    EXPECT_EQ(m_events->posted, c.obsolete ? std::vector<std::string>{std::string("TVX Obsolete Interface Usage "
                                                                                   "MessageRecorderService.") +
                                                                       c.obsolete}
                                           : std::vector<std::string>{});
  }
  // An unknown recorder method fails with the 127 code, not with {"result": true}.
  EXPECT_EQ(Send("SendCalls", Batch({})), 127);

  // With the check refused, the send fails with code 5 before any call runs.
  m_checker->refuse = true;
  m_noting->calls.clear();
  EXPECT_EQ(Send("SendCallsWithOnlyOneUac", Batch({Call("noting", "Plain", "a")})), 5);
  EXPECT_TRUE(m_noting->calls.empty()) << "a refused batch runs nothing";
}

TEST_F(MessageRecorderTest, BatchShapes) {
  // A null, text, number or empty-array "obj", and a missing payload, all succeed without running
  // anything.
  for (const char* obj : {"null", "\"text\"", "7", "[]"}) {
    Json::Value payload;
    Json::Reader().parse(std::string("{\"obj\": ") + obj + "}", payload);
    EXPECT_EQ(Send("SendCallsWithOnlyOneUac", payload), 0) << obj;
  }
  EXPECT_EQ(Send("SendCallsWithOnlyOneUac", Json::Value()), 0) << "no payload";
  EXPECT_TRUE(m_noting->calls.empty());

  // The number 7 is not a call object. The replay throws Json::Exception when it reaches it, after
  // "first" has already run and before "never" can run.
  Json::Value broken = Batch({Call("noting", "Plain", "first")});
  broken["obj"].append(7);
  broken["obj"].append(Call("noting", "Plain", "never"));
  EXPECT_THROW(m_recorder->HandleMessage("SendCallsWithOnlyOneUac", broken, 4711, false), Json::Exception);
  EXPECT_EQ(m_noting->calls, (std::vector<std::string>{"Plain first pid 0 replayed depth 1"})) << "done stays done";
}

// A replayed call's own check runs, for the batch's client, when it is
// stronger than the batch's; a batch under the same check confirms once.
TEST_F(MessageRecorderTest, ReplayedCallsCheckWhatTheBatchDidNot) {
  // RunAsTrusted checks as administrator, which does not cover Guarded's secure check, so two
  // checks are recorded.
  EXPECT_EQ(Send("RunAsTrusted", Batch({Call("noting", "Guarded", "x")})), 0);
  EXPECT_EQ(m_checker->calls, (std::vector<RecordingChecker::Call>{{"Administrator", 4711, "configuration.change"},
                                                                   {"Secure", 4711, "configuration.change"}}));
  m_checker->calls.clear();
  EXPECT_EQ(Send("SendCallsWithOnlyOneUac", Batch({Call("noting", "Guarded", "x")})), 0);
  EXPECT_EQ(m_checker->calls, (std::vector<RecordingChecker::Call>{{"Secure", 4711, "configuration.change"}}));

  // A nested batch under a weaker check keeps the outer strength.
  m_checker->calls.clear();
  // The inner RunAsTrusted batch runs under the outer secure check, so Guarded needs no second
  // check, and its replay depth is 2.
  Json::Value nested = Call("messagerecorder", "RunAsTrusted", "");
  nested["parameters"] = Batch({Call("noting", "Guarded", "inner")});
  EXPECT_EQ(Send("SendCallsWithOnlyOneUac", Batch({nested})), 0);
  EXPECT_EQ(m_checker->calls, (std::vector<RecordingChecker::Call>{{"Secure", 4711, "configuration.change"}}));
  EXPECT_EQ(m_noting->calls.back(), "Guarded inner pid 0 replayed depth 2");
}

// Batches nest at most 8 levels; a deeper one is dropped and the rest goes on.
TEST_F(MessageRecorderTest, NestingIsBounded) {
  for (const int levels : {2, 9}) {
    m_noting->calls.clear();
    Json::Value payload = Batch({Call("noting", "Plain", std::to_string(levels))});
    // Builds the batches from the inside out. For levels 2, the payload becomes [Plain "1",
    // recorder call wrapping [Plain "2"]], so "2" runs at depth 2.
    for (int level = levels - 1; level >= 1; --level) {
      Json::Value inner = Call("messagerecorder", "SendCallsWithOnlyOneUac", "");
      inner["parameters"] = payload;
      payload = Batch({Call("noting", "Plain", std::to_string(level)), inner});
    }
    EXPECT_EQ(Send("SendCallsWithOnlyOneUac", payload), 0);
    // Levels beyond kMaxReplayDepth are dropped, so for 9 levels the last recorded call is the one
    // at depth kMaxReplayDepth.
    const size_t ran = std::min(levels, kMaxReplayDepth);
    ASSERT_EQ(m_noting->calls.size(), ran) << levels;
    EXPECT_EQ(m_noting->calls.back(), "Plain " + std::to_string(ran) + " pid 0 replayed depth " + std::to_string(ran));
  }
}

}  // namespace
}  // namespace Velqa::Tarvex
