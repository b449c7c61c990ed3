// The closed modules as the installed, running service creates them at start:
// the engine core, the real-time module, and the start's end when one is missing.
#include "cli/tests/tarvex_exe_fixture.h"

#include <algorithm>

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

class FactoryPipeTest : public TarvexExeTest {
 protected:
  fs::path Log() const { return LogsFolder() / "TarvexService.log"; }

  // Starts the service and waits until it runs; its process id, 0 when it did not.
  DWORD StartRunning(SC_HANDLE service) {
    if (Sc({"start", "TarvexService"}).first != 0) return 0;
    const auto status = WaitForState(service, SERVICE_RUNNING);
    if (status.dwCurrentState != SERVICE_RUNNING) return 0;
    EXPECT_TRUE(WaitForLogLine(Log(), "The service started successfully\\.")) << ReadText(Log());
    return status.dwProcessId;
  }

  static void Kill(SC_HANDLE service, DWORD pid) {
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    WaitUntilGone(service);
  }
};

TEST_F(FactoryPipeTest, StartLoadsTheEngineAndServesTheRealTimeModule) {
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  EXPECT_TRUE(InOrder(LogMessages(Log()), {"Temp folder for CoreSDK .*", "No update => normal RTP start",
                                           "Realtime Protection service started successfully\\.",
                                           "All SDKs were created successfully\\.",
                                           "The service started successfully\\."}))
      << ReadText(Log());

  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  EXPECT_TRUE(client->SendRequest("realtimeprotection", "IsActive", Json::Value())["result"].asBool());
  EXPECT_EQ(Result(client, "GetEngineVersion"), "1.0.0.0");
  client->Stop();

  // The module was created once, from the program's folder, and filters.
  std::vector<std::string> calls;
  std::istringstream journal(ReadText(m_root.DriveC() / "ProgramData" / "Onaccess" / "journal.jsonl"));
  for (std::string line; std::getline(journal, line);) {
    Json::Value entry;
    std::istringstream(line) >> entry;
    calls.push_back(entry["call"].asString());
  }
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "RtpCreateV3"), 1);
  EXPECT_TRUE(InOrder(calls, {"RtpCreateV3", "RtpInitializeV4", "RtpStartV3"}));
  Kill(service.get(), pid);
}

// A module that cannot be created ends the start with its own code.
TEST_F(FactoryPipeTest, AMissingModuleEndsTheStartWithItsCode) {
  struct Case {
    const char* name;
    const char* missing;  // in the installation folder
    DWORD exitCode;
    const char* message;  // of the start's failure line
  };
  const Case cases[] = {
      {"no real-time module", "onaccess.dll", 1003, "Failed to load the real-time protection sdk library \\(Code: \\d+ - Error: 1003 .*"},
  };
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path missing = InstallFolder() / c.missing;
    fs::rename(missing, missing.string() + ".away");
    fs::remove(Log());
    ASSERT_EQ(Sc({"start", "TarvexService"}).first, 0);
    const auto status = WaitUntilGone(service.get());
    fs::rename(missing.string() + ".away", missing);
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, c.exitCode);
    EXPECT_NE(Sc({"query", "TarvexService"}).second.find("SERVICE_EXIT_CODE  : " + std::to_string(c.exitCode)),
              std::string::npos);
    const std::string line = "Error starting service! Code=" + std::to_string(c.exitCode) + "\\. Message=" + c.message;
    EXPECT_EQ(CountMatching(LogMessages(Log()), line), 1u) << ReadText(Log());
  }
}

}  // namespace
