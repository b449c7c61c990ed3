// The two instances of the service: the twin utilities over a stand-in
// service manager, the token check of a hand-over, the launch-protection
// requirement and the repeated engine start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/data_folders.h"
#include "common/json_storage.h"
#include "common/string_utils.h"
#include "common/testing/log_capture.h"
#include "platform/core/system_root.h"
#include "platform/registry/registry.h"
#include "platform/testing/child_process.h"
#include "platform/testing/installed_copy.h"
#include "service/launch_protection.h"
#include "service/service_swapper.h"
#include "service/tarvex_service.h"
#include "service/tvx_service_utilities.h"

namespace {

using namespace Velqa;
using namespace Velqa::Tarvex;
namespace fs = std::filesystem;
using Logging::Testing::LogCapture;

// Answers from a table; starting and stopping are not asked of it here.
class FakeManager : public IWindowsServiceManager {
 public:
  void StartService(const std::wstring&, const std::int64_t&, const std::vector<std::wstring>&) override {}
  void StartService(const std::wstring&, const std::vector<std::wstring>&, std::int64_t) override {}
  bool IsServiceInstalled(const std::wstring&) override { return true; }
  // Running is the negation of stopped, and stopped means a zero process id, so twinPid alone
  // decides the twin's state: twinPid 42 makes TarvexService2 running, 0 makes it stopped.
  bool IsServiceRunning(const std::wstring& name) override { return !IsServiceStopped(name); }
  bool IsServiceStopped(const std::wstring& name) override { return pid(name) == 0; }
  // The whole status is zeroed before only the process id is filled, so every other field the code
  // under test reads is zero.
  void QueryServiceStatus(const std::wstring& name, SERVICE_STATUS_PROCESS& status) override {
    status = {};
    status.dwProcessId = pid(name);
  }
  bool WaitUntilRunning(const std::wstring&, const std::int64_t&) override { return true; }
  // When a journal is attached, the wait is recorded before it reports success. That entry is what
  // shows the wait's place between the kill and the restart reset in the cases below.
  bool WaitUntilStopped(const std::wstring& name, const std::int64_t&) override {
    if (journal) journal->push_back(L"wait stopped " + name);
    return true;
  }
  void StopService(const std::wstring&) override {}
  // Every name gets the same version, so the swap-token test sets the twin's revision through this
  // one field.
  FileVersion GetServiceVersion(const std::wstring&) override { return version; }

  // Only the exact name TarvexService2 maps to twinPid. Every other name, the own instance
  // included, gets ownPid, which defaults to 100, so the own instance always looks running.
  DWORD pid(const std::wstring& name) const { return name == L"TarvexService2" ? twinPid : ownPid; }
  DWORD ownPid = 100;
  DWORD twinPid = 0;
  FileVersion version{1, 0, 2508, 6403};
  // Not owned. The tests point it at the installer's call list, so entries from the manager, the
  // helper and the installer land in one list in call order.
  std::vector<std::wstring>* journal = nullptr;
};

// Notes the restart changes it is asked for.
class RecordingInstaller : public IServiceInstaller {
 public:
  void Install(const std::wstring&, bool) override {}
  void Remove(const std::wstring&) override {}
  void SetStartMode(const std::wstring&, bool) override {}
  bool AdjustAmppl() override { return false; }
  bool WaitUntilStopped(std::uint32_t) override { return true; }
  void FixImagePath(const std::wstring&) override {}
  void SetDefaultRestartCount(const std::wstring& name) override { calls.push_back(L"default " + name); }
  void DisableRestart(const std::wstring& name) override { calls.push_back(L"disable " + name); }
  // Filled in call order by the two restart methods above, and by the other fakes through their
  // journals.
  std::vector<std::wstring> calls;
};

// Ends processes by answering from `kill`.
class KillingHelper : public ProcessHelper {
 public:
  // Each call records the process id and a journal entry before deciding, so even a refused kill
  // leaves both traces. With no value it throws a system_error carrying 5. KillOtherService then
  // returns 87, as the kill refused case shows, so the thrown code is not passed through.
  DWORD KillProcess(DWORD processId, DWORD) override {
    killed.push_back(processId);
    if (journal) journal->push_back(L"kill");
    if (!kill) throw std::system_error(5, std::system_category(), "Can't kill process.");
    return *kill;
  }
  std::optional<DWORD> kill;
  std::vector<DWORD> killed;
  std::vector<std::wstring>* journal = nullptr;
};

TEST(TvxServiceUtilities, NamesTheTwinOfEachInstanceOnly) {
  // All three dependencies are null: mapping a name to its twin needs none of them.
  TvxServiceUtilities utilities(nullptr, nullptr, nullptr);
  EXPECT_EQ(utilities.GetOtherServiceName(L"TarvexService"), L"TarvexService2");
  EXPECT_EQ(utilities.GetOtherServiceName(L"TarvexService2"), L"TarvexService");
  // These show the pairing is exact: a lower-case name, another numeric suffix and the empty
  // string all throw, the same for both calls.
  for (const wchar_t* name : {L"tarvexservice", L"TarvexService3", L""}) {
    try {
      utilities.GetOtherServiceName(name);
      ADD_FAILURE() << "no twin expected";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Wrong input parameter");
    }
    try {
      // IsOtherServiceRunning throws its own message with the inner one's text embedded between
      // angle brackets.
      utilities.IsOtherServiceRunning(name);
      ADD_FAILURE() << "no twin expected";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Could not check if other tvx service running! Exception <Wrong input parameter>");
    }
  }
}

TEST(TvxServiceUtilities, EndingTheTwinLeavesItsRestartsAsFound) {
  struct Case {
    const char* name;
    DWORD twinPid;
    std::optional<DWORD> kill;  // empty: the kill fails
    DWORD result;
    std::vector<std::wstring> calls;
  };
  // Traced: with twinPid 0 nothing is disabled or killed and 0 is returned. With 42, restarts are
  // disabled before the kill and set back to the default after it in every outcome, and the wait
  // appears only when the kill returns 0. A kill returning 258 passes 258 through, and a throwing
  // kill yields 87.
  const Case cases[] = {
      {"twin stopped", 0, 0, 0, {}},
      // Restarts come back only once the manager shows the ended twin stopped.
      {"ended", 42, 0, 0,
       {L"disable TarvexService2", L"kill", L"wait stopped TarvexService2", L"default TarvexService2"}},
      {"still running after the wait", 42, 258, 258,
       {L"disable TarvexService2", L"kill", L"default TarvexService2"}},
      {"kill refused", 42, std::nullopt, 87, {L"disable TarvexService2", L"kill", L"default TarvexService2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = std::make_shared<FakeManager>();
    manager->twinPid = c.twinPid;
    auto installer = std::make_shared<RecordingInstaller>();
    auto helper = std::make_shared<KillingHelper>();
    helper->kill = c.kill;
    // Chained assignment: manager and helper both write into the installer's list, so the expected
    // vectors check the relative order of all three.
    manager->journal = helper->journal = &installer->calls;
    TvxServiceUtilities utilities(manager, installer, helper);
    EXPECT_EQ(utilities.KillOtherService(L"TarvexService", 10000), c.result);
    EXPECT_EQ(installer->calls, c.calls);
    // The helper is asked to kill only when the twin has a process, and then exactly that process
    // id.
    EXPECT_EQ(helper->killed, c.twinPid ? std::vector<DWORD>{c.twinPid} : std::vector<DWORD>{});
  }
  // Without an installer or a process helper nothing is touched.
  EXPECT_EQ(TvxServiceUtilities(std::make_shared<FakeManager>(), nullptr, std::make_shared<KillingHelper>())
                .KillOtherService(L"TarvexService", 0),
            87u);
  // Both missing-dependency cases return 87, the same value as a refused kill in the table above.
  EXPECT_EQ(TvxServiceUtilities(std::make_shared<FakeManager>(), std::make_shared<RecordingInstaller>(), nullptr)
                .KillOtherService(L"TarvexService", 0),
            87u);
}

// Each test on this fixture starts with a return when InCopy() is false, so outside an installed
// copy it ends without any check.
class TwinStateTest : public Platform::Testing::InstalledCopyTest {};

// The twin's dump is private to the service: 0600 in 0700 folders. A twin
// without a process gives the open's error after a warning.
TEST_F(TwinStateTest, TheTwinsDumpIsPrivateAndATwinWithoutProcessGivesTheOpenError) {
  if (!InCopy()) return;
  auto manager = std::make_shared<FakeManager>();
  // Here the real ProcessHelper is used instead of KillingHelper, so the dump opens an actual
  // process.
  TvxServiceUtilities utilities(manager, std::make_shared<RecordingInstaller>(), std::make_shared<ProcessHelper>());
  {
    LogCapture log;
    const DWORD error = utilities.DumpOtherService(L"TarvexService");
    EXPECT_NE(error, 0u);
    // The warning carries the same number that was returned, so the returned value is the open's
    // error code. At this point twinPid is still 0.
    EXPECT_EQ(log.Count("OpenProcess failed: Error " + std::to_string(error)), 1u);
  }
  // A sleeping child gives the twin a live process for 30 seconds, and its pid becomes the twin's
  // through the manager.
  Platform::Testing::ChildProcess twin("/bin/sleep", {"30"});
  manager->twinPid = static_cast<DWORD>(twin.Pid());
  EXPECT_EQ(utilities.DumpOtherService(L"TarvexService"), 0u);
  std::vector<fs::path> dumps;
  // The whole system root is searched by file name, so exactly one dump anywhere under it is
  // required, not just one in a given folder.
  for (const auto& entry : fs::recursive_directory_iterator(Platform::SystemRoot()))
    if (entry.path().filename() == "tvx_other_service.exe.dmp") dumps.push_back(entry.path());
  ASSERT_EQ(dumps.size(), 1u);
  // Masking with perms::all drops the special bits, and the file must be exactly owner read and
  // write, nothing more.
  EXPECT_EQ(fs::status(dumps[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Walks upward from the dump's folder, checking each folder for exactly owner-only access. It
  // stops before a folder named ProgramData, which is not checked, or at the filesystem root,
  // where a path is its own parent.
  for (fs::path folder = dumps[0].parent_path(); folder.filename() != "ProgramData" && folder != folder.parent_path();
       folder = folder.parent_path())
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
}

TEST_F(TwinStateTest, ASwapTokenLetsTheTwinStartOnceAndOnlyWhenItMatches) {
  if (!InCopy()) return;
  struct Case {
    const char* name;
    std::vector<std::wstring> args;
    DWORD twinPid;
    std::uint32_t twinRevision;
    bool accepted;
    const char* storedAfter;
    const char* errorLine;  // logged on refusal
  };
  // Letter case in the token matters: the lower-cased copy in the table must be refused.
  const std::string token = "{0C1D2E3F-4A5B-6C7D-8E9F-A0B1C2D3E4F5}";
  const std::wstring argument = L"--swap-token=" + Utf8ToWide(token);
  // Traced: a missing first argument refuses and keeps the token. A stopped twin accepts without
  // consuming it. A match accepts and clears it, so it works once. Of repeated arguments only the
  // last counts, in either order. An empty value logs a missing token. A twin at revision 6402
  // accepts with no argument and still clears the stored token, while 6403 demands it.
  const Case cases[] = {
      {"no arguments at all", {}, 7, 6403, false, "stored", "ServiceSwapper: missing service name as first argument."},
      {"twin stopped", {L"TarvexService"}, 0, 6403, true, "stored", nullptr},
      {"matching token", {L"TarvexService", argument}, 7, 6403, true, "", nullptr},
      {"the last of two counts", {L"TarvexService", L"--swap-token=x", argument}, 7, 6403, true, "", nullptr},
      {"a later wrong one replaces it", {L"TarvexService", argument, L"--swap-token=x"}, 7, 6403, false, "stored",
       "ServiceSwapper: Swap token validation failed. Service: 'TarvexService2'."},
      {"empty token", {L"TarvexService", L"--swap-token="}, 7, 6403, false, "stored",
       "ServiceSwapper: No swap token argument found. Service: 'TarvexService2'."},
      {"another letter case", {L"TarvexService", L"--swap-token=" + Utf8ToWide(StringToLowerCopy(token))}, 7, 6403,
       false, "stored", "ServiceSwapper: Swap token validation failed. Service: 'TarvexService2'."},
      {"twin too old for tokens", {L"TarvexService"}, 7, 6402, true, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored again each round, because an accepting case clears it.
    StoreSwapToken(token);
    auto manager = std::make_shared<FakeManager>();
    manager->twinPid = c.twinPid;
    manager->version.revision = c.twinRevision;
    std::vector<std::wstring> args = c.args;
    std::vector<LPWSTR> argv;
    // argv needs non-const LPWSTR, so the strings are copied into args, which must outlive argv
    // while the call runs.
    for (auto& arg : args) argv.push_back(arg.data());
    LogCapture log;
    // The name passed here, TarvexService2, is the one named in the refusal lines, while the first
    // argument is the caller's own service name.
    EXPECT_EQ(ServiceSwapper(manager).ValidateSwapToken(static_cast<DWORD>(argv.size()), argv.data(), L"TarvexService2"),
              c.accepted);
    // An absent key and a cleared one both read as the empty default here.
    const std::string stored = GetAppSettingsStorage().Get("ServiceSwapToken", "");
    EXPECT_EQ(stored, std::string(c.storedAfter) == "stored" ? token : "");
    if (c.errorLine) {
      EXPECT_EQ(log.Count(c.errorLine), 1u);
    }
  }
}

TEST_F(TwinStateTest, LaunchProtectionIsWantedOnlyWithSettingSystemAndSigning) {
  if (!InCopy()) return;
  // The stand-in probe beside the program, from the build's folder of programs.
  const fs::path probe = ProgramFolder() / "acsprobe.exe";
  // Each folder on LD_LIBRARY_PATH is tried in turn. The first holding acsprobe.exe is copied
  // beside the program, and later folders are skipped once the probe exists. An unset variable
  // gives an empty string to split.
  for (const auto& folder : Split(std::getenv("LD_LIBRARY_PATH") ? std::getenv("LD_LIBRARY_PATH") : "", ":"))
    if (!fs::exists(probe) && fs::exists(fs::path(folder) / "acsprobe.exe"))
      fs::copy_file(fs::path(folder) / "acsprobe.exe", probe);
  ASSERT_TRUE(fs::exists(probe));
  struct Case {
    const char* name;
    const char* setting;  // null: not set
    std::uint32_t build;
    std::int32_t rtpAnswer;
    std::optional<bool> storedAcs;  // empty: the probe runs
    bool probePresent;
    bool wanted;
    std::optional<bool> acsAfter;
  };
  // Traced: a stored true with build 19045 and answer 0 is wanted. Only the lower-case off
  // switches it off, yet that case still runs the probe and stores true. Answer 316 refuses.
  // Answer 127 leaves build 15063 to decide, and it is wanted, while build 14393 refuses even with
  // answer 0. A stored false refuses and stays false.
  const Case cases[] = {
      {"everything given", nullptr, 19045, 0, true, true, true, true},
      {"only \"off\" switches it off", "OFF", 19045, 0, true, true, true, true},
      {"\"off\" still probes and stores", "off", 19045, 0, std::nullopt, true, false, true},
      {"module says not supported", nullptr, 19045, 316, true, true, false, true},
      {"no module: the build decides", nullptr, 15063, 127, true, true, true, true},
      {"build too old", nullptr, 14393, 0, true, true, false, true},
      {"stored refusal, no probe", nullptr, 19045, 0, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The build number is read from this file by the check, so it is rewritten for each case.
    std::ofstream(Platform::MachineFolder("os") / "version.json") << "{\"BuildNumber\": " << c.build << "}";
    WriteConfig(c.setting ? std::string("{\"AntiMalwareProcessProtectionLight\": \"") + c.setting + "\"}" : "{}");
    // The lambda captures c by reference, which stays valid only while this case runs, and the
    // query is cleared at the end of the test.
    SetRtpAmPplSupportQuery([&](const std::wstring&) { return c.rtpAnswer; });
    auto& state = GetAppSettingsStorage();
    // Removed first so a previous case's stored answer never carries over; only cases with
    // storedAcs set one.
    state.Remove("AcsSupportAvailable");
    if (c.storedAcs) state.Set("AcsSupportAvailable", *c.storedAcs);
    EXPECT_EQ(CheckAmpplRequirement(), c.wanted);
    ASSERT_EQ(state.HasKey("AcsSupportAvailable"), c.acsAfter.has_value());
    if (c.acsAfter) {
      // The default is the opposite of the expected value, so a missing key could not pass this
      // check.
      EXPECT_EQ(state.Get("AcsSupportAvailable", !*c.acsAfter), *c.acsAfter);
    }
  }
  // A probe that cannot be started is no answer: nothing stored, the check fails.
  GetAppSettingsStorage().Remove("AcsSupportAvailable");
  // With the probe gone and nothing stored, the check has to start the probe and cannot.
  fs::remove(probe);
  try {
    CheckAmpplRequirement();
    ADD_FAILURE() << "the check must fail";
  } catch (const AcsSupportCheckError& e) {
    // The message carries the start failure's error number, 2.
    EXPECT_STREQ(e.what(), "The ACS support checking failed. Error: 2");
  }
  // A failed probe stores nothing, so a later check without a stored answer runs the probe again.
  EXPECT_FALSE(GetAppSettingsStorage().HasKey("AcsSupportAvailable"));
  // Resets the query so no later test calls a lambda bound to this test's cases.
  SetRtpAmPplSupportQuery(nullptr);
}

// The probe's lines reach the service log at their level; the log has no
// critical level of its own for them.
TEST(ServiceLogCallback, WritesCriticalAsError) {
  using Logging::LogSeverity;
  // Only Critical is changed, down to Error; the other three are written at their own level.
  const std::pair<LogSeverity, LogSeverity> cases[] = {
      {LogSeverity::Information, LogSeverity::Information},
      {LogSeverity::Warning, LogSeverity::Warning},
      {LogSeverity::Error, LogSeverity::Error},
      {LogSeverity::Critical, LogSeverity::Error},
  };
  for (const auto& [given, written] : cases) {
    LogCapture log;
    // Each call must write exactly one line, with the message unchanged.
    ServiceLogCallback(given, "Checking acs support");
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, written);
    EXPECT_EQ(lines[0].message, "Checking acs support");
  }
}

TEST(StartCoreWithRepair, RepairsOnceAndGivesUpAfterTheSecondFailure) {
  // The default HostWiring gives no updater, so repair only logs that it cannot clean up and then
  // retries.
  TarvexService service(L"TarvexService", HostWiring{});
  {
    LogCapture log;
    int attempts = 0;
    // Throws only on the first call, so the retry succeeds: two attempts, one repair, one failure
    // line.
    StartCoreWithRepair(service, [&] {
      if (++attempts == 1) throw std::runtime_error("first");
    });
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(log.Count("Exception during core start. Engine/vdf files might be destroyed. Error: first"), 1u);
    EXPECT_EQ(log.Count("Going to repair engine/vdf files ..."), 1u);
    EXPECT_EQ(log.Count("Can't cleanup/validate/repair local engine modules directories as no updater specified"), 1u);
  }
  LogCapture log;
  int attempts = 0;
  try {
    // Both attempts throw, and each logs the might-be-destroyed line, while repair runs once and
    // no third attempt follows. The second failure becomes a system_error with code 1392 whose
    // text contains the second error.
    StartCoreWithRepair(service, [&] { throw std::runtime_error(++attempts == 1 ? "first" : "second"); });
    ADD_FAILURE() << "the second failure must pass";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 1392);
    EXPECT_NE(std::string(e.what()).find("Exception during core start. Engine/vdf repair did not fix the issue. "
                                         "Error: second"),
              std::string::npos);
  }
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(log.Count("Exception during core start. Engine/vdf files might be destroyed. Error: "), 2u);
  EXPECT_EQ(log.Count("Going to repair engine/vdf files ..."), 1u);
}

}  // namespace

namespace {

// The twin as the post-update steps see it: running, and never stopping in time.
class StubbornTwin : public ITvxServiceUtilities {
 public:
  bool IsAnyServiceRunning() override { return true; }
  bool IsOtherServiceRunning(const std::wstring&) override { return running; }
  bool WaitForOtherServiceStopped(const std::wstring&) override { return stopsInTime; }
  DWORD GetServiceProcessId(const std::wstring&) override { return 0; }
  DWORD KillService(const std::wstring&) override { return 0; }
  std::wstring GetOtherServiceName(const std::wstring&) override { return L"TarvexService2"; }
  // Records the wait it is given, so the test can see whether a kill was asked and for how long.
  // It stays 0 when never called.
  DWORD KillOtherService(const std::wstring&, DWORD milliseconds) override {
    killWait = milliseconds;
    return killResult;
  }
  DWORD DumpOtherService(const std::wstring&) override { return 0; }

  bool running = true;
  bool stopsInTime = false;
  // Returned as the kill's result, 258 by default; the cases set 0 for a successful end.
  DWORD killResult = 258;
  DWORD killWait = 0;
};

TEST_F(TwinStateTest, PostUpdateEndsAnOldInstanceThatDoesNotStopAndResetsTheFlags) {
  if (!InCopy()) return;
  struct Case {
    const char* name;
    bool running;
    bool stopsInTime;
    DWORD killResult;
    std::vector<const char*> lines;
    bool inProgressAfter;
  };
  // Traced: with no old instance, nothing is logged and Update.InProgress stays true. Otherwise
  // the flag is cleared. The old instance is waited for, and when it does not stop in time it is
  // killed with a 10000 ms wait. A kill returning 258 is logged with that code, and the
  // post-update steps still run.
  const Case cases[] = {
      {"ordinary start", false, true, 0, {}, true},
      {"old instance stops", true, true, 0, {"PostUpdate - Wait until old service stopped",
                                             "PostUpdate - Perform post update steps"}, false},
      {"old instance ended", true, false, 0,
       {"PostUpdate - Old service did not stop in time", "PostUpdate - Old service was terminated in time"}, false},
      {"old instance does not end", true, false, 258,
       {"PostUpdate - Old service did not stop in time", "PostUpdate - Old service was not terminated in time. Error: 258",
        "PostUpdate - Perform post update steps"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto twin = std::make_shared<StubbornTwin>();
    twin->running = c.running;
    twin->stopsInTime = c.stopsInTime;
    twin->killResult = c.killResult;
    HostWiring wiring;
    // The factory returns the shared fake, so its fields can be read after the service used it.
    wiring.makeServiceUtilities = [twin] { return twin; };
    TarvexService service(L"TarvexService", wiring);
    auto& state = GetAppSettingsStorage();
    // RestoreWasNeeded is later read with a default of true, so the key must be present and false
    // in every case.
    state.Set("Update.InProgress", true);
    state.Set("Update.RestoreWasNeeded", true);
    LogCapture log;
    service.PerformPostUpdate();
    for (const char* line : c.lines) EXPECT_EQ(log.Count(line), 1u) << line;
    EXPECT_EQ(log.Count("PostUpdate - Old service did not stop in time"), c.stopsInTime ? 0u : 1u);
    EXPECT_EQ(twin->killWait, c.stopsInTime ? 0u : 10000u);
    EXPECT_FALSE(state.Get("Update.RestoreWasNeeded", true));
    // Read with a default of false, so in the running cases removing the key also passes.
    EXPECT_EQ(state.Get("Update.InProgress", false), c.inProgressAfter);
  }
}

// Entries of the emulated machine changed through the installer.
TEST_F(TwinStateTest, TheInstallerCorrectsStartTypesRestartsAndTheCommandLine) {
  if (!InCopy()) return;
  // Works on the emulated machine's service manager, and the handles are closed by
  // CloseServiceHandleDeleter when they leave scope.
  std::unique_ptr<SC_HANDLE__, CloseServiceHandleDeleter> manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_TRUE(manager);
  // Created with an old image path and a start type other than automatic, so each installer step
  // below has something to change.
  std::unique_ptr<SC_HANDLE__, CloseServiceHandleDeleter> entry(
      CreateServiceW(manager.get(), L"TarvexService", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                     SERVICE_DISABLED, SERVICE_ERROR_NORMAL, L"\"C:\\old\\tarvex.exe\" start TarvexService", nullptr,
                     nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(entry);
  ServiceInstaller installer(nullptr);
  // Queries twice: first with no buffer, only to learn the needed size, then into a buffer of that
  // size. It returns the start type and the command line.
  const auto startType = [&] {
    DWORD needed = 0;
    QueryServiceConfigW(entry.get(), nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    EXPECT_TRUE(QueryServiceConfigW(entry.get(), config, needed, &needed));
    return std::make_pair(config->dwStartType, std::wstring(config->lpBinaryPathName));
  };
  {
    LogCapture log;
    // The second call finds the start type already automatic and logs nothing more, hence the
    // count of one.
    installer.CheckAndFixServiceStartMode(L"TarvexService", false);
    installer.CheckAndFixServiceStartMode(L"TarvexService", false);
    EXPECT_EQ(startType().first, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(log.Count("Fixed service start mode for service <TarvexService> from <OnDemand> to <Automatic>"), 1u);
    // A service that does not exist is logged with its open error, not thrown.
    installer.CheckAndFixServiceStartMode(L"TarvexService2", true);
    EXPECT_EQ(log.Count("CheckAndFixServiceStartMode failed. OpenService failed for service <TarvexService2>. "
                        "Error=1060"),
              1u);
  }
  // The same two-call size pattern, for the failure actions. Every query also requires a reset
  // period of 86400.
  const auto actions = [&] {
    DWORD needed = 0;
    QueryServiceConfig2W(entry.get(), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    EXPECT_TRUE(QueryServiceConfig2W(entry.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(), needed, &needed));
    const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    std::vector<std::pair<int, DWORD>> result;
    for (DWORD i = 0; i < failure->cActions; ++i)
      result.emplace_back(static_cast<int>(failure->lpsaActions[i].Type), failure->lpsaActions[i].Delay);
    EXPECT_EQ(failure->dwResetPeriod, 86400u);
    return result;
  };
  installer.SetDefaultRestartCount(L"TarvexService");
  // The default is two restarts after 5000 ms each and then no action. Disabling keeps three
  // actions but makes all of them none with no delay.
  EXPECT_EQ(actions(), (std::vector<std::pair<int, DWORD>>{{1, 5000}, {1, 5000}, {0, 0}}));
  installer.DisableRestart(L"TarvexService");
  EXPECT_EQ(actions(), (std::vector<std::pair<int, DWORD>>{{0, 0}, {0, 0}, {0, 0}}));
  {
    LogCapture log;
    // Failure here is logged, not thrown, and the log names the default restart count.
    installer.DisableRestart(L"TarvexService2");
    EXPECT_EQ(log.Count("Failed to configure default restart count. Error OpenService failed for service "
                        "<TarvexService2>. Error=1060"),
              1u);
  }

  // The command line is rebuilt from this module's path in quotes, followed by start and the
  // service name, replacing the old path.
  installer.FixImagePath(L"TarvexService");
  EXPECT_EQ(startType().second, L"\"" + GetModulePath(nullptr) + L"\" start TarvexService");
  try {
    // For a missing service the call throws system_error with code 2 and creates no registry key,
    // as the check below confirms.
    installer.FixImagePath(L"TarvexService2");
    ADD_FAILURE() << "no key, nothing created";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 2);
    EXPECT_NE(std::string(e.what()).find("Failed to open registry key"), std::string::npos);
  }
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\TarvexService2", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
}

}  // namespace
