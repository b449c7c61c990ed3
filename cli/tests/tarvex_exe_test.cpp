// tarvex.exe installed into a fresh machine, run by the service manager and
// from a console, and driven over its pipe as a client would.
#include "cli/tests/tarvex_exe_fixture.h"
#include "platform/testing/certificates.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

// Each of the two registered services is started by the service manager, checked in its log and
// over the pipe, then killed, so a single test covers both service names.
TEST_F(TarvexExeTest, RunsAsAServiceServesItsPipeAndRefusesAStop) {
  ASSERT_TRUE(CreateTarvexService());
  for (const std::string name : {"TarvexService", "TarvexService2"}) {
    SCOPED_TRACE(name);
    ScPtr service(OpenServiceW(m_manager.get(), Platform::FromUtf8(name).c_str(), SERVICE_ALL_ACCESS));
    ASSERT_TRUE(service);
    // The first element of the Sc result is the exit status and the second is the captured output;
    // later checks read both.
    ASSERT_EQ(Sc({"start", name}).first, 0);
    const auto status = WaitForState(service.get(), SERVICE_RUNNING);
    ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(Sc({"query", name}).second.find("RUNNING"), std::string::npos);

    const fs::path log = LogsFolder() / (name + ".log");
    // The log file is named after the service, so the two iterations read separate files. Printing
    // the whole file on failure shows how far the startup got.
    ASSERT_TRUE(WaitForLogLine(log, "The service started successfully\\.")) << ReadText(log);
    const auto messages = LogMessages(log);
    // InOrder only needs these patterns to appear in this relative order, so other lines may fall
    // between them. The patterns are regular expressions, which is why dots and brackets are
    // escaped.
    EXPECT_TRUE(InOrder(messages, {"Starting service version \\[1\\.0\\.0\\.0\\]", "Starting " + name,
                                   "UniqueId: [0-9A-F]{40}", "Async request dispatch enabled \\([234] worker threads\\)",
                                   "Loading NetProtection from: C:\\\\Program Files\\\\Tarvex SDK\\\\webfilter\\.dll",
                                   "All SDKs were created successfully\\.", "The service started successfully\\."}))
        << ReadText(log);
    // A NetProtection failure could still be followed by a successful start, so its absence is
    // checked on its own.
    EXPECT_EQ(CountMatching(messages, "Starting NetProtection failed!.*"), 0u) << ReadText(log);

    // The third argument is the client's SDK version. The service stores it in AppSettings.json,
    // and the polling loop below waits for that value.
    auto client = Messaging::ConnectToServer(kPipe, "3.2.1");
    EXPECT_EQ(Result(client, "GetTvxVersion"), "1.0.0.0");
    EXPECT_EQ(Result(client, "GetFirewallVersion"), "1.0.0.0");
    EXPECT_EQ(Result(client, "GetNetProtectionVersion"), "1.0.0.0");
    // The engine core came up from the stand-ins beside the program.
    EXPECT_EQ(Result(client, "GetEngineVersion"), "1.0.0.0");
    // Refusal returns the failure code and text. An unknown method answers 127, and its text
    // starts with the method name.
    const auto unknown = Refusal(client, "productinformation", "GetVdfversion");
    EXPECT_EQ(unknown.first, 127);
    EXPECT_EQ(unknown.second.rfind("Method not found (GetVdfversion).", 0), 0u) << unknown.second;
    // A fresh machine has an empty quarantine, so the result array has zero entries.
    EXPECT_EQ(client->SendRequest("quarantine", "GetItems", Json::Value())["result"].size(), 0u);
    client->Stop();
    // The accept thread stores the client's version while the requests are answered.
    std::string stored;
    // The settings file is written asynchronously, so it is polled: no sleep before the first
    // read, then 50 ms between reads, for at most 1200 reads, which is about 60 s.
    for (int i = 0; i < 1200 && stored != "3.2.1"; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Json::Value state;
      std::istringstream(ReadText(m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "settings" / "AppSettings.json")) >>
          state;
      stored = state["LastConnectedClientSdkVersion"].asString();
    }
    EXPECT_EQ(stored, "3.2.1");

    // Until the real-time configurator allows it, the service takes no stop.
    const auto stop = Sc({"stop", name});
    // A process exit status keeps only its low byte, so 1052 (0x41C) arrives as 0x1C, which is 28.
    // The printed output keeps the full number.
    EXPECT_EQ(stop.first, 1052 & 0xFF) << stop.second;
    EXPECT_NE(stop.second.find("FAILED 1052"), std::string::npos) << stop.second;

    // Ended without restarts, so the twin started next finds no old instance to wait for.
    EndProcess(service.get(), status.dwProcessId, SIGKILL, name);
  }
}

// Reads fixed configuration values through the pipe. It then corrupts the stored threat-category
// choice and checks that the next request reports it as invalid.
TEST_F(TarvexExeTest, ConfigurationAnswers) {
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  ASSERT_TRUE(StartWith(service.get()));
  const auto status = WaitForState(service.get(), SERVICE_RUNNING);
  ASSERT_TRUE(WaitForLogLine(LogsFolder() / "TarvexService.log", "The service started successfully\\."));

  auto client = Messaging::ConnectToServer(kPipe, "3.2.1");
  // Each getter takes a null payload, and only the "result" member of the reply is compared.
  const auto get = [&](const char* method) { return client->SendRequest("configuration", method, Json::Value())["result"]; };
  EXPECT_EQ(get("GetLogMaxFileSize").asUInt64(), 5242880u);
  EXPECT_EQ(get("GetDefaultUpdateUrl").asString(), "https://download.velqa.com/download/");
  Json::Value noProxy;
  // The expected proxy object is parsed from text so that member order and types match what the
  // service returns. The password comes back masked even when no proxy is set.
  std::istringstream(R"({"server":"","port":0,"user":"","password":"***********"})") >> noProxy;
  EXPECT_EQ(get("GetProxySettings"), noProxy);
  EXPECT_FALSE(get("GetSkipUpdateRevocationCheckFailures").asBool());
  const Json::Value categories = get("PrefixList_Get");
  // The 13 categories run from ADSPY at index 0 to SPR at index 12. Index 1 is checked for its
  // description as well as its prefix.
  ASSERT_EQ(categories.size(), 13u);
  EXPECT_EQ(categories[0]["prefix"].asString(), "ADSPY");
  EXPECT_EQ(categories[12]["prefix"].asString(), "SPR");
  EXPECT_EQ(categories[1]["shortDescription"].asString(), "Adware");
  // With nothing stored, the active list equals the default list.
  EXPECT_EQ(get("DefaultPrefixList_Get"), categories);

  const fs::path state = m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "settings" / "AppSettings.json";
  // The file is captured before the refused calls so that the edit below starts from the service's
  // own contents.
  const std::string stateBefore = ReadText(state);
  // Both a setter name and a getter with the wrong casing are rejected as unknown methods with
  // 127.
  for (const char* unknown : {"SetFoo", "getProductType"}) EXPECT_EQ(Refusal(client, "configuration", unknown).first, 127);

  // The stored choice is read at every request.
  Json::Value stored;
  std::istringstream(stateBefore) >> stored;
  // The value in this edit is not a valid prefix. Because the service rereads the file on each
  // request, the very next PrefixList_Get fails with its text.
  stored["ThreatCategories"] = "*ADWARE";
  WriteFileNow(state, stored.toStyledString());
  const auto invalid = Refusal(client, "configuration", "PrefixList_Get");
  EXPECT_EQ(invalid.second.rfind("Invalid prefix: *ADWARE", 0), 0u) << invalid.second;
  client->Stop();

  // The service is killed rather than stopped, because a stop is refused while it runs, as the
  // first test shows.
  ASSERT_EQ(::kill(static_cast<pid_t>(status.dwProcessId), SIGKILL), 0);
  WaitUntilGone(service.get());
}

// Runs the service on two faked OS build numbers and crashes it with SIGSEGV each time. Only build
// 17763 writes a dump; both builds log the unhandled exception once, under different filter names.
TEST_F(TarvexExeTest, ACrashIsLoggedAndDumpedOnlyOnTheBuildsThatWantDumps) {
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const fs::path log = LogsFolder() / "TarvexService.log";
  const fs::path dumps = m_root.DriveC() / "ProgramData" / "Tarvex SDK WER" / "1.0.0.0" / "tarvex.exe";
  for (const auto& [build, dumped] : {std::pair{17763, true}, std::pair{19045, false}}) {
    SCOPED_TRACE(build);
    // The build number is written before each start, so each run of the service reads its own
    // value.
    std::ofstream(Platform::MachineFolder("os") / "version.json") << "{\"BuildNumber\": " << build << "}";
    // The log is deleted before each run, so the count of exactly one below refers to this crash
    // alone.
    fs::remove(log);
    ASSERT_TRUE(StartWith(service.get()));
    const auto status = WaitForState(service.get(), SERVICE_RUNNING);
    ASSERT_TRUE(WaitForLogLine(log, "The service started successfully\\."));
    EndProcess(service.get(), status.dwProcessId, SIGSEGV);
    // When dumping is on, the filter is named UnhandledException; otherwise only the log is
    // flushed, under FlushLogOnlyOnUnhandledException.
    const std::string filter = dumped ? "UnhandledException" : "FlushLogOnlyOnUnhandledException";
    EXPECT_EQ(CountMatching(LogMessages(log), "Tarvex Received unhandled exception " + filter + " in thread [0-9]+"), 1u)
        << ReadText(log);
    // The dump file name carries the crashed process id, so a dump from the other iteration cannot
    // be mistaken for this one.
    const fs::path dump = dumps / ("tarvex.exe." + std::to_string(status.dwProcessId) + ".dmp");
    EXPECT_EQ(fs::exists(dump), dumped);
    if (dumped) {
      // Only the owner may read and write the dump, which is mode 0600.
      EXPECT_EQ(fs::status(dump).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

// Runs tarvex.exe with the console argument twice. One run ends with a newline on its input and
// the other by closing its input; both runs must serve the pipe, stop cleanly with exit code 0,
// and log the shutdown steps in order.
TEST_F(TarvexExeTest, ConsoleRunServesUntilReturnAndStopsInOrder) {
  ASSERT_TRUE(CreateTarvexService());
  for (const bool endOfInput : {false, true}) {
    SCOPED_TRACE(endOfInput ? "end of input" : "a line");
    ChildProcess console(Program(), {"console"}, true);
    std::vector<std::string> output;
    // Exactly three lines are read before serving is checked. The stop prompt is the third line,
    // after an empty one.
    for (std::string line; output.size() < 3 && console.ReadLine(line);) output.push_back(line);
    ASSERT_EQ(output, (std::vector<std::string>{"Service started", "", "Press RETURN to stop the service"}));

    auto client = Messaging::ConnectToServer(kPipe, "1.0");
    EXPECT_EQ(Result(client, "GetTvxVersion"), "1.0.0.0");
    client->Stop();

    // Both ways of ending must lead to the same stop line and exit code.
    if (endOfInput)
      console.CloseInput();
    else
      ASSERT_TRUE(console.WriteInput("\n"));
    std::string last;
    ASSERT_TRUE(console.ReadLine(last));
    EXPECT_EQ(last, "Service 'TarvexService' stopped");
    EXPECT_EQ(console.Wait(), 0);

    // A console run logs to TarvexCmd.log, not to the service log.
    const auto messages = LogMessages(LogsFolder() / "TarvexCmd.log");
    EXPECT_TRUE(InOrder(messages, {"Tarvex started with command: console", "Starting service version \\[1\\.0\\.0\\.0\\]",
                                   "The service started successfully\\.", "The service is stopping\\.",
                                   "Shutdown step start: Uninitialize Mixpanel", "Shutdown step start: StopSdkServices",
                                   "Shutdown step done: StopAuxiliaryServices \\([0-9]+ ms\\)",
                                   "Shutdown step done: m_coreSdk.reset \\([0-9]+ ms\\)",
                                   "Service stop with exit code 0", "The service has stopped\\."}))
        << ReadText(LogsFolder() / "TarvexCmd.log");
    // The shutdown order can match even when a step failed, so failures are counted separately.
    EXPECT_EQ(CountMatching(messages, "StopSdkServices completed with failures\\."), 0u);
    // The log is removed so that the second iteration's InOrder check cannot be satisfied by the
    // first run's lines.
    fs::remove(LogsFolder() / "TarvexCmd.log");
  }
}

// Words the program does not act on exit with 0 and are only logged. Lower-case "start" goes to
// the service dispatcher, which fails outside the service manager; the capitalised "Start" is
// treated as another word.
TEST_F(TarvexExeTest, OtherWordsDoNothingAndAStartOutsideTheServiceManagerFails) {
  // The empty argument list logs the command prefix with nothing after it. It runs first, before
  // any other line exists that could also match.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{}, "Tarvex started with command: "},
      {{"Start"}, "Tarvex started with command: Start"},
      {{"Install"}, "Tarvex started with command: Install"},
  };
  for (const auto& [args, line] : cases) {
    ChildProcess run(Program(), args);
    EXPECT_EQ(run.Wait(), 0) << line;
    // TarvexCmd.log is not cleared between cases, so each case's line must appear exactly once.
    EXPECT_EQ(CountMatching(LogMessages(LogsFolder() / "TarvexCmd.log"), line), 1u) << line;
  }
  // Not started by the service manager: the dispatcher refuses with 1063, never success.
  ChildProcess start(Program(), {"start"});
  // 1063 is 0x427, and its low byte 0x27 is 39.
  EXPECT_EQ(start.Wait(), 1063 & 0xFF);
}


// The permission checks through the pipe of the running service: root's
// connection is elevated, another account's is not, and with a confirmation
// application configured the console user answers through the starter.
class SecurityCheckTest : public TarvexExeTest {
 protected:
  // This uid is given to the active console session in the session table.
  static constexpr std::uint32_t kConsoleUid = 4242;
  // This uid is used as the other, non-elevated account's client.
  static constexpr std::uint32_t kUnprivileged = 65534;

  // Opens the root folder for traversal by other accounts, installs the test confirmation
  // application, and fakes an active console session. The service starts with a shortened timeout,
  // and the client connects only after the start line is logged.
  void SetUp() override {
    TarvexExeTest::SetUp();
    // 0711 lets other accounts pass through the root folder to the program without listing it.
    fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(InstallFolder(), fs::perms::all);  // the test application records beside itself
    fs::copy_file(fs::read_symlink("/proc/self/exe").parent_path() / "yoc_test_app", Application());
    // Session 0 is a disconnected services session with no user. Session 1 is the active console,
    // whose user has kConsoleUid.
    Platform::WriteSessionTable({1, {{0, L"Services", WTSDisconnected, L"", std::nullopt},
                                     {1, L"Console", WTSActive, L"operator", kConsoleUid}}});
    Configure(false);
    // The confirmation's 200 s become 10 s.
    ::setenv("TARVEX_TIME_SCALE", "0.05", 1);
    // TARVEX_TIME_SCALE is set only around the start, so the service process inherits it and later
    // child processes do not.
    m_service = CreateTarvexService();
    ASSERT_TRUE(m_service);
    ASSERT_TRUE(StartWith(m_service.get()));
    m_status = WaitForState(m_service.get(), SERVICE_RUNNING);
    ::unsetenv("TARVEX_TIME_SCALE");
    ASSERT_TRUE(WaitForLogLine(Log(), "The service started successfully\\."));
    // The client is created after the log line, so the pipe is already served.
    m_client = ConnectToScaledService();
  }
  // Each step checks its member, because SetUp may have stopped at a failed assertion before
  // setting the later ones.
  void TearDown() override {
    if (m_client) m_client->Stop();
    if (m_status.dwProcessId) ::kill(static_cast<pid_t>(m_status.dwProcessId), SIGKILL);
    if (m_service) WaitUntilGone(m_service.get());
  }

  fs::path Log() const { return LogsFolder() / "TarvexService.log"; }
  fs::path Application() const { return InstallFolder() / "confirm.exe"; }
  // Rewrites Tarvex.json on each call. The confirmation application is named only when
  // withApplication is true, and ProductType is left out when productType is empty.
  void Configure(bool withApplication, const std::string& productType = "") {
    Json::Value config(Json::objectValue);
    if (withApplication) config["YOCApplication"] = "C:\\Program Files\\Tarvex SDK\\confirm.exe";
    if (!productType.empty()) config["ProductType"] = productType;
    config["AntiMalwareProcessProtectionLight"] = "off";
    config["UpdateAfterInstall"] = "off";
    WriteFileNow(InstallFolder() / "Tarvex.json", config.toStyledString());
  }
  // The test application reads answer.txt as an exit code and a delay in ms.
  void Answer(int code, int delayMs = 0) {
    std::ofstream(InstallFolder() / "answer.txt") << code << ' ' << delayMs;
  }
  // Each line of calls.txt records one run of the test application as "uid|operation". A missing
  // file yields an empty list.
  std::vector<std::string> Confirmations() const {
    std::vector<std::string> lines;
    std::ifstream in(InstallFolder() / "calls.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Any refusal here throws out of the test, because no try block catches it.
  std::string ProductType() {
    return m_client->SendRequest("configuration", "GetProductType", Json::Value())["result"].asString();
  }
  static Json::Value SetterCall(const char* method, const std::string& value) {
    Json::Value call;
    call["service"] = "configuration";
    call["method"] = method;
    call["parameters"]["value"] = value;
    return call;
  }
  // Builds the payload of a batch method: an "obj" array of service, method and parameters
  // triples. Such a payload can itself be the parameters of an inner batch call.
  static Json::Value Batch(const std::vector<Json::Value>& calls) {
    Json::Value payload;
    payload["obj"] = Json::Value(Json::arrayValue);
    for (const auto& call : calls) payload["obj"].append(call);
    return payload;
  }
  // The code and text of the failure, {0, result} on success.
  std::pair<int, std::string> Send(const char* service, const char* method, const Json::Value& payload) {
    // A refused request throws std::system_error. Its code becomes the first member, so a refused
    // request never has the 0 that marks success.
    try {
      return {0, Json::FastWriter().write(m_client->SendRequest(service, method, payload))};
    } catch (const std::system_error& e) {
      return {e.code().value(), e.what()};
    }
  }
  // The same requests from another account's client, one answer a line.
  std::vector<std::string> SendAs(std::uint32_t uid, const std::vector<std::string>& requests) {
    // The requests are taken three at a time as service, method and JSON payload text. Each answer
    // starts with "ok" followed by the result, or with "error" followed by the code and text.
    return RequestsAs(uid, requests);
  }

  ScPtr m_service;
  SERVICE_STATUS_PROCESS m_status{};
  std::shared_ptr<Messaging::Messenger> m_client;
};

// Without a confirmation application, the root client's batch succeeds and raises
// ConfigurationChanged. The unprivileged account is refused with code 5 for both the batch and the
// direct setter but may still read. Nested batches are then run to their depth limit.
TEST_F(SecurityCheckTest, WithoutApplicationRootChangesAndOthersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account's client";
  std::promise<void> changed;
  // set_value throws if a promise is set twice, so the subscription is removed right after the
  // first event.
  Messaging::EventCallback onChange = [&](const Json::Value&) { changed.set_value(); };
  m_client->SubscribeEvent("configuration", "ConfigurationChanged", &onChange);
  // FastWriter ends its output with a newline, hence the trailing "\n".
  EXPECT_EQ(Send("messagerecorder", "SendCallsWithOnlyOneUac", Batch({SetterCall("SetProductType", "x")})),
            std::make_pair(0, std::string("{\"result\":true}\n")));
  EXPECT_EQ(ProductType(), "x");
  EXPECT_EQ(changed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  m_client->UnsubscribeEvent("configuration", "ConfigurationChanged", &onChange);

  const std::string batch = Json::FastWriter().write(Batch({SetterCall("SetProductType", "other")}));
  const auto answers = SendAs(kUnprivileged, {"messagerecorder", "SendCallsWithOnlyOneUac", batch,  //
                                              "configuration", "SetProductType", "{\"value\":\"other\"}",
                                              "configuration", "GetProductType", "null"});
  ASSERT_EQ(answers.size(), 3u);
  // The batch and the direct setter are refused alike, while the getter still answers with root's
  // earlier value.
  EXPECT_TRUE(answers[0].starts_with("error 5 Administrator rights required")) << answers[0];
  EXPECT_TRUE(answers[1].starts_with("error 5 Administrator rights required")) << answers[1];
  EXPECT_EQ(answers[2], "ok {\"result\":\"x\"}");
  EXPECT_EQ(ProductType(), "x") << "nothing changed";

  // Nested batches run down to the eighth level.
  for (const int levels : {2, 9}) {
    // The innermost batch sets "L<levels>". Each wrapper sets its own level first and then calls
    // the inner batch, so with levels 2 the value goes L1 then L2.
    Json::Value payload = Batch({SetterCall("SetProductType", "L" + std::to_string(levels))});
    for (int level = levels - 1; level >= 1; --level) {
      Json::Value inner;
      inner["service"] = "messagerecorder";
      inner["method"] = "SendCallsWithOnlyOneUac";
      inner["parameters"] = payload;
      payload = Batch({SetterCall("SetProductType", "L" + std::to_string(level)), inner});
    }
    // With 9 levels, the outermost Send is level 1 and the innermost setter is level 9. The call
    // still answers 0, but the value stops at L8, as the next check shows.
    EXPECT_EQ(Send("messagerecorder", "SendCallsWithOnlyOneUac", payload).first, 0);
    EXPECT_EQ(ProductType(), levels == 2 ? "L2" : "L8");
  }
}

// With the confirmation application configured, a batch from root waits for the console user's
// answer. The test also checks which calls ask for confirmation, the event sent to the loopback
// endpoint, the trusted path without process protection, the timeout, and the case with no console
// user.
TEST_F(SecurityCheckTest, TheConsoleUserConfirmsThroughTheApplication) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the starter as the console user";
  // Writes "start" as the product type, which the failed confirmations below leave unchanged.
  Configure(true, "start");
  // A loopback track endpoint the machine trusts, read by the running service at each post.
  Platform::Testing::LoopbackHttpServer endpoint;
  endpoint.AnswerStatus(200);
  ASSERT_TRUE(TrackAt(endpoint));
  const Json::Value batch = Batch({SetterCall("SetProductType", "y")});
  // When the application exits with a code, the request fails with that same code. Exit code 0
  // lets the batch run and returns its result.
  const struct {
    int code;
    int result;
    const char* text;
  } answers[] = {
      {1223, 1223, "The YOC app was cancelled by user"},
      {2, 2, "The YOC app exited with non-zero exit code"},
      {0, 0, "{\"result\":true}"},
  };
  for (const auto& a : answers) {
    Answer(a.code);
    const auto outcome = Send("messagerecorder", "SendCallsWithOnlyOneUac", batch);
    EXPECT_EQ(outcome.first, a.result) << outcome.second;
    EXPECT_TRUE(outcome.second.starts_with(a.text)) << outcome.second;
    EXPECT_EQ(ProductType(), a.result == 0 ? "y" : "start");
  }
  // Three runs were made, all under the console user's uid and for the single operation
  // configuration.change.
  EXPECT_EQ(Confirmations(), std::vector<std::string>(3, std::to_string(kConsoleUid) + "|configuration.change"))
      << "the console user's account, the operation alone";

  // An admin action needs no confirmation from root; a secure one does.
  Json::Value value;
  value["value"] = "direct";
  // Confirmations stays at 3, because root's direct admin setter runs without asking.
  EXPECT_EQ(Send("configuration", "SetProductType", value).first, 0);
  EXPECT_EQ(Confirmations().size(), 3u);
  value["value"] = "https://updates.example.com/";
  // The secure setter asks even when root calls it directly, which brings Confirmations to 4.
  EXPECT_EQ(Send("configuration", "SetDefaultUpdateUrl", value).first, 0);
  EXPECT_EQ(Confirmations().size(), 4u);

  // Replayed: the secure setter confirms on its own under the weaker batch
  // check, and once with the batch under the same check.
  const Json::Value urlBatch = Batch({SetterCall("SetDefaultUpdateUrl", "https://other.example.com/")});
  // The count goes 4 to 5, then 5 to 6 with the SendCallsWithOnlyOneUac call below.
  EXPECT_EQ(Send("messagerecorder", "RunAsTrusted", urlBatch).first, 0);
  EXPECT_EQ(Confirmations().size(), 5u);
  // The usage event goes out through the service's tracker.
  EXPECT_TRUE(WaitForPostedEvent(endpoint, "Obsolete")) << ReadText(Log());
  EXPECT_EQ(Send("messagerecorder", "SendCallsWithOnlyOneUac", urlBatch).first, 0);
  EXPECT_EQ(Confirmations().size(), 6u);

  // Without process protection root is trusted: no confirmation.
  const fs::path state = m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "settings" / "AppSettings.json";
  Json::Value stored;
  std::istringstream(ReadText(state)) >> stored;
  // The service reads this file at the request, so the trusted-client batch that follows runs
  // without the application and the count stays at 6.
  stored["ProcessProtection"] = false;
  WriteFileNow(state, stored.toStyledString());
  EXPECT_EQ(Send("messagerecorder", "SendCallsWithoutUacForTrustedClients", batch).first, 0);
  EXPECT_EQ(Confirmations().size(), 6u);

  // An application that does not answer in time.
  Answer(0, 30000);
  // The application sleeps 30 s, which is longer than the scaled 10 s wait, so the request fails
  // with 258.
  const auto late = Send("messagerecorder", "SendCallsWithOnlyOneUac", batch);
  EXPECT_EQ(late.first, 258);
  EXPECT_TRUE(late.second.starts_with("Timeout while waiting for YOC app to exit")) << late.second;

  // Nobody at the console.
  Platform::WriteSessionTable({1, {{1, L"Console", WTSConnected, L"", std::nullopt}}});
  // The console session is now connected but has no user, so there is nobody to confirm and the
  // request fails with 1312.
  EXPECT_EQ(Send("messagerecorder", "SendCallsWithOnlyOneUac", batch).first, 1312);
}

// The exclusion services run over the store of the engine the service loaded;
// both are registered and answer as their clients expect.
TEST_F(TarvexExeTest, ExclusionServicesAnswerOverThePipe) {
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  ASSERT_EQ(Sc({"start", "TarvexService"}).first, 0);
  const auto status = WaitForState(service.get(), SERVICE_RUNNING);
  const fs::path log = LogsFolder() / "TarvexService.log";
  ASSERT_TRUE(WaitForLogLine(log, "The service started successfully\\.")) << ReadText(log);

  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  // Failures are returned as their code and text instead of being thrown, so that both services
  // can be checked in one run.
  const auto call = [&](const char* service, const char* method, const Json::Value& payload) {
    try {
      return std::pair<int, Json::Value>{0, client->SendRequest(service, method, payload)};
    } catch (const std::system_error& e) {
      return std::pair<int, Json::Value>{e.code().value(), Json::Value(e.what())};
    }
  };
  // This client is elevated: its changes pass the check and reach the engine's store.
  const std::vector<std::pair<const char*, const char*>> added = {{"fileexclusion", "C:\\Temp\\"},
                                                                   {"scannerconfigurator", "D:\\Shared\\"}};
  // Each service adds one folder. Both folders end up in one shared list, which the reads below
  // show.
  for (const auto& [name, folder] : added) {
    Json::Value path(Json::objectValue);
    path["path"] = folder;
    const auto add = call(name, "AddExcludedPath", path);
    EXPECT_EQ(add.first, 0) << name << ": " << add.second;
  }
  // Each service lists both folders, not only the one it added, each with the "\\?\" prefix and
  // without the trailing separator.
  for (const auto& [name, folder] : added) {
    const auto get = call(name, "GetExcludedPaths", Json::Value());
    ASSERT_EQ(get.first, 0) << name << ": " << get.second;
    std::vector<std::string> paths;
    for (const auto& item : get.second["result"]) paths.push_back(item.asString());
    EXPECT_EQ(paths, (std::vector<std::string>{"\\\\?\\C:\\Temp", "\\\\?\\D:\\Shared"})) << name << ": " << get.second;
  }
  // scannerconfigurator does not register AddExcludedHash, so it answers 127.
  const auto hash = call("scannerconfigurator", "AddExcludedHash", Json::Value());
  EXPECT_EQ(hash.first, 127);
  EXPECT_EQ(hash.second.asString().rfind("Method not found (AddExcludedHash).", 0), 0u) << hash.second;
  client->Stop();
  Json::Value state;
  std::istringstream(ReadText(m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "settings" / "AppSettings.json")) >>
      state;
  // Two entries are stored because the two additions went to the same store.
  EXPECT_EQ(state["ExcludedPaths"].size(), 2u) << state;
  ASSERT_EQ(::kill(static_cast<pid_t>(status.dwProcessId), SIGKILL), 0);
  WaitUntilGone(service.get());
}

}  // namespace
