// The "netprotection" service over the stand-in module: the client verdicts
// with their time-out and pending table, the detection reports, and the
// configurator's options and lists, also after the wrapper's stop.

#include "netprotection/netprotection_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <json/writer.h>

#include "common/anonymization.h"
#include "common/di_objects.h"
#include "common/usage_event_tracker.h"
#include "netprotection/netprotection_configurator_service.h"
#include "netprotection/netprotection_wrapper.h"
#include "netprotection/tests/webfilter_machine.h"
#include "service/tests/recording_checker.h"

namespace {

using namespace WebFilterTesting;
using namespace Velqa::Tarvex;
namespace Cb = NetProtection::CallbackDefinition;

// Records each usage event posted through the tracker interface. PostEvent appends under m_lock
// because detection callbacks may post from any thread.
class Tracker : public Velqa::IUsageEventTracker {
 public:
  // The three flags are ignored. Only the name and the properties are kept, in posting order, so
  // tests can read events.back() as the latest post.
  void PostEvent(const std::string& name, Velqa::UsageEventProperties properties, bool, bool, bool) override {
    std::lock_guard guard(m_lock);
    events.emplace_back(name, std::move(properties));
  }
  std::vector<std::pair<std::string, Velqa::UsageEventProperties>> events;

 private:
  std::mutex m_lock;
};

// The wrapper over the stand-in, the service registered as the host does, and
// a sink whose receiver count the test sets.
class VerdictService : public WebFilterMachine {
 protected:
  // The wrapper is registered before Initialize, and the service is registered only after its
  // event callback is set. A callback that finds the service through DiObjects therefore always
  // has this sink to publish to.
  void SetUp() override {
    m_wrapper = std::make_shared<NetProtectionWrapper>();
    DiObjects::Register<INetProtectionWrapper>(m_wrapper);
    m_wrapper->Initialize();
    m_service = std::make_shared<NetProtectionService>();
    // The service reads the sink's return value as the number of receivers. With 0, a handshake is
    // answered at once; with 1, it waits for a client answer; with 2, it also logs that only the
    // first answer counts. m_onEvent runs while m_lock is held, so a hook must not call Events()
    // on the same thread, since std::mutex is not recursive.
    m_service->SetEventCallback([this](const std::string& service, const std::string& event, const Json::Value& data) {
      std::lock_guard guard(m_lock);
      m_events.push_back({service, event, data});
      if (m_onEvent) m_onEvent(event, data);
      return m_receivers.load();
    });
    DiObjects::Register<INetProtectionService>(m_service);
    DiObjects::Register<Velqa::IUsageEventTracker>(m_tracker);
  }
  // The service registration is removed before the service is released and before the wrapper
  // stops. Module callbacks arriving during the stop then take the no-service defaults shown in
  // NullRecordsAndAMissingServiceGetTheDefaults.
  void TearDown() override {
    DiObjects::Register<INetProtectionService>(nullptr);
    m_service.reset();
    m_wrapper->Stop();
    WebFilterMachine::TearDown();
  }
  struct Event {
    std::string service, name;
    Json::Value data;
  };
  // Returns copies of the published events with the given name, in publishing order. The copy is
  // taken under m_lock so that it stays consistent while callbacks keep appending.
  std::vector<Event> Events(const std::string& name) {
    std::lock_guard guard(m_lock);
    std::vector<Event> found;
    for (const auto& event : m_events)
      if (event.name == name) found.push_back(event);
    return found;
  }

  std::shared_ptr<NetProtectionWrapper> m_wrapper;
  std::shared_ptr<NetProtectionService> m_service;
  std::shared_ptr<Tracker> m_tracker = std::make_shared<Tracker>();
  // Returned by the sink on every publish. Tests set it before triggering a callback to choose
  // between the immediate default and the waiting path.
  std::atomic<int> m_receivers{0};
  std::mutex m_lock;
  std::vector<Event> m_events;
  // Optional hook run for each published event with its name and data. Tests use it to answer a
  // verdict by the tag carried in data["data"]["tag"].
  std::function<void(const std::string&, const Json::Value&)> m_onEvent;
};

// Numbers compared by value, whether written signed or unsigned.
std::string Compact(const Json::Value& value) {
  // An empty indentation makes the writer emit single-line JSON such as [5,17,3], so whole values
  // can be compared as strings.
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

// Sets only the fields that tests read back. Value-initialisation leaves every other field zero.
Cb::NewTlsHandshakeInfo Handshake(const char* domain) {
  Cb::NewTlsHandshakeInfo info{};
  info.domain = domain;
  info.processId = 42;
  info.connectionId = 7;
  info.destinationPort = 443;
  info.ianaProtocol = 6;
  return info;
}

// With the sink reporting 0 receivers, the service still publishes the event, but it answers 0
// without waiting and keeps no pending entry.
TEST_F(VerdictService, WithoutSubscribersATlsHandshakeIsAnsweredZeroAtOnceAndLeavesNoEntry) {
  const auto info = Handshake("a.example");
  EXPECT_EQ(NewTlsHandshakeCallback(&info), 0u);
  EXPECT_EQ(m_service->PendingVerdicts(), 0u);
  const auto events = Events("OnTlsHandshake");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].service, "netprotection");
  EXPECT_EQ(events[0].data["data"]["domain"].asString(), "a.example");
  EXPECT_EQ(events[0].data["data"]["destinationPort"].asInt(), 443);
}

// Each answer is given from a detached thread, so the callback must wait for it. Answers 2 and 1
// pass through, while 7 and -1 reach the caller as 0. After every round the pending table is empty
// again.
TEST_F(VerdictService, TheFirstClientAnswerDecidesAndOnlyOneAndTwoReachTheModule) {
  m_receivers = 1;
  for (const auto& [answer, expected] : std::vector<std::pair<int, std::uint32_t>>{{2, 2}, {1, 1}, {7, 0}, {-1, 0}}) {
    m_onEvent = [&, answer = answer](const std::string& name, const Json::Value& data) {
      if (name != "OnTlsHandshake") return;
      // The tag in the published data is the key that SetOnTlsHandshakeResult uses to find the
      // waiting verdict.
      const std::uint64_t tag = data["data"]["tag"].asUInt64();
      std::thread([this, tag, answer] { m_service->SetOnTlsHandshakeResult(tag, answer); }).detach();
    };
    const auto info = Handshake("b.example");
    EXPECT_EQ(NewTlsHandshakeCallback(&info), expected) << answer;
    EXPECT_EQ(m_service->PendingVerdicts(), 0u);
  }
}

TEST_F(VerdictService, AnUnansweredHandshakeTimesOutAndALateAnswerChangesNothing) {
  m_receivers = 1;
  // A 100 ms time-out keeps the test short. The check after the call confirms that the callback
  // really waited that long before answering 0.
  m_service->SetCallbackTimeout(100);
  std::uint64_t tag = 0;
  // The hook only records the tag and never answers, so the wait can end only by time-out.
  m_onEvent = [&](const std::string&, const Json::Value& data) { tag = data["data"]["tag"].asUInt64(); };
  const auto info = Handshake("slow.example");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(NewTlsHandshakeCallback(&info), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(100));
  EXPECT_EQ(Logged("Received timeout in OnTlsHandshake. Domain: slow.example"), 1u);
  EXPECT_EQ(m_service->PendingVerdicts(), 0u);
  // After the time-out the entry is gone. An answer for that tag and one for a tag never issued
  // are both ignored without throwing.
  EXPECT_NO_THROW(m_service->SetOnTlsHandshakeResult(tag, 2));
  EXPECT_NO_THROW(m_service->SetOnTlsHandshakeResult(999999, 2));
  // 0 only looks; -1 waits 4294967295 ms, so an answer already given is taken.
  m_service->SetCallbackTimeout(0);
  // The hook still only records the tag, so nothing has answered when the zero-length look is
  // made, and the verdict is 0.
  EXPECT_EQ(NewTlsHandshakeCallback(&info), 0u);
  m_service->SetCallbackTimeout(static_cast<std::uint32_t>(-1));
  m_onEvent = [&](const std::string&, const Json::Value& data) {
    m_service->SetOnTlsHandshakeResult(data["data"]["tag"].asUInt64(), 1);
  };
  EXPECT_EQ(NewTlsHandshakeCallback(&info), 1u);
}

TEST_F(VerdictService, ASecondAnswerBeforeTheFirstIsTakenFails) {
  // Two receivers trigger the log line checked below. The hook answers twice on the same tag
  // before the callback has taken the first result.
  m_receivers = 2;
  m_onEvent = [&](const std::string&, const Json::Value& data) {
    const std::uint64_t tag = data["data"]["tag"].asUInt64();
    m_service->SetOnTlsHandshakeResult(tag, 1);
    // The second set on the same tag raises std::future_error, and the first answer, 1, is the one
    // returned.
    EXPECT_THROW(m_service->SetOnTlsHandshakeResult(tag, 2), std::future_error);
  };
  const auto info = Handshake("two.example");
  EXPECT_EQ(NewTlsHandshakeCallback(&info), 1u);
  EXPECT_EQ(Logged("More than one subscriber for OnTlsHandshake event. Only the first received result is used."), 1u);
}

// Without receivers the request is answered twice: the callback returns completed 1 with action 0,
// and it also hands action 0 to the module once. With a receiver, the callback returns completed 0
// and leaves the module call to the client's answer.
TEST_F(VerdictService, HttpRequestsWithoutSubscribersAreAnsweredTwiceAndAnswersAreHandedOn) {
  Cb::HttpRequestInfo info{};
  info.connectionId = 11;
  info.requestId = 12;
  info.url = "http://c.example/";
  auto answer = HttpRequestCallback(&info);
  EXPECT_EQ(answer.completed, 1);
  EXPECT_EQ(answer.action, 0u);
  auto calls = Journal("NetProtectionSetHttpRequestAction");
  ASSERT_EQ(calls.size(), 1u);

  m_receivers = 1;
  answer = HttpRequestCallback(&info);
  EXPECT_EQ(answer.completed, 0);
  EXPECT_EQ(Journal("NetProtectionSetHttpRequestAction").size(), 1u);
  EXPECT_EQ(Events("OnHttpRequest").back().data["data"]["url"].asString(), "http://c.example/");
  m_service->SetOnHttpRequestResult(11, 12, 2);
  // Both answers are handed on, unlike a second handshake answer, which throws. The out-of-range 5
  // reaches the module as 0, so the journal holds three calls with actions 0, 2 and 0.
  m_service->SetOnHttpRequestResult(11, 12, 5);
  calls = Journal("NetProtectionSetHttpRequestAction");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["action"].asUInt(), 0u);
  EXPECT_EQ(calls[1]["action"].asUInt(), 2u);
  EXPECT_EQ(calls[2]["action"].asUInt(), 0u);
}

// A null record is logged and answered with its default. The second half removes the service
// registration. After that, a handshake is answered 2 instead of 0, nothing is published, and only
// the old-TLS detection still posts its usage event.
TEST_F(VerdictService, NullRecordsAndAMissingServiceGetTheDefaults) {
  EXPECT_EQ(NewTlsHandshakeCallback(nullptr), 0u);
  EXPECT_EQ(HttpRequestCallback(nullptr).completed, 1);
  EXPECT_EQ(FileDetectionCallback(nullptr), 0u);
  EccNotSupportedCallback(nullptr);
  EXPECT_EQ(Logged("Invalid parameter in NewTlsHandshakeCallback: TlsHandshakeInfo is null"), 1u);
  EXPECT_EQ(Logged("Invalid parameter in HttpRequestCallback: HttpRequestInfo is null"), 1u);
  EXPECT_EQ(Logged("Invalid parameter in FileDetectionCallback: DetectionInfoOnFileDetection is null"), 1u);
  EXPECT_EQ(Logged("Invalid parameter in EccNotSupportedCallback: EccNotSupportedInfo is null"), 1u);

  // m_service still holds the service. Only the registration that the callbacks look up is
  // removed.
  DiObjects::Register<INetProtectionService>(nullptr);
  const auto info = Handshake("d.example");
  EXPECT_EQ(NewTlsHandshakeCallback(&info), 2u);
  Cb::HttpRequestInfo request{};
  EXPECT_EQ(HttpRequestCallback(&request).completed, 1);
  Cb::DetectionInfoOnFileDetection file{};
  EXPECT_EQ(FileDetectionCallback(&file), 0u);
  Cb::DetectionInfoOldTlsProtocol old{};
  old.versionAndDomain = "TLS1.0:old.example";
  EXPECT_EQ(OldTlsProtocolCallback(&old), 0u);
  EXPECT_TRUE(Events("OnTlsHandshake").empty());
  EXPECT_TRUE(Events("OnFileDetected").empty());
  ASSERT_EQ(m_tracker->events.size(), 1u);
  EXPECT_EQ(m_tracker->events[0].first, "NetProtection OldTlsProtocol");
}

TEST_F(VerdictService, DetectionsPublishTheirEventsAndPostAnonymisedUsageEvents) {
  // Three categories are published as the array [5,17,3] and posted as the text "5,17,3". After
  // categories is set to null, the second publish omits the key and the usage event gets an empty
  // text.
  const std::uint32_t categories[] = {5, 17, 3};
  Cb::DetectionInfoOnWebContentCategoryMatch match{};
  match.url = "https://e.example/";
  match.categoryCount = 3;
  match.categories = categories;
  // 0xFFFFFFFF comes back as -1, because the process id is published as a signed number.
  match.processId = 0xFFFFFFFF;
  match.processPath = "C:\\Users\\alice\\app.exe";
  // Origin 1 is posted as "Blocked on TLS handshake" true, and origin 2 as false.
  match.origin = 1;
  EXPECT_EQ(WebContentCategoryCallback(&match), 0u);
  match.categories = nullptr;
  match.origin = 2;
  EXPECT_EQ(WebContentCategoryCallback(&match), 0u);
  const auto events = Events("OnWebContentCategoryMatch");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Compact(events[0].data["data"]["categories"]), "[5,17,3]");
  EXPECT_EQ(events[0].data["data"]["processId"].asInt(), -1);
  EXPECT_EQ(events[0].data["data"]["processPath"].asString(), "C:\\Users\\alice\\app.exe");
  EXPECT_FALSE(events[1].data["data"].isMember("categories"));
  ASSERT_EQ(m_tracker->events.size(), 2u);
  auto& first = m_tracker->events[0].second;
  EXPECT_EQ(first["Matched Categories"], "5,17,3");
  EXPECT_EQ(first["Blocked on TLS handshake"], "true");
  // The published event keeps the raw path, while the usage event carries the path as returned by
  // AnonymizePath.
  EXPECT_EQ(first["Process path"], Velqa::AnonymizePath("C:\\Users\\alice\\app.exe"));
  EXPECT_EQ(m_tracker->events[1].second["Matched Categories"], "");
  EXPECT_EQ(m_tracker->events[1].second["Blocked on TLS handshake"], "false");

  Cb::DetectionInfoOnFileDetection file{};
  // The largest 64-bit size checks that neither the usage text nor the JSON number is narrowed.
  file.fileSize = ~std::uint64_t{0};
  file.detectionName = "Eicar";
  EXPECT_EQ(FileDetectionCallback(&file), 0u);
  EXPECT_EQ(m_tracker->events.back().second["FileSize"], "18446744073709551615");
  EXPECT_EQ(Events("OnFileDetected").back().data["data"]["fileSize"].asUInt64(), ~std::uint64_t{0});

  // Each case gives the input text, the expected version and domain of the old-TLS usage event,
  // and the domain of the ECC event. The text is split at the first colon, so "x:y:z" gives
  // version "x" and domain "y:z". With no colon, or nothing before it, the version is empty.
  struct Split {
    const char* text;
    const char* version;
    const char* domain;
    const char* eccDomain;
  } splits[] = {{"TLS1.0:a.example", "TLS1.0", "a.example", "a.example"},
                {"a.example", "", "a.example", "a.example"},
                {":a.example", "", "a.example", "a.example"},
                {"x:y:z", "x", "y:z", "y:z"}};
  for (const auto& split : splits) {
    Cb::DetectionInfoOldTlsProtocol info{};
    info.versionAndDomain = split.text;
    OldTlsProtocolCallback(&info);
    EXPECT_EQ(m_tracker->events.back().second["TLS version"], split.version) << split.text;
    EXPECT_EQ(m_tracker->events.back().second["Domain"], split.domain) << split.text;
    // The same record is passed to the ECC callback. It posts "NetProtection EccNotSupported" with
    // the domain split the same way.
    EccNotSupportedCallback(&info);
    EXPECT_EQ(m_tracker->events.back().first, "NetProtection EccNotSupported");
    EXPECT_EQ(m_tracker->events.back().second["Domain"], split.eccDomain) << split.text;
  }
}

// The configurator beside the service, with a checker that lets everything through.
class WebFilterConfigurator : public VerdictService {
 protected:
  // The configurator shares the fixture's wrapper and service. Its sink counts
  // ConfigurationChanged publishes and always reports one receiver.
  void SetUp() override {
    VerdictService::SetUp();
    m_configurator = std::make_shared<NetProtectionConfiguratorService>();
    m_configurator->securityChecker = m_checker;
    m_configurator->SetEventCallback([this](const std::string&, const std::string& event, const Json::Value&) {
      if (event == "ConfigurationChanged") ++m_changes;
      return 1;
    });
  }
  // Parameters are JSON text, parsed before dispatch. The default "null" suits the getters, which
  // take no parameters.
  Json::Value Call(const std::string& method, const std::string& parameters = "null") {
    return m_configurator->HandleMessage(method, ParseJson(parameters), 1, false);
  }
  std::shared_ptr<NetProtectionConfiguratorService> m_configurator;
  std::shared_ptr<Testing::RecordingChecker> m_checker = std::make_shared<Testing::RecordingChecker>();
  std::atomic<int> m_changes{0};
};

// With fresh settings, an empty list comes back as null rather than as an empty result. An unknown
// method name, here differing only in the case of its first letter, throws std::system_error with
// code 127.
TEST_F(WebFilterConfigurator, FreshSettingsAnswerTheDefaults) {
  EXPECT_TRUE(Call("AllowedDomains_Get").isNull());
  EXPECT_EQ(Compact(Call("DeniedWebCategories_Get")), R"({"result":[2,3,4,5,6,7]})");
  EXPECT_EQ(Compact(Call("GetArchiveSettings")),
            R"({"result":{"archiveMaxCount":0,"archiveMaxRatio":200,"archiveMaxRecursion":10,"archiveMaxSize":7340032,)"
            R"("archiveTotalMaxSize":0,"scanArchives":false}})");
  EXPECT_EQ(Call("GetCallbackTimeoutMilliseconds"), ParseJson(R"({"result":1000})"));
  EXPECT_EQ(Call("GetNotifyRecommendedRequestsOnly"), ParseJson(R"({"result":true})"));
  try {
    Call("deniedDomains_Get");
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 127);
  }
}

// A list change is checked with "Secure", reaches both the module and the store, and publishes one
// ConfigurationChanged.
TEST_F(WebFilterConfigurator, ListChangesGoToTheModuleAndTheStore) {
  Call("DeniedDomains_Add", R"({"domain":"bad.example"})");
  EXPECT_EQ(Call("DeniedDomains_Get"), ParseJson(R"({"result":["bad.example"]})"));
  EXPECT_EQ(State()["lists"]["deniedDomains"], ParseJson(R"(["bad.example"])"));
  EXPECT_EQ(m_changes, 1);
  EXPECT_EQ(m_checker->calls.back().check, "Secure");

  try {
    // An override without mappings is refused with code 87, and nothing is stored.
    Call("WebContentCategoryOverrides_Add", R"({"domain":"o.example","mappings":[]})");
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 87);
  }
  EXPECT_TRUE(Stored("WebContentCategoryOverrides").isNull());
  Call("WebContentCategoryOverrides_Add", R"({"domain":"o.example","mappings":[{"source":3,"target":8}]})");
  Call("WebContentCategoryOverrides_Add", R"({"domain":"p.example","mappings":[{"source":1,"target":2}]})");
  Call("WebContentCategoryOverrides_Remove", R"({"domain":"o.example"})");
  EXPECT_EQ(Compact(Call("WebContentCategoryOverrides_Get")),
            R"({"result":[{"domain":"p.example","mappings":[{"source":1,"target":2}]}]})");
  // The removal names a different signature subject, yet Get returns null afterwards, so the entry
  // added with subject "S" is gone.
  Call("AllowedAppNames_Add", R"({"appName":{"name":"tool.exe","signatureSubject":"S"}})");
  Call("AllowedAppNames_Remove", R"({"appName":{"name":"tool.exe","signatureSubject":"other"}})");
  EXPECT_TRUE(Call("AllowedAppNames_Get").isNull());

  // While the checker refuses, list and option setters throw, and the list keeps its earlier
  // content.
  m_checker->refuse = true;
  EXPECT_THROW(Call("DeniedDomains_Add", R"({"domain":"worse.example"})"), std::system_error);
  EXPECT_THROW(Call("SetRootCertificateSubject", R"({"value":"Root"})"), std::system_error);
  EXPECT_EQ(Call("DeniedDomains_Get"), ParseJson(R"({"result":["bad.example"]})"));
}

TEST_F(WebFilterConfigurator, OptionsGoToTheModuleFirstAndArchiveFieldsOneAtATime) {
  // This option is checked with "Admin". The module receives the inverse, webRequestCallbackForAll
  // false, while the store keeps the value as given.
  Call("SetNotifyRecommendedRequestsOnly", R"({"value":true})");
  EXPECT_EQ(m_checker->calls.back().check, "Admin");
  EXPECT_EQ(State()["options"]["webRequestCallbackForAll"], Json::Value(false));
  EXPECT_EQ(Stored("NetworkProtection.NotifyRecommendedRequestsOnly"), Json::Value(true));

  m_receivers = 1;
  // The 50 ms time-out replaces the 1000 ms default. No hook answers, so the handshake with one
  // receiver times out well within the 900 ms bound.
  Call("SetCallbackTimeoutMilliseconds", R"({"value":50})");
  EXPECT_EQ(Call("GetCallbackTimeoutMilliseconds"), ParseJson(R"({"result":50})"));
  const auto info = Handshake("t.example");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(NewTlsHandshakeCallback(&info), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));

  m_changes = 0;
  // Values equal to the defaults publish no change.
  Call("SetArchiveSettings", R"({"value":{"scanArchives":false,"archiveMaxSize":7340032,"archiveMaxRecursion":10,
                                         "archiveMaxRatio":200}})");
  EXPECT_EQ(m_changes, 0);
  // Two fields differ from the stored ones, scanArchives and archiveMaxRatio, and each is set on
  // its own, so two changes are counted. 2147483648 is one above the largest 32-bit signed value,
  // and it must come back unchanged from the getter and the store.
  Call("SetArchiveSettings", R"({"value":{"scanArchives":true,"archiveMaxSize":7340032,"archiveMaxRecursion":10,
                                         "archiveMaxRatio":2147483648}})");
  EXPECT_EQ(m_changes, 2);
  EXPECT_EQ(Call("GetArchiveSettings")["result"]["archiveMaxRatio"].asUInt(), 2147483648u);
  EXPECT_EQ(Stored("NetworkProtection.ArchiveMaxRatio").asUInt(), 2147483648u);
}

TEST_F(WebFilterConfigurator, AfterTheWrapperStopsListsAndSwitchesDoNothingAndBlockingPagesFail) {
  // After Stop, the list add and the switch are dropped without error: no list reaches the module,
  // nothing is stored and no change is published. Only the blocking-page setter throws.
  m_wrapper->Stop();
  Call("DeniedDomains_Add", R"({"domain":"bad.example"})");
  Call("SetSslInterception", R"({"value":false})");
  EXPECT_TRUE(Call("DeniedDomains_Get").isNull());
  EXPECT_TRUE(Stored("SslInterception").isNull());
  EXPECT_EQ(m_changes, 0);
  try {
    Call("SetBlockingPageOnRequest", R"({"value":"C:\\page.html"})");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot set blocking pages! No runtimeOptions handler received");
  }
}

// Under AddressSanitizer: requests racing the stop use nothing it freed.
TEST_F(WebFilterConfigurator, RequestsRacingTheWrapperStopUseNothingFreed) {
  // Thread 0 keeps adding a domain, the other two toggle SSL interception, and all three set a
  // blocking page. Exceptions are swallowed because the calls start failing once the wrapper
  // stops.
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i)
    clients.emplace_back([&, i] {
      while (!stop) {
        try {
          Call(i == 0 ? "DeniedDomains_Add" : "SetSslInterception",
               i == 0 ? R"({"domain":"r.example"})" : R"({"value":true})");
          Call("SetBlockingPageOnRequest", R"({"value":""})");
        } catch (const std::exception&) {
        }
      }
    });
  // The first sleep lets requests run before the stop. The second lets them keep running against
  // the stopped wrapper before the threads are told to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  m_wrapper->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  for (auto& client : clients) client.join();
  // Once every thread has joined, the blocking-page setter fails just as after any stop.
  EXPECT_THROW(Call("SetBlockingPageOnRequest", R"({"value":""})"), std::runtime_error);
}

}  // namespace
