// The main service's start as the service manager and a client see it: the
// versions it answers, the codes a failed start stops with, and the order the
// internal services come up in.
#include <array>
#include <cstring>

#include "cli/tests/tarvex_exe_fixture.h"
#include "common/last_error_exception.h"
#include "platform/files/version_resource.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

// A copy of `binary` whose file version resource says major.minor.patch.tweak,
// put in place of `target` in one rename (a loaded image keeps the old file).
void WriteWithVersion(const fs::path& binary, const fs::path& target, std::array<WORD, 4> version) {
  std::string bytes = ReadText(binary);
  const DWORD head[] = {Platform::kVersionBlockMagic, VS_FFI_SIGNATURE};
  const auto at = bytes.find(std::string(reinterpret_cast<const char*>(head), sizeof(head)));
  ASSERT_NE(at, std::string::npos) << binary;
  // Each DWORD packs two words high to low, so {2, 3, 4, 5} becomes 0x00020003 and 0x00040005.
  const DWORD words[] = {DWORD(version[0]) << 16 | version[1], DWORD(version[2]) << 16 | version[3]};
  // The file version follows the magic, the signature and the structure version.
  std::memcpy(bytes.data() + at + 3 * sizeof(DWORD), words, sizeof(words));
  // The permissions are copied from `binary` so the staged file can take its place without losing
  // them.
  const fs::path staged = target.string() + ".new";
  WriteFileNow(staged, bytes);
  // The rename replaces the target in one step, while a process that has the old image loaded
  // keeps using it.
  fs::permissions(staged, fs::status(binary).permissions());
  fs::rename(staged, target);
}

TEST_F(TarvexExeTest, ProductInformationAnswersTheInstalledEngineAndModules) {
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const fs::path engine = InstallFolder() / "coresdk";
  // The version is written before the start, so the service loads an engine core that reports
  // 2.3.4.5.
  WriteWithVersion(engine / "qirm.dll", engine / "qirm.dll", {2, 3, 4, 5});
  // Day 31 of February rolls over into March.
  WriteFileNow(engine / "scanner-manifest.json",
               R"({"engine": {"version": "4.5.6.7", "date": "2025-03-04T05:06:07"},
                   "signatures": {"version": "8.9.10.11", "date": "2026-02-31T10:20:30"}})");
  const DWORD pid = StartRunning(service.get());
  // StartRunning gives 0 when the service did not reach the running state; the service log is
  // printed to explain why.
  ASSERT_NE(pid, 0u) << ReadText(LogsFolder() / "TarvexService.log");

  // The engine core is mapped now: its version comes from the loaded image,
  // not from the file that replaced it.
  WriteWithVersion(engine / "qirm.dll", engine / "qirm.dll", {3, 0, 0, 0});
  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  // The manifest's dates come back with "Z" appended, and the impossible 2026-02-31 is normalised:
  // 2026 is not a leap year, so 31 − 28 = 3 gives 2026-03-03.
  const std::pair<const char*, const char*> answers[] = {
      {"GetCoreEngineVersion", "2.3.4.5"},
      {"GetEngineVersion", "4.5.6.7"},
      {"GetEngineReleaseDate", "2025-03-04T05:06:07Z"},
      {"GetVdfVersion", "8.9.10.11"},
      {"GetVdfReleaseDate", "2026-03-03T10:20:30Z"},
      {"GetTvxVersion", "1.0.0.0"},
      {"GetRtpVersion", "1.0.0.0"},
      {"GetFirewallVersion", "1.0.0.0"},
      {"GetWardelVersion", "1.0.0.0"},
  };
  for (const auto& [method, expected] : answers) EXPECT_EQ(Result(client, method), expected) << method;
  // Method names are case-sensitive: a name differing only in case is refused with 127, and
  // rfind(..., 0) == 0 checks that the message starts with the text.
  const auto wrongCase = Refusal(client, "productinformation", "GetVdfversion");
  EXPECT_EQ(wrongCase.first, 127);
  EXPECT_EQ(wrongCase.second.rfind("Method not found (GetVdfversion).", 0), 0u) << wrongCase.second;
  client->Stop();
  EndProcess(service.get(), pid);
}

TEST_F(TarvexExeTest, TheServiceListensOnThePipeItsSettingNames) {
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  // The pipe name comes from configuration before the start; the default name must then have no
  // listener.
  SetConfig("PipeName", "TvxOtherPipe");
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(LogsFolder() / "TarvexService.log");
  auto client = Messaging::ConnectToServer(L"\\\\.\\pipe\\TvxOtherPipe", "1.0");
  EXPECT_EQ(Result(client, "GetTvxVersion"), "1.0.0.0");
  client->Stop();
  DWORD error = 0;
  try {
    // Connecting throws last_error_exception when the pipe cannot be opened; its code tells a
    // missing pipe from other failures.
    Messaging::ConnectToServer(kPipe, "1.0")->Stop();
  } catch (const Velqa::last_error_exception& e) {
    error = e.error();
  }
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "nothing listens on the default name";
  EndProcess(service.get(), pid);
}

TEST_F(TarvexExeTest, WindowsBefore10StopsTheStartWithoutAnErrorCode) {
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  // A system version of 6.3 build 9600 is below the supported minimum, so the start ends on its
  // own.
  std::ofstream(Platform::MachineFolder("os") / "version.json")
      << R"({"MajorVersion": 6, "MinorVersion": 3, "BuildNumber": 9600})";
  ASSERT_TRUE(StartWith(service.get()));
  const auto status = WaitUntilGone(service.get());
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // The refused start stops with exit code 0, logs the unsupported-version message once, and never
  // logs success.
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  const auto messages = LogMessages(LogsFolder() / "TarvexService.log");
  EXPECT_EQ(CountMatching(messages, "This version of Windows is not supported anymore\\."), 1u);
  EXPECT_EQ(CountMatching(messages, "The service started successfully\\."), 0u);
}

TEST_F(TarvexExeTest, AWordThatNamesNoCommandLogsOnlyWhenTheLevelLetsIt) {
  for (const char* level : {"Information", "Error"}) {
    SCOPED_TRACE(level);
    SetConfig("LogLevel", level);
    fs::remove(LogsFolder() / "TarvexCmd.log");
    ChildProcess run(Program(), {"Foo"});
    EXPECT_EQ(run.Wait(), 0);
    // At level Error the log file may not be written at all, which counts as zero lines.
    const size_t lines = fs::exists(LogsFolder() / "TarvexCmd.log")
                             ? CountMatching(LogMessages(LogsFolder() / "TarvexCmd.log"), "Tarvex started with command: Foo")
                             : 0;
    EXPECT_EQ(lines, std::string(level) == "Error" ? 0u : 1u);
  }
}

// A console run is always "TarvexService", and a start it cannot make waits for
// RETURN after telling the operator so.
TEST_F(TarvexExeTest, AConsoleRunIgnoresAServiceNameAndReportsAFailedStart) {
  ASSERT_TRUE(CreateTarvexService());
  // The non-refused pass runs first because the version file written in the refused pass stays for
  // later runs.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "Windows 8.1" : "a service name");
    if (refused)
      std::ofstream(Platform::MachineFolder("os") / "version.json")
          << R"({"MajorVersion": 6, "MinorVersion": 3, "BuildNumber": 9600})";
    ChildProcess console(Program(), {"console", "TarvexService2"}, true);
    const std::vector<std::string> expected =
        refused ? std::vector<std::string>{"ERROR: The service could not be started",
                                           "Please check the log file for details!", "", "Press RETURN to exit"}
                : std::vector<std::string>{"Service started", "", "Press RETURN to stop the service"};
    std::vector<std::string> output;
    // Reading stops after as many lines as expected, so the prompt is answered before the process
    // is checked for more output.
    for (std::string line; output.size() < expected.size() && console.ReadLine(line);) output.push_back(line);
    EXPECT_EQ(output, expected);
    ASSERT_TRUE(console.WriteInput("\n"));
    std::string last;
    if (!refused) {
      ASSERT_TRUE(console.ReadLine(last));
      EXPECT_EQ(last, "Service 'TarvexService' stopped");
    }
    // After RETURN the console must close its output; any further line is a failure and is shown.
    EXPECT_FALSE(console.ReadLine(last)) << last;
    EXPECT_EQ(console.Wait(), 0);
  }
  // The extra name argument gave no log of its own, and the unsupported-version message went to
  // the command log once, from the refused pass only.
  EXPECT_FALSE(fs::exists(LogsFolder() / "TarvexService2.log"));
  EXPECT_EQ(CountMatching(LogMessages(LogsFolder() / "TarvexCmd.log"), "This version of Windows is not supported anymore\\."),
            1u);
}

// tarvex.exe replaced by the test host: the real engine loader, test services
// at the routing names, scripted through a file of the system root.
class StartHostTest : public TarvexExeTest {
 protected:
  void SetUp() override {
    TarvexExeTest::SetUp();
    fs::remove(Program());
    // The host replaces the program before the service is created, so the service manager starts
    // the host under the usual path.
    fs::copy_file(BuildBinFolder().parent_path() / "tests" / "start_test_host", Program());
    m_service = CreateTarvexService();
    ASSERT_TRUE(m_service);
  }
  void Script(const std::string& json) {
    // Clearing the order file and the log gives each case only its own output.
    WriteFileNow(m_root.Path() / "start_test_host.json", json);
    fs::remove(m_root.Path() / "start_test_host.order");
    fs::remove(Log());
  }
  // A missing order file reads as an empty list.
  std::vector<std::string> Order() const {
    std::vector<std::string> lines;
    std::ifstream in(m_root.Path() / "start_test_host.order");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  fs::path Log() const { return LogsFolder() / "TarvexService.log"; }
  // The stopped status of a start that failed.
  SERVICE_STATUS_PROCESS FailedStart() {
    EXPECT_TRUE(StartWith(m_service.get()));
    return WaitUntilGone(m_service.get());
  }

  ScPtr m_service;
};

TEST_F(StartHostTest, AFailedStartStopsWithItsPhaseCodeOrItsSystemError) {
  const struct {
    const char* script;
    DWORD code;
    bool diagnostics;
    // A regular expression; ".*" accepts any message.
    const char* message = ".*";
  } cases[] = {
      {R"({"failAt": "core"})", 40039, true},
      {R"({"failAt": "rtp"})", 40011, true},
      {R"({"failAt": "netprotection"})", 40013, true},
      {R"({"failAt": "quarantine"})", 40010, true},
      {R"({"failAt": "remediation"})", 40012, true},
      {R"({"failAt": "amsi"})", 40014, true},
      {R"({"failAt": "rtp", "systemError": 1450})", 1450, true},
      {R"({"rtpRebootNeeded": true})", 3017, true},
      // A plain error takes the code of the stage it ends.
      {R"({"throw": {"realtimeprotectionconfigurator": "broken"}})", 40007, true},
      {R"({"throw": {"uninstaller": "broken"}})", 40008, true},
      // The engine's start is retried once after a repair, then the file counts as corrupt.
      {R"({"throw": {"realtimeprotection": "broken"}})", 1392, true,
       "Exception during core start\\. Engine/vdf repair did not fix the issue\\. Error: broken: The file or "
       "directory is corrupted and unreadable\\."},
      // The system shuts down: no diagnostics.
      {R"({"throw": {"systemevents": 1115}})", 1115, false},
  };
  // A memory fault of the service process (in this build) leaves its report here.
  const fs::path reports = m_root.Path() / "sanitizer";
  fs::create_directories(reports);
  // The existing options are kept, with ":" before the added ones. Leak reports are turned off,
  // and any other report goes to `reports`, where the service process started by the service
  // manager writes it.
  const char* options = std::getenv("ASAN_OPTIONS");
  ::setenv("ASAN_OPTIONS",
           ((options ? std::string(options) + ":" : "") + "detect_leaks=0:log_path=" + (reports / "report").string())
               .c_str(),
           1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Script(c.script);
    const auto status = FailedStart();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, c.code);
    const auto messages = LogMessages(Log());
    // The start error, the stop with the same exit code and the stopped message must appear in
    // this order.
    EXPECT_TRUE(InOrder(messages, {"Error starting service! Code=" + std::to_string(c.code) + "\\. Message=" + c.message,
                                   "Service stop with exit code " + std::to_string(c.code),
                                   "The service has stopped\\."}))
        << ReadText(Log());
    // Every case collects diagnostics twice, except the shutdown case, which collects none.
    EXPECT_EQ(CountMatching(messages, "Collecting binary file diagnostics from: .*"), c.diagnostics ? 2u : 0u);
    EXPECT_EQ(CountMatching(messages, "The service started successfully\\."), 0u);
  }
  // Any file in the folder is a memory-fault report from the service process, and its text becomes
  // the failure.
  for (const auto& report : fs::directory_iterator(reports)) ADD_FAILURE() << ReadText(report.path());
}

// Only the two entries of an installation have a twin: under any other name
// the hand-over guard fails the start.
TEST_F(StartHostTest, AStartUnderAnotherNameFailsAtTheHandOverGuard) {
  Script("{}");
  // The same program and command line as the real service, but under the name "Other".
  const auto created = Sc({"create", "Other", "binPath=", "\"C:\\Program Files\\Tarvex SDK\\tarvex.exe\" start Other"});
  ASSERT_EQ(created.first, 0) << created.second;
  ScPtr other(OpenServiceW(m_manager.get(), L"Other", SERVICE_ALL_ACCESS));
  ASSERT_TRUE(other);
  ASSERT_TRUE(StartWith(other.get()));
  const auto status = WaitUntilGone(other.get());
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(status.dwServiceSpecificExitCode, 40009u);
  EXPECT_EQ(CountMatching(LogMessages(LogsFolder() / "Other.log"),
                          "Error starting service! Code=40009\\. Message=Wrong input parameter"),
            1u)
      << ReadText(LogsFolder() / "Other.log");
  // The guard fails before anything is loaded, so the host wrote no order file.
  EXPECT_TRUE(Order().empty()) << "nothing was loaded";
}

TEST_F(StartHostTest, APermanentlyDisabledRealTimeModuleIsNoFailureAndServicesComeUpInOrder) {
  // The real-time module's start error is scripted, yet the service must still reach the running
  // state.
  Script(R"({"rtpStartError": 40034})");
  const DWORD pid = StartRunning(m_service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  // Every module is loaded before any service is created, and "rtp start" comes after the
  // trusted-process launcher is created and before wardelprotection.
  EXPECT_EQ(Order(), (std::vector<std::string>{
                         "load core", "create fileexclusion", "load rtp", "load netprotection", "load quarantine",
                         "load remediation", "load amsi", "load firewall", "create quarantine",
                         "create realtimeprotection", "create realtimeprotectionconfigurator",
                         "create trustedprocesslauncher", "rtp start", "create wardelprotection",
                         "create amsiconfigurator", "create amsi", "create netprotection",
                         "create netprotectionconfigurator", "create firewallconfigurator", "create firewall",
                         "create scanner", "create updater", "create systemevents", "create scannerconfigurator",
                         "create uninstaller"}));
  // Each routing name reaches its own service, and the engine came from the real loader.
  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  // Each test service answers Ping with "<name>.Ping", which shows that the routing name reached
  // that service and no other.
  for (const char* name : {"quarantine", "realtimeprotection", "amsi", "netprotection", "firewall", "systemevents",
                           "uninstaller"})
    EXPECT_EQ(client->SendRequest(name, "Ping", Json::Value()).asString(), std::string(name) + ".Ping");
  EXPECT_EQ(Result(client, "GetEngineVersion"), "1.0.0.0");
  EXPECT_EQ(Result(client, "GetEngineReleaseDate"), "2026-12-01T00:00:00Z");
  client->Stop();
  // The disabled real-time module must not produce the message that the program cannot work
  // without it.
  EXPECT_EQ(CountMatching(LogMessages(Log()), "Tarvex cannot function without RTP.*"), 0u);
  EndProcess(m_service.get(), pid);
}

}  // namespace
