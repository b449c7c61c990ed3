// The "realtimeprotection" and "trustedprocesslauncher" services of the
// installed, running service over the stand-in real-time module: filtering that
// only an administrator stops, scan counts kept across a restart, and trusted
// launches under the client's own token.
#include "cli/tests/tarvex_exe_fixture.h"

#include <unistd.h>

#include "platform/security/token.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;


using Outcome = std::pair<int, Json::Value>;

// Each test starts with the service installed and running, and with one pipe client connected
// under the test's own account. When an ASSERT in SetUp fails, SetUp returns early and leaves
// m_pid at zero or m_client empty. TearDown checks both before it uses them.
class RealtimePipeTest : public TarvexExeTest {
 protected:
  void SetUp() override {
    TarvexExeTest::SetUp();
    // Another account's client reaches the pipe through the machine's folders.
    fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    m_service = CreateTarvexService();
    ASSERT_TRUE(m_service);
    m_pid = StartRunning(m_service.get());
    ASSERT_NE(m_pid, 0u) << ReadText(Log());
    m_client = Messaging::ConnectToServer(kPipe, "1.0");
  }
  void TearDown() override {
    if (m_client) m_client->Stop();
    if (m_pid) EndProcess(m_service.get(), m_pid);
  }

  fs::path Log() const { return LogsFolder() / "TarvexService.log"; }
  fs::path Watched() const { return m_root.DriveC() / "Users" / "Public"; }

  // Turns a failed request into its error code and message instead of an exception, so a refusal
  // can be compared with EXPECT_EQ. A success gives {0, reply}; an unknown method gives {127,
  // "Method not found (Foo)..."}.
  Outcome Call(const char* service, const char* method, const std::string& payload = "null") {
    try {
      return {0, m_client->SendRequest(service, method, ParseJson(payload))};
    } catch (const std::system_error& e) {
      return {e.code().value(), Json::Value(e.what())};
    }
  }
  std::uint64_t LocalScans() {
    // A reply without the field reads as 0 through asUInt64, so an odd reply looks like "no scans
    // yet" rather than throwing.
    return Call("realtimeprotection", "GetScanCounters").second["result"]["localScanCount"].asUInt64();
  }
  // Until the module counted at least `count` local scans, for at most a minute.
  std::uint64_t WaitForLocalScans(std::uint64_t count) {
    std::uint64_t scans = 0;
    // The condition both refreshes scans and tests it, so the value returned is the last count
    // read. It makes 1200 polls of 50 ms each, and on time-out the lower count goes back for the
    // caller's own check: WaitForLocalScans(2) returning 1 fails ASSERT_GE(counted, 2).
    for (int i = 0; i < 1200 && (scans = LocalScans()) < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return scans;
  }
  // Copies a small file into the watched folder, as a user would.
  void CopyIn(const std::string& name) {
    // The source is written outside the watched folder, so only the copy lands where the module
    // looks; overwrite_existing lets a test reuse a name.
    const fs::path source = m_root.Path() / ("source-" + name);
    WriteFileNow(source, "a file the module scans once it is closed");
    fs::create_directories(Watched());
    fs::copy_file(source, Watched() / name, fs::copy_options::overwrite_existing);
  }

  ScPtr m_service;
  // Stays zero until the service runs, which tells TearDown whether there is a process to end.
  DWORD m_pid = 0;
  std::shared_ptr<Messaging::Messenger> m_client;
};

TEST_F(RealtimePipeTest, FilteringRunsAndOnlyAnAdministratorStopsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account's client";
  EXPECT_EQ(Call("realtimeprotection", "IsActive"), Outcome(0, ParseJson(R"({"result":true})")));
  const auto unknown = Call("realtimeprotection", "Foo");
  EXPECT_EQ(unknown.first, 127);
  EXPECT_TRUE(unknown.second.asString().starts_with("Method not found (Foo).")) << unknown.second;

  // Sends each (service, method, payload) triple as kUnprivilegedUser; as the checks below read
  // them, each answer is "ok <json>" or "error <code> <message>".
  const auto answers = RequestsAs(kUnprivilegedUser, {"realtimeprotection", "StopProtection", "null",  //
                                              "realtimeprotection", "IsActive", "null"});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].starts_with("error 5 Administrator rights required")) << answers[0];
  // The refused stop left filtering on, as seen by the same account right after the refusal.
  EXPECT_EQ(answers[1], "ok {\"result\":true}");
  // Still filtering: a file copied in now is scanned.
  CopyIn("after-refusal.txt");
  EXPECT_GE(WaitForLocalScans(1), 1u);
  // No RtpStopV3 entry in the module's journal shows the refused stop never reached the module.
  EXPECT_TRUE(RealtimeJournalCalls(m_root.DriveC(), "RtpStopV3").empty());

  // Subscribed before the stop so its StatusChanged is not missed. Wait("StatusChanged", 2) then
  // waits for the second event of that name, which is the start's data 1.
  Subscriber events(m_client, {"StatusChanged"}, "realtimeprotection");
  EXPECT_EQ(Call("realtimeprotection", "StopProtection"), Outcome(0, Json::Value()));
  EXPECT_EQ(events.Wait("StatusChanged"), ParseJson(R"({"data":0})"));
  EXPECT_EQ(Call("realtimeprotection", "IsActive"), Outcome(0, ParseJson(R"({"result":false})")));
  // Exactly one stop reached the module: the administrator's, and not the refused one.
  EXPECT_EQ(RealtimeJournalCalls(m_root.DriveC(), "RtpStopV3").size(), 1u);

  EXPECT_EQ(Call("realtimeprotection", "StartProtection"), Outcome(0, Json::Value()));
  EXPECT_EQ(events.Wait("StatusChanged", 2), ParseJson(R"({"data":1})"));
  EXPECT_EQ(Call("realtimeprotection", "IsActive"), Outcome(0, ParseJson(R"({"result":true})")));
}

TEST_F(RealtimePipeTest, CopiedFilesAreCountedAndTheCountSurvivesARestart) {
  CopyIn("first.txt");
  CopyIn("second.txt");
  const std::uint64_t counted = WaitForLocalScans(2);
  ASSERT_GE(counted, 2u);
  // Process protection, on by default, refuses the stop.
  ASSERT_EQ(Call("realtimeprotectionconfigurator", "SetIsProcessProtectionEnabled", R"({"value": false})").first, 0);
  m_client->Stop();
  m_client.reset();

  // The ordered stop stores the module's count; the next run starts from it.
  ASSERT_EQ(Sc({"stop", "TarvexService"}).first, 0);
  // Waiting for SERVICE_STOPPED means the stop has finished before the settings file is read for
  // the stored count.
  ASSERT_EQ(WaitForState(m_service.get(), SERVICE_STOPPED).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  const std::uint64_t stored = ParseJson(ReadText(SettingsFile()))["Rtp.LocalScanCount"].asUInt64();
  // Not equal, because the module may count more scans after `counted` was read.
  EXPECT_GE(stored, counted);
  fs::remove(Log());  // the next start's line, not this one's
  m_pid = StartRunning(m_service.get());
  ASSERT_NE(m_pid, 0u) << ReadText(Log());
  m_client = Messaging::ConnectToServer(kPipe, "1.0");
  // The restarted service reports exactly the stored value, with nothing lost and nothing added
  // before the copy below.
  EXPECT_EQ(LocalScans(), stored);
  CopyIn("third.txt");
  // One more file must lift the count above the restored base: a stored 2 waits for 3.
  EXPECT_GE(WaitForLocalScans(stored + 1), stored + 1);
}

TEST_F(RealtimePipeTest, TrustedLaunchesBorrowOnlyTheClientsOwnToken) {
  // The helper goes into the install folder that the launch path names in its Windows form.
  fs::copy_file(HelperProgram("rtp_hold"), InstallFolder() / "rtp_hold.exe");
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
  Json::Value launch(Json::objectValue);
  launch["path"] = "C:\\Program Files\\Tarvex SDK\\rtp_hold.exe";
  launch["parameters"] = "";
  // The token is sent as its handle's number; tokenOwnerPid names the process the service must
  // find that handle in.
  launch["token"] = Json::Int64(reinterpret_cast<std::intptr_t>(token));

  // The service's own token is not the client's to hand over.
  launch["tokenOwnerPid"] = m_pid;
  const auto refused = Call("trustedprocesslauncher", "LaunchTrustedProcess", Json::FastWriter().write(launch));
  // Code 5 with nothing in the module's journal: the launch was refused before any call to the
  // module.
  EXPECT_EQ(refused.first, 5) << refused.second;
  EXPECT_TRUE(RealtimeJournalCalls(m_root.DriveC(), "RtpLaunchTrustedProcessV3").empty());

  launch["tokenOwnerPid"] = static_cast<Json::UInt>(::getpid());
  const auto launched = Call("trustedprocesslauncher", "LaunchTrustedProcess", Json::FastWriter().write(launch));
  ASSERT_EQ(launched.first, 0) << launched.second;
  // The reply's result is the new process's id; 0 would mean no process was started.
  const std::string pid = std::to_string(launched.second["result"].asUInt());
  ASSERT_NE(pid, "0");
  const std::string query = R"({"pid":)" + pid + "}";
  EXPECT_EQ(Call("trustedprocesslauncher", "IsTrustedProcess", query), Outcome(0, ParseJson(R"({"result":true})")));
  // Untrusting turns IsTrustedProcess false for the same pid while that process still runs.
  EXPECT_EQ(Call("trustedprocesslauncher", "UntrustProcess", query), Outcome(0, Json::Value()));
  EXPECT_EQ(Call("trustedprocesslauncher", "IsTrustedProcess", query), Outcome(0, ParseJson(R"({"result":false})")));
  ::kill(static_cast<pid_t>(std::stoi(pid)), SIGKILL);
  CloseHandle(token);
}

}  // namespace
