// The trusted launcher over the stand-in module: a real program started under
// the client's own token, and the untrusted list.

#include "fileprotection/trusted_process_launcher_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "fileprotection/tests/rtp_machine.h"
#include "platform/core/text.h"
#include "platform/processes/process.h"
#include "platform/security/token.h"
#include "service/tests/recording_checker.h"

namespace {

using namespace RtpTesting;
using Velqa::Tarvex::DiObjects;
using Velqa::Tarvex::IRealtimeProtectionSDK;
using Velqa::Tarvex::TrustedProcessLauncherService;

// A module that calls every process trusted, for the list's bound.
class EverythingTrusted : public IRealtimeProtectionSDK {
 public:
  bool IsConfigurationFeatureOn(DWORD) override { return false; }
  DWORD GetNamedPipeConnectionInformation(HANDLE, std::shared_ptr<NamedPipeConnectionInformationV3>&) override {
    return 6;
  }
  void SetConfigurationFeatures(const std::vector<Velqa::Tarvex::ConfigurationFeature>&) override {}
  DWORD Stop() override { return 0; }
  DWORD SyncExclusionLists(const Velqa::Tarvex::ExclusionListsChanged&) override { return 0; }
  // Reports status 2 for every pid, the bit the last test reads as trusted, so only the untrusted
  // list can make a process untrusted.
  DWORD GetProcessProtectedStatus(DWORD, DWORD& status) override {
    status = 2;
    return 0;
  }
};

// Reads the first number after "Uid:" in /proc/<pid>/status, the real user id; stoul skips the tab
// before it and stops at the next one. Returns ~0u when the process or the line is gone.
std::uint32_t UidOf(DWORD pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Uid:", 0) == 0) return static_cast<std::uint32_t>(std::stoul(line.substr(4)));
  return ~0u;
}

class Launcher : public RtpMachine {
 protected:
  // Passes this process's own token as a handle number in the JSON, with ownerPid naming whose
  // token it claims to be and clientPid naming the caller. The message goes through HandleMessage
  // as a client's would.
  Json::Value Launch(const std::string& path, std::uint32_t ownerPid, std::uint32_t clientPid = ::getpid()) {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
    Json::Value parameters;
    parameters["path"] = path;
    parameters["parameters"] = "";
    parameters["token"] = Json::Int64(reinterpret_cast<std::intptr_t>(token));
    parameters["tokenOwnerPid"] = ownerPid;
    return service.HandleMessage("LaunchTrustedProcess", parameters, clientPid, false);
  }
  // Returns the code of a std::system_error, or 0 when the call returns; other exceptions pass
  // through.
  std::uint32_t ErrorOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::system_error& e) {
      return static_cast<std::uint32_t>(e.code().value());
    }
    return 0;
  }

  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  // The helper program's path in the Windows form the service receives.
  const std::string program = EngineTesting::EngineMachine::WindowsPath(Platform::Testing::HelperProgram("rtp_hold"));
  TrustedProcessLauncherService service;
};

TEST_F(Launcher, WithoutAModuleNoProcessIsTrustedAndNothingIsLaunched) {
  EXPECT_FALSE(service.IsTrustedProcess(self));
  try {
    Launch(program, self);
    ADD_FAILURE() << "launched";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error rtp client is not available");
  }
}

TEST_F(Launcher, ALaunchedProgramRunsAsTheClientAndIsTrustedUntilUntrusted) {
  auto binding = Bind();
  DiObjects::Register<IRealtimeProtectionSDK>(binding);
  auto checker = std::make_shared<Velqa::Tarvex::Testing::RecordingChecker>();
  service.securityChecker = checker;

  // The launched program's pid comes back as the message's result.
  const auto pid = Launch(program, self)["result"].asUInt();
  ASSERT_NE(pid, 0u);
  HANDLE child = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  // The child runs under the test's effective user, the owner of the token passed in.
  EXPECT_EQ(UidOf(pid), ::geteuid());
  EXPECT_TRUE(service.HandleMessage("IsTrustedProcess", ParseJson(R"({"pid":)" + std::to_string(pid) + "}"), self,
                                    false)["result"]
                  .asBool());
  // Launching trusts only the started program, not the client.
  EXPECT_FALSE(service.IsTrustedProcess(self));

  service.HandleMessage("UntrustProcess", ParseJson(R"({"pid":)" + std::to_string(pid) + "}"), self, false);
  // The untrust is checked once, as an Admin request from the client under this permission name.
  EXPECT_EQ(checker->calls, (std::vector<Velqa::Tarvex::Testing::RecordingChecker::Call>{
                                {"Admin", self, "sdk.untrustprocess"}}));
  EXPECT_FALSE(service.IsTrustedProcess(pid));
  TerminateProcess(child, 0);
  CloseHandle(child);
}

TEST_F(Launcher, RequestsThatMustNotLaunchFailBeforeTheModuleIsAsked) {
  DiObjects::Register<IRealtimeProtectionSDK>(Bind());
  // Another process's token, a program that is not there, a refused untrust.
  EXPECT_EQ(ErrorOf([&] { Launch(program, 1); }), 5u);
  // A client gone before its token could be taken: nothing runs without one.
  Platform::Testing::ChildProcess gone(Platform::Testing::HelperProgram("rtp_write_file"), {});
  gone.Wait();
  const auto dead = static_cast<std::uint32_t>(gone.Pid());
  // The helper has exited, so its pid names no process whose token could be taken, and the launch
  // fails with 1008.
  EXPECT_EQ(ErrorOf([&] { Launch(program, dead, dead); }), 1008u);
  try {
    Launch("C:\\nothing\\here.exe", self);
    ADD_FAILURE() << "launched";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "File doesn't exists, can't run it as trusted");
  }
  auto checker = std::make_shared<Velqa::Tarvex::Testing::RecordingChecker>();
  checker->refuse = true;
  service.securityChecker = checker;
  // A refused untrust reports 5, and an unknown message name reports 127.
  EXPECT_EQ(ErrorOf([&] { service.HandleMessage("UntrustProcess", ParseJson(R"({"pid":1})"), self, false); }), 5u);
  EXPECT_EQ(ErrorOf([&] { service.HandleMessage("Foo", Json::Value(), self, false); }), 127u);
  // The journal shows that none of the failed requests reached the module.
  EXPECT_TRUE(Journal("RtpLaunchTrustedProcessV3").empty());
  EXPECT_TRUE(Journal("RtpGetProcessProtectedStatusV3").empty());
}

TEST_F(Launcher, TheUntrustedListKeepsTheNewestThousand) {
  DiObjects::Register<IRealtimeProtectionSDK>(std::make_shared<EverythingTrusted>());
  // Untrusting pids 1 to 1001 and keeping only the newest thousand drops pid 1. The module then
  // makes pid 1 trusted again, while pids 2 and 1001 stay untrusted.
  for (DWORD pid = 1; pid <= 1001; ++pid) service.UntrustProcess(pid);
  EXPECT_TRUE(service.IsTrustedProcess(1));
  EXPECT_FALSE(service.IsTrustedProcess(2));
  EXPECT_FALSE(service.IsTrustedProcess(1001));
}


// The module starts a trusted program as the token's user, whoever the module
// runs as, and starts nothing without a token.
TEST_F(Launcher, TheModuleLaunchesAsTheTokensUserOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program for another user";
  // Other users get only execute on the temporary root, enough for the user 65534 to reach the
  // helper program.
  fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  auto binding = Bind();
  DWORD pid = 0;
  HANDLE process = INVALID_HANDLE_VALUE;
  const std::wstring path = Platform::FromUtf8(program);
  // A null token fails with 1008 and leaves pid at 0.
  EXPECT_EQ(binding->LaunchTrustedProcess(path, "", nullptr, pid, process), 1008u);
  EXPECT_EQ(pid, 0u);

  // A token for uid 65534 with group 1; the started program must run as that uid.
  HANDLE nobody = Platform::OpenTokenHandle(Platform::MakeUserToken(65534, 1), TOKEN_ALL_ACCESS);
  ASSERT_EQ(binding->LaunchTrustedProcess(path, "", nobody, pid, process), 0u);
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(UidOf(pid), 65534u);
  DWORD status = 0;
  EXPECT_EQ(binding->GetProcessProtectedStatus(pid, status), 0u);
  // Bit 2 of the status marks the program as trusted.
  EXPECT_NE(status & 2u, 0u) << "trusted";
  TerminateProcess(process, 0);
  CloseHandle(process);
  CloseHandle(nobody);
}

}  // namespace
