// The web-filter module as the installed, running service loads it: its static
// configuration and stored lists in the stand-in's state, its teardown at the
// stop, and the start without it.
#include "cli/tests/tarvex_exe_fixture.h"
#include "common/crt_store_accessor.h"
#include "platform/security/cert_store.h"
#include "platform/testing/certificates.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

// A fixture that starts the installed service and reads what the web-filter module left under
// ModuleData: state.json with what it was given, journal.jsonl with one JSON line per call, and a
// result file for each trigger.
class NetProtectionPipeTest : public TarvexExeTest {
 protected:
  fs::path Log() const { return LogsFolder() / "TarvexService.log"; }
  fs::path ModuleData() const { return m_root.DriveC() / "ProgramData" / "WebFilter"; }
  fs::path Settings() const { return m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "settings" / "AppSettings.json"; }
  // Writes the settings file before the service is created so the service finds it when it starts.
  // Creating the folder first lets this work on a fresh root.
  void Store(const std::string& json) {
    fs::create_directories(Settings().parent_path());
    WriteFileNow(Settings(), json);
  }
  Json::Value Parse(const std::string& text) const {
    Json::Value value;
    std::istringstream(text) >> value;
    return value;
  }
  Json::Value State() const { return Parse(ReadText(ModuleData() / "state.json")); }
  // Rereads the whole settings file on every call, so it sees what the service saved last. A
  // missing key reads as null.
  Json::Value Stored(const std::string& key) const { return Parse(ReadText(Settings()))[key]; }
  std::vector<Json::Value> Journal() const {
    std::vector<Json::Value> lines;
    std::istringstream journal(ReadText(ModuleData() / "journal.jsonl"));
    // Each line of journal.jsonl is parsed as its own JSON value, in file order.
    for (std::string line; std::getline(journal, line);) lines.push_back(Parse(line));
    return lines;
  }
  // Subjects in the machine's Root store that contain `text`.
  static std::size_t RootCertificates(const std::string& text) {
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
    std::size_t count = 0;
    // Passing the previous context to the next enumeration call advances the walk. The loop ends
    // when the call returns null, which also frees the last context.
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c))
      if (Velqa::GetCertificateSubject(c).find(text) != std::string::npos) ++count;
    CertCloseStore(store, 0);
    return count;
  }
  // Runs one trigger through the module and answers its outcome.
  Json::Value Trigger(const std::string& name, const std::string& json) const {
    const fs::path folder = ModuleData() / "trigger";
    fs::create_directories(folder);
    // The trigger is written under a .tmp name and renamed into place, so the module only ever
    // sees a complete .json file.
    WriteFileNow(folder / (name + ".tmp"), json);
    fs::rename(folder / (name + ".tmp"), folder / (name + ".json"));
    const fs::path result = folder / (name + ".result.json");
    // Polls every 50 ms for at most 1200 rounds, about one minute, then reads the result whether
    // or not it has appeared.
    for (int i = 0; i < 1200 && !fs::exists(result); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // An extra 50 ms passes after the file shows up before it is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Parse(ReadText(result));
  }
  // The service started and a root client connected to it.
  void StartWithClient() {
    // Another account's client reaches the pipe through the machine's folders.
    fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // The ASSERTs here return from this helper only, and the test continues after a failure unless
    // it checks.
    m_service = CreateTarvexService();
    ASSERT_TRUE(m_service);
    m_pid = StartRunning(m_service.get());
    ASSERT_NE(m_pid, 0u) << ReadText(Log());
    m_client = Messaging::ConnectToServer(kPipe, "1.0");
    ASSERT_TRUE(m_client);
  }
  // Stops only what StartWithClient set up. Tests that create a local service end it themselves,
  // because m_pid stays 0 for them.
  void TearDown() override {
    if (m_client) m_client->Stop();
    if (m_pid) EndProcess(m_service.get(), m_pid);
  }
  // Parameters are given as JSON text; the default "null" sends a JSON null.
  Json::Value Call(const char* service, const char* method, const std::string& parameters = "null") {
    return m_client->SendRequest(service, method, Parse(parameters));
  }
  // Flattens the journal into call names in journal order, records an unload line as "unload", and
  // skips lines with neither key.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (const auto& line : Journal()) {
      if (line.isMember("call")) calls.push_back(line["call"].asString());
      if (line.isMember("unload")) calls.push_back("unload");
    }
    return calls;
  }

  ScPtr m_service;
  DWORD m_pid = 0;
  std::shared_ptr<Messaging::Messenger> m_client;
};

// The subscription method name, passed as text to RequestsAs so another account can subscribe
// through it.
const std::string kSubscribe(Messaging::SubscribeTag);

TEST_F(NetProtectionPipeTest, WithNothingStoredTheModuleGetsTheDefaultsAndTheShutdownTearsItDown) {
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  const auto messages = LogMessages(Log());
  // InOrder takes regular expressions, so each backslash is doubled twice. The C++ literal "\\\\"
  // becomes the regex \\, which matches a single backslash in the path.
  EXPECT_TRUE(InOrder(messages, {"Loading NetProtection from: C:\\\\Program Files\\\\Tarvex SDK\\\\webfilter\\.dll",
                                 "All SDKs were created successfully\\."}))
      << ReadText(Log());
  EXPECT_EQ(CountMatching(messages, "Starting NetProtection failed!.*"), 0u);

  // state.json holds what the module received at initialisation: the record, the lists and the
  // options.
  const Json::Value state = State();
  const Json::Value& record = state["record"];
  EXPECT_EQ(record["flags"].asUInt(), 0x42u);
  EXPECT_EQ(record["maxScanFileSize"].asUInt64(), 7340032u);
  EXPECT_EQ(record["archiveMaxRatio"].asUInt(), 200u);
  EXPECT_EQ(record["archiveMaxRecursion"].asUInt(), 10u);
  EXPECT_EQ(record["rootCertificateSubject"].asString(), "Velqa Tarvex SDK NetProtection Root");
  EXPECT_EQ(record["productName"].asString(), "Tarvex");
  EXPECT_EQ(record["productVersion"].asString(), "1.0.0.0");
  EXPECT_EQ(record["dataFolder"].asString(), "C:\\ProgramData\\Tarvex SDK\\common");
  // The engine's initialisation record, version 1.7.0.0.
  EXPECT_EQ(record["engineVersion"], Parse("[1,7,0,0]"));
  // The default denied categories, used when nothing is stored.
  EXPECT_EQ(state["lists"]["deniedWebCategories"], Parse("[2,3,4,5,6,7]"));
  EXPECT_EQ(state["options"]["callbackTimeoutMilliseconds"].asUInt(), 1000u);

  // The checks after the shutdown read the journal the module left behind.
  ASSERT_EQ(Sc({"shutdown", "TarvexService"}).first, 0);
  const auto status = WaitUntilGone(service.get());
  EXPECT_TRUE(IsGone(status));
  const auto calls = Calls();
  // At least four entries are needed: the cache save anywhere, then the last three in fixed order.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_TRUE(std::find(calls.begin(), calls.end(), "NetProtectionSaveCache") != calls.end());
  // Teardown ends with uninitialise, destroy, then the library's unload, with nothing journaled
  // after it.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"NetProtectionUninitialize", "NetProtectionDestroy", "unload"}));
  // The cache lands in the data folder given in record.dataFolder.
  EXPECT_TRUE(fs::exists(m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "common" / "webfilter-cache.json"));
}

TEST_F(NetProtectionPipeTest, StoredSettingsAndListsReachTheModule) {
  SetConfig("DisableHttp2", "Off");
  // The page folder exists, yet the stored blocking page is still refused.
  fs::create_directories(m_root.DriveC() / "Pages" / "folder");
  Store(R"({"BlockingPageOnBlacklisted": "C:\\Pages\\folder",
            "DeniedDomains": ["bad.example", "worse.example"],
            "AllowedAppNames": [{"name": "tool.exe", "signatureSubject": "Signer"}],
            "WebContentCategoryOverrides": [{"domain": "empty.example"},
                                            {"domain": "o.example", "mappings": [{"source": 3, "target": 8}]}],
            "DeniedWebCategories": [11]})");
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());

  const Json::Value state = State();
  // The only setting changed here is DisableHttp2 set to Off, and the flags differ from the
  // default 0x42 by 0x100.
  EXPECT_EQ(state["record"]["flags"].asUInt(), 0x142u);
  EXPECT_EQ(state["record"]["blockingPageOnBlacklisted"].asString(), "");
  // The rejected page is reset to empty both in the module's record and in the stored settings,
  // with one log line.
  EXPECT_EQ(Stored("BlockingPageOnBlacklisted").asString(), "");
  EXPECT_EQ(CountMatching(LogMessages(Log()),
                          "Invalid value in app settings file for blocking page <BlockingPageOnBlacklisted>! Reset to empty"),
            1u);
  EXPECT_EQ(state["lists"]["deniedDomains"], Parse(R"(["bad.example","worse.example"])"));
  EXPECT_EQ(state["lists"]["allowedAppNames"][0]["name"].asString(), "tool.exe");
  EXPECT_EQ(state["lists"]["deniedWebCategories"], Parse("[11]"));
  // The override without mappings is dropped, and error 87 is logged for it. Only o.example
  // arrives, keyed by its domain.
  EXPECT_EQ(state["lists"]["webContentCategoryOverrides"], Parse(R"({"o.example":[{"source":3,"target":8}]})"));
  EXPECT_EQ(CountMatching(LogMessages(Log()),
                          "Failed to add 'empty\\.example' to NetProtection config 'WebContentCategoryOverrides'\\. "
                          "Error: 87"),
            1u);
  EndProcess(service.get(), pid);
}

TEST_F(NetProtectionPipeTest, WithoutTheModuleTheServiceRunsNevertheless) {
  // With the library gone the load fails with 126. The service logs this and starts anyway.
  fs::remove(InstallFolder() / "webfilter.dll");
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  EXPECT_TRUE(InOrder(LogMessages(Log()),
                      {"Starting NetProtection failed! Message: webfilter\\.dll could not be loaded\\. Error: 126",
                       "Try starting Tarvex nevertheless \\.\\.\\.", "The service started successfully\\."}))
      << ReadText(Log());
  EndProcess(service.get(), pid);
}

// With the module in place an update in progress gets past network protection:
// the start probes the code-signing support and runs.
TEST_F(NetProtectionPipeTest, AStartDuringAnUpdateChecksCodeSigningAndRuns) {
  // Update.InProgress makes the next start a start from an update.
  Store(R"({"Update.InProgress": true})");
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  // This plays the old service instance that the new one waits for.
  RunOldInstanceOfAnUpdate();
  ASSERT_EQ(Sc({"start", "TarvexService"}).first, 0);
  // The old instance stops once the new one runs.
  ASSERT_TRUE(WaitForLogLine(Log(), "PostUpdate - Wait until old service stopped")) << ReadText(Log());
  // Stopping the old instance only after the new one logs its wait lets the new start continue.
  StopOldInstance();
  ASSERT_TRUE(WaitForLogLine(Log(), "The service started successfully\\.")) << ReadText(Log());
  // The pid is taken from the service status, since the service was started with sc rather than
  // StartRunning.
  const DWORD pid = QueryStatus(service.get()).dwProcessId;
  ASSERT_NE(pid, 0u) << ReadText(Log());
  EXPECT_TRUE(InOrder(LogMessages(Log()), {"Started from update\\. System does support ACS\\.",
                                           "Loading NetProtection from: .*webfilter\\.dll",
                                           "The service started successfully\\."}))
      << ReadText(Log());
  EndProcess(service.get(), pid);
}

TEST_F(NetProtectionPipeTest, ProtectionIsOnAtStartAndOnlyAnAdministratorSwitchesItOff) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account's client";
  StartWithClient();
  EXPECT_EQ(CountMatching(LogMessages(Log()), "NetProtection service started successfully\\."), 1u) << ReadText(Log());
  EXPECT_EQ(Call("netprotection", "IsActive"), Parse(R"({"result":true})"));
  // The module's start put its root certificate into the machine's Root store.
  EXPECT_EQ(RootCertificates("Velqa Tarvex SDK NetProtection Root"), 1u);

  // Each request is a triple of service, method and JSON parameters. Each answer starts with "ok"
  // or "error <code> ".
  const auto refused = RequestsAs(kUnprivilegedUser, {"netprotection", "StopProtection", "null",  //
                                                  "netprotection", kSubscribe.c_str(), R"({"eventName":"OnTlsHandshake"})",
                                                  "netprotection", kSubscribe.c_str(), R"({"eventName":"StatusChanged"})"});
  ASSERT_EQ(refused.size(), 3u);
  // rfind at position 0 only tests the prefix.
  EXPECT_EQ(refused[0].rfind("error 5 ", 0), 0u) << refused[0];
  EXPECT_EQ(refused[1].rfind("error 5 ", 0), 0u) << refused[1];
  // The other account may subscribe to StatusChanged, but it may not subscribe to OnTlsHandshake
  // or stop protection, and protection stays on.
  EXPECT_EQ(refused[2].rfind("ok", 0), 0u) << refused[2];
  EXPECT_EQ(Call("netprotection", "IsActive"), Parse(R"({"result":true})"));

  Subscriber events(m_client, {"StatusChanged"}, "netprotection");
  // The root client's stop raises StatusChanged with 0, stores the disabled flag and stops the
  // module.
  EXPECT_TRUE(Call("netprotection", "StopProtection").isNull());
  EXPECT_EQ(events.Wait("StatusChanged"), Parse(R"({"data":0})"));
  EXPECT_EQ(Stored("NetworkProtection.IsEnabled"), Json::Value(false));
  EXPECT_FALSE(State()["running"].asBool());
  EXPECT_EQ(Call("netprotection", "IsActive"), Parse(R"({"result":false})"));
  EXPECT_TRUE(Call("netprotection", "StartProtection").isNull());
  EXPECT_EQ(events.Wait("StatusChanged", 2), Parse(R"({"data":1})"));
  const auto calls = Calls();
  // Initialize is still counted once: restarting reuses the initialised module, and the last call
  // is NetProtectionStart.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "NetProtectionInitialize"), 1);
  EXPECT_EQ(calls.back(), "NetProtectionStart");
  EXPECT_EQ(Stored("NetworkProtection.IsEnabled"), Json::Value(true));
}

TEST_F(NetProtectionPipeTest, ClientsDecideTlsHandshakesAndHttpRequests) {
  SetConfig("LogLevel", "Debug");
  StartWithClient();
  // Nobody listens: answered 0 at once.
  EXPECT_EQ(Trigger("alone", R"({"kind":"tls","host":"a.example"})")["action"].asUInt(), 0u);

  // The answer is sent from a detached thread rather than inside the event callback. The event's
  // tag ties the answer to its handshake.
  Messaging::EventCallback answer = [this](const Json::Value& payload) {
    const auto tag = payload["data"]["tag"].asUInt64();
    std::thread([this, tag] {
      Json::Value parameters;
      parameters["tag"] = Json::UInt64(tag);
      // Action 2 is the value the "decided" trigger must then report.
      parameters["action"] = 2;
      m_client->SendRequest("netprotection", "SetOnTlsHandshakeResult", parameters);
    }).detach();
  };
  // Time enough for the answer's round trip on a loaded machine.
  EXPECT_TRUE(Call("netprotectionconfigurator", "SetCallbackTimeoutMilliseconds", R"({"value":30000})").isNull());
  m_client->SubscribeEvent("netprotection", "OnTlsHandshake", &answer);
  EXPECT_EQ(Trigger("decided", R"({"kind":"tls","host":"b.example"})")["action"].asUInt(), 2u);
  // Unsubscribing here leaves only the silent subscriber below.
  m_client->UnsubscribeEvent("netprotection", "OnTlsHandshake", &answer);

  // A subscriber that never answers: the configured 200 ms pass.
  EXPECT_TRUE(Call("netprotectionconfigurator", "SetCallbackTimeoutMilliseconds", R"({"value":200})").isNull());
  {
    Subscriber silent(m_client, {"OnTlsHandshake"}, "netprotection");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Trigger("silent", R"({"kind":"tls","host":"c.example"})")["action"].asUInt(), 0u);
    // The trigger took at least the 200 ms timeout and fell back to action 0, after the subscriber
    // received exactly one event.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
    EXPECT_EQ(silent.Count("OnTlsHandshake"), 1u);
  }
  // Debug lines go to the debug log, which is written a little later.
  EXPECT_TRUE(WaitForLogLine(LogsFolder() / "TarvexService.debug.log",
                             "Received timeout in OnTlsHandshake\\. Domain: c\\.example"));

  Subscriber http(m_client, {"OnHttpRequest"}, "netprotection");
  const auto request =
      Trigger("request", R"({"kind":"http","url":"http://d.example/x","connectionId":31,"requestId":32})");
  // completed is 0 when the trigger's result is read, before any client answers the request.
  EXPECT_EQ(request["completed"].asUInt(), 0u);
  const Json::Value event = http.Wait("OnHttpRequest")["data"];
  EXPECT_EQ(event["connectionId"].asUInt64(), 31u);
  EXPECT_EQ(event["requestId"].asUInt64(), 32u);
  EXPECT_EQ(event["url"].asString(), "http://d.example/x");
  // The answer names the field connectId, while the event calls it connectionId.
  Call("netprotection", "SetOnHttpRequestResult", R"({"connectId":31,"requestId":32,"action":2})");
  // A second answer for the same request reaches the module as action 0, not 5, as the expected
  // list {2, 0} shows.
  Call("netprotection", "SetOnHttpRequestResult", R"({"connectId":31,"requestId":32,"action":5})");
  std::vector<std::uint32_t> actions;
  for (const auto& line : Journal())
    if (line["call"].asString() == "NetProtectionSetHttpRequestAction") actions.push_back(line["action"].asUInt());
  EXPECT_EQ(actions, (std::vector<std::uint32_t>{2, 0}));
}

TEST_F(NetProtectionPipeTest, DeniedDomainsReachTheModuleAndSurviveARestart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account's client";
  StartWithClient();
  // With no allowed domains, the getter answers null instead of an empty list.
  EXPECT_TRUE(Call("netprotectionconfigurator", "AllowedDomains_Get").isNull());
  EXPECT_EQ(Call("netprotectionconfigurator", "DeniedWebCategories_Get"), Parse(R"({"result":[2,3,4,5,6,7]})"));
  EXPECT_EQ(Call("netprotectionconfigurator", "GetArchiveSettings"),
            Parse(R"({"result":{"scanArchives":false,"archiveMaxSize":7340032,"archiveTotalMaxSize":0,
                                 "archiveMaxRecursion":10,"archiveMaxRatio":200,"archiveMaxCount":0}})"));
  // The unprivileged account is refused both a list change and a setting, and the module's denied
  // list stays empty.
  const auto refused =
      RequestsAs(kUnprivilegedUser, {"netprotectionconfigurator", "DeniedDomains_Add", R"({"domain":"bad.example"})",  //
                                 "netprotectionconfigurator", "SetRootCertificateSubject", R"({"value":"Root"})"});
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].rfind("error 5 ", 0), 0u) << refused[0];
  EXPECT_EQ(refused[1].rfind("error 5 ", 0), 0u) << refused[1];
  EXPECT_TRUE(State()["lists"]["deniedDomains"].empty());

  {
    Subscriber changes(m_client, {"ConfigurationChanged"}, "netprotectionconfigurator");
    Subscriber blocked(m_client, {"OnDomainBlacklisted"}, "netprotection");
    // The change is awaited through ConfigurationChanged before the list and the module's state
    // are read back.
    EXPECT_TRUE(Call("netprotectionconfigurator", "DeniedDomains_Add", R"({"domain":"bad.example"})").isNull());
    changes.Wait("ConfigurationChanged");
    EXPECT_EQ(Call("netprotectionconfigurator", "DeniedDomains_Get"), Parse(R"({"result":["bad.example"]})"));
    EXPECT_EQ(State()["lists"]["deniedDomains"], Parse(R"(["bad.example"])"));
    // A subdomain of a denied domain is blacklisted, and the event names the full host.
    EXPECT_EQ(Trigger("blocked", R"({"kind":"tls","host":"www.bad.example"})")["outcome"].asString(), "blacklisted");
    EXPECT_EQ(blocked.Wait("OnDomainBlacklisted")["data"]["domain"].asString(), "www.bad.example");

    try {
      // An override whose mappings list is empty is refused with 87, and nothing is stored.
      Call("netprotectionconfigurator", "WebContentCategoryOverrides_Add", R"({"domain":"o.example","mappings":[]})");
      ADD_FAILURE();
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), 87);
    }
    EXPECT_TRUE(Stored("WebContentCategoryOverrides").isNull());
    Call("netprotectionconfigurator", "SetArchiveSettings",
         R"({"value":{"scanArchives":true,"archiveMaxSize":1000,"archiveMaxRecursion":10,"archiveMaxRatio":200}})");
    // Waits for the third ConfigurationChanged. The 200 ms pause then shows no further one
    // arrives.
    changes.Wait("ConfigurationChanged", 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(changes.Count("ConfigurationChanged"), 3u);
  }

  // The client is stopped and reset before the restart, so TearDown skips it. m_pid then holds the
  // new process for TearDown.
  m_client->Stop();
  m_client.reset();
  EndProcess(m_service.get(), m_pid);
  m_pid = StartRunning(m_service.get());
  ASSERT_NE(m_pid, 0u) << ReadText(Log());
  // The denied domain is read back from storage when the module is set up again.
  EXPECT_EQ(State()["lists"]["deniedDomains"], Parse(R"(["bad.example"])"));
}

TEST_F(NetProtectionPipeTest, AFileDetectionReachesSubscribersAndTheUsageEventsLine) {
  // The service's usage-event tracker posts to a loopback track endpoint the machine trusts.
  Platform::Testing::LoopbackHttpServer endpoint;
  endpoint.AnswerStatus(200);
  // The tracker is pointed at the endpoint before the service starts.
  ASSERT_TRUE(TrackAt(endpoint));
  StartWithClient();
  Subscriber detections(m_client, {"OnFileDetected"}, "netprotection");
  const std::string eicar = std::string("X5O!P%@AP[4\\\\PZX54(P^)7CC)7}$EICAR-") + "STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  const auto result = Trigger("download", R"({"kind":"download","url":"http://e.example/f","content":")" + eicar + R"("})");
  // The test file's text goes into the trigger as its download content.
  EXPECT_EQ(result["outcome"].asString(), "detected") << result.toStyledString();
  EXPECT_EQ(detections.Wait("OnFileDetected")["data"]["detectionName"].asString(), "Eicar");
  // The detection is also posted to the endpoint as an OnFileDetection usage event.
  EXPECT_TRUE(WaitForPostedEvent(endpoint, "OnFileDetection")) << ReadText(Log());
}

}  // namespace
