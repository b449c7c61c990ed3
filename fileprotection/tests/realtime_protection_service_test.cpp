// The "realtimeprotection" service over the stand-in module: filtering, the
// permanent switch, the Security Center model, the module repair with the real
// setup tool, the early-launch driver and the AM-PPL probe.

#include "fileprotection/realtime_protection_service.h"

#include <gtest/gtest.h>

#include <system_error>

#include "common/json_storage.h"
#include "common/testing/log_capture.h"
#include "fileprotection/tests/rtp_machine.h"
#include "platform/elam/early_launch.h"
#include "platform/wsc/security_center.h"
#include "service/tests/recording_checker.h"

namespace {

using namespace RtpTesting;
using Velqa::GetAppSettingsStorage;
using Velqa::Tarvex::DiObjects;
using Velqa::Tarvex::RealTimeProtectionService;
namespace Wsc = Platform::SecurityCenter;

// Runs the call and returns the numeric code of a std::system_error it throws, or 0 when it
// returns normally; any other exception type passes straight through to the test.
int CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

// Runs the real setup tool from the build, counting the runs.
class SetupRunner : public Velqa::ProcessHelper {
 public:
  // Records the path the service asked for, but always launches the setup tool from the build with
  // the same arguments, flags and timeout. The repair tests therefore see the requested path while
  // a real process runs and returns its exit code.
  DWORD RunProcessAndWait(const std::wstring& path, const std::wstring& arguments, DWORD flags,
                          const std::uint32_t& seconds) override {
    runs.push_back({path, arguments});
    return ProcessHelper::RunProcessAndWait(ModulePath("onaccess_setup.exe"), arguments, flags, seconds);
  }
  std::vector<std::pair<std::wstring, std::wstring>> runs;
};

// Each test gets a fresh machine with the module bound through m_binding, one shared SetupRunner
// and one log capture. Events and setup runs pile up across every service the test makes.
class RealTime : public RtpMachine {
 protected:
  std::unique_ptr<RealTimeProtectionService> Make() {
    // The setup factory returns the same m_setup on every call, so runs from any construction,
    // including a repair done inside the constructor, land in one list.
    auto service = std::make_unique<RealTimeProtectionService>(m_binding, [this] { return m_setup; });
    // Each published event is flattened to "service event styledJson", so tests can match the
    // prefix and search the JSON text; the callback answers 1 to the service.
    service->SetEventCallback([this](const std::string& service, const std::string& event, const Json::Value& data) {
      events.push_back(service + " " + event + " " + data.toStyledString());
      return 1;
    });
    return service;
  }
  Json::Value Call(RealTimeProtectionService& service, const std::string& method) {
    // Sends an empty parameter object as client 42 with the last flag false; the guarded-method
    // test checks that 42 reaches the checker as the client pid.
    return service.HandleMessage(method, Json::Value(), 42, false);
  }

  std::shared_ptr<RealtimeProtectionSDK> m_binding = Bind();
  std::shared_ptr<SetupRunner> m_setup = std::make_shared<SetupRunner>();
  std::vector<std::string> events;
  Logging::Testing::LogCapture log;
};

// The second start must do nothing: the journal holds one module start, there is one StatusChanged
// event carrying data 1, and one "already active" log line.
TEST_F(RealTime, StartingTwiceStartsTheModuleOnceAndPublishesOnce) {
  auto service = Make();
  Call(*service, "StartProtection");
  Call(*service, "StartProtection");
  EXPECT_EQ(Journal("RtpStartV3").size(), 1u);
  ASSERT_EQ(events.size(), 1u);
  // rfind with position 0 returns 0 only when the string begins with the prefix, so this checks
  // that the event starts with the service and event names.
  EXPECT_EQ(events[0].rfind("realtimeprotection StatusChanged", 0), 0u);
  EXPECT_NE(events[0].find("\"data\" : 1"), std::string::npos);
  EXPECT_TRUE(Call(*service, "IsActive")["result"].asBool());
  EXPECT_EQ(log.Count("Rtp is already active. Skip start."), 1u);
}

TEST_F(RealTime, GuardedMethodsNeedTheChecker) {
  auto service = Make();
  // StartFiltering is called directly rather than through HandleMessage, so it needs no checker;
  // only the message path is guarded.
  service->StartFiltering();
  // Without a checker a guarded request is refused and filtering stays on.
  EXPECT_EQ(CodeOf([&] { Call(*service, "StopProtection"); }), 5);
  EXPECT_TRUE(service->IsActive());
  EXPECT_TRUE(Journal("RtpStopV3").empty());
  auto checker = std::make_shared<Velqa::Tarvex::Testing::RecordingChecker>();
  service->securityChecker = checker;
  Call(*service, "StopProtection");
  EXPECT_FALSE(service->IsActive());
  EXPECT_EQ(checker->calls.at(0).operation, "configuration.change");
  EXPECT_EQ(checker->calls.at(0).clientPid, 42u);
  // An unknown method name gives code 127. The second call is made only to read the message, which
  // must start with "Method not found (Foo).".
  EXPECT_EQ(CodeOf([&] { Call(*service, "Foo"); }), 127);
  try {
    Call(*service, "Foo");
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Method not found (Foo).", 0), 0u);
  }
}

// A checker is installed first because the permanent switches are guarded requests. Disabling
// stops filtering, removes the Security Center product and makes a start fail with 40034. While
// "Update.InProgress" is true, both switches fail with 40035.
TEST_F(RealTime, PermanentDisableRefusesStartsAndAnUpdateRefusesEitherSwitch) {
  auto service = Make();
  service->securityChecker = std::make_shared<Velqa::Tarvex::Testing::RecordingChecker>();
  service->WscRegister();
  service->StartFiltering();
  Call(*service, "DisableProtectionPermanently");
  EXPECT_FALSE(service->IsActive());
  EXPECT_TRUE(Wsc::Products().empty());
  EXPECT_TRUE(Call(*service, "IsProtectionPermanentlyDisabled")["result"].asBool());
  EXPECT_EQ(CodeOf([&] { Call(*service, "StartProtection"); }), 40034);
  EXPECT_FALSE(service->IsActive());

  GetAppSettingsStorage().Set("Update.InProgress", true);
  EXPECT_EQ(CodeOf([&] { Call(*service, "EnableProtectionPermanently"); }), 40035);
  EXPECT_EQ(CodeOf([&] { Call(*service, "DisableProtectionPermanently"); }), 40035);
  GetAppSettingsStorage().Set("Update.InProgress", false);

  // The update flag was cleared first, so enabling now restarts filtering and registers exactly
  // one product again.
  Call(*service, "EnableProtectionPermanently");
  EXPECT_TRUE(service->IsActive());
  ASSERT_EQ(Wsc::Products().size(), 1u);
}

// Registering creates one product in the Reporting state, with a repair path that names
// wsc_repair.exe. Pausing and continuing toggle that state, and unregistering removes the product.
TEST_F(RealTime, SecurityCenterFollowsRegisterPauseContinueAndUnregister) {
  auto service = Make();
  service->WscRegister();
  auto products = Wsc::Products();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0].state, Wsc::ProductState::Reporting);
  EXPECT_NE(products[0].repairPath.find("wsc_repair.exe"), std::string::npos);
  service->WscPauseReporting();
  EXPECT_EQ(Wsc::Products().at(0).state, Wsc::ProductState::Paused);
  service->WscContinueReporting();
  EXPECT_EQ(Wsc::Products().at(0).state, Wsc::ProductState::Reporting);
  service->WscUnregister();
  EXPECT_TRUE(Wsc::Products().empty());

  // Permanently disabled: no Security Center operation reaches the module.
  GetAppSettingsStorage().Set("Rtp.IsPermanentEnabled", false);
  // The journal length is taken before the four calls to prove that none of them reaches the
  // module; each call logs one skip line instead, which gives four.
  const auto calls = Journal().size();
  service->WscRegister();
  service->WscPauseReporting();
  service->WscContinueReporting();
  service->WscUnregister();
  EXPECT_EQ(Journal().size(), calls);
  EXPECT_EQ(log.Count("Real-time scanning is permanently disabled. Skip"), 4u);
}

// A "repair-needed" file placed before construction makes the service run the setup tool once and
// then initialize again. The journal shows two initialize calls, and the tool deletes the flag
// file.
TEST_F(RealTime, RepairNeededRunsTheSetupToolOnceAndTheRetrySucceeds) {
  fs::create_directories(DataFolder());
  EngineTesting::WriteFile(DataFolder() / "repair-needed", "");
  auto service = Make();
  EXPECT_TRUE(service->IsInitialized());
  ASSERT_EQ(m_setup->runs.size(), 1u);
  EXPECT_NE(m_setup->runs[0].first.find(L"onaccess_setup.exe"), std::wstring::npos);
  const std::wstring& arguments = m_setup->runs[0].second;
  EXPECT_EQ(arguments.rfind(L" install /drivers-path=\"", 0), 0u) << std::string(arguments.begin(), arguments.end());
  EXPECT_NE(arguments.find(L"\\drivers\\"), std::wstring::npos);
  EXPECT_NE(arguments.find(L"\" /client-path=\""), std::wstring::npos);
  EXPECT_FALSE(fs::exists(DataFolder() / "repair-needed"));
  EXPECT_EQ(Journal("RtpInitializeV4").size(), 2u);
}

// Only the one command line the repair uses clears the flag; anything else is refused.
TEST_F(RealTime, TheSetupToolKnowsOnlyTheRepairsInstall) {
  // Each case runs the tool directly against a fresh flag file. Exit 0 must delete the file and
  // any other exit must keep it. Only the first case exits 0; a missing or empty argument, another
  // verb, swapped argument order or no arguments all give 87.
  const struct {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {{"install", "/drivers-path=C:\\d\\", "/client-path=C:\\c\\"}, 0},
      {{"install", "/drivers-path=C:\\d\\"}, 87},
      {{"install", "/drivers-path=", "/client-path=C:\\c\\"}, 87},
      {{"uninstall", "/drivers-path=C:\\d\\", "/client-path=C:\\c\\"}, 87},
      {{"install", "/client-path=C:\\c\\", "/drivers-path=C:\\d\\"}, 87},
      {{}, 87},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fs::create_directories(DataFolder());
    EngineTesting::WriteFile(DataFolder() / "repair-needed", "");
    Platform::Testing::ChildProcess setup(ModuleHost("onaccess_setup.exe"), c.args);
    EXPECT_EQ(setup.Wait(), c.exitCode);
    EXPECT_EQ(fs::exists(DataFolder() / "repair-needed"), c.exitCode != 0);
  }
  std::vector<Json::Value> runs;
  // Only journal lines that carry a "setup" member come from the tool, and only the run that
  // exited 0 writes one, with both paths exactly as given.
  for (const auto& line : Journal())
    if (line.isMember("setup")) runs.push_back(line);
  ASSERT_EQ(runs.size(), 1u) << "only the good run is journalled";
  EXPECT_EQ(runs[0]["driversPath"].asString(), "C:\\d\\");
  EXPECT_EQ(runs[0]["clientPath"].asString(), "C:\\c\\");
}

// When a repair is pending and an update is in progress, construction throws 1631 and the setup
// tool is never run.
TEST_F(RealTime, RepairNeededDuringAnUpdateFailsTheConstruction) {
  fs::create_directories(DataFolder());
  EngineTesting::WriteFile(DataFolder() / "repair-needed", "");
  GetAppSettingsStorage().Set("Update.InProgress", true);
  EXPECT_EQ(CodeOf([&] { Make(); }), 1631);
  EXPECT_TRUE(m_setup->runs.empty());
}

// Totals held in storage seed the counters at construction, so the query returns 5 and 2 before
// any scan.
TEST_F(RealTime, CountersCarryTheStoredTotalsAndResetClearsThem) {
  GetAppSettingsStorage().Set("Rtp.LocalScanCount", std::uint64_t{5});
  GetAppSettingsStorage().Set("Rtp.DetectionCount", std::uint64_t{2});
  auto service = Make();
  const Json::Value counters = Call(*service, "GetScanCounters")["result"];
  EXPECT_EQ(counters["localScanCount"].asUInt64(), 5u);
  EXPECT_EQ(counters["detectionCount"].asUInt64(), 2u);
  service->Uninitialize();
  // Uninitialize acts once no matter how often it is called, and afterwards the stored local total
  // is still 5.
  service->Uninitialize();  // only the first acts
  EXPECT_EQ(Journal("RtpUnInitializeV3").size(), 1u);
  EXPECT_EQ(GetAppSettingsStorage().Get("Rtp.LocalScanCount", std::uint64_t{0}), 5u);
  auto restarted = Make();
  // Resetting sets the counter query and the "LocalScans" statistic to 0.
  Call(*restarted, "ResetScanCounters");
  EXPECT_EQ(Call(*restarted, "GetScanCounters")["result"]["localScanCount"].asUInt64(), 0u);
  EXPECT_EQ(restarted->GetStatistics().at("LocalScans"), "0");
}

TEST_F(RealTime, TheHostsFormNeedsARegisteredModule) {
  // The default constructor takes the module from DiObjects. With none registered it throws code
  // 0x2110001; once one is registered, it initializes.
  EXPECT_EQ(CodeOf([] { RealTimeProtectionService service; }), 0x2110001);
  DiObjects::Register(m_binding);
  RealTimeProtectionService service;
  EXPECT_TRUE(service.IsInitialized());
}

// With the file present, installing records one driver whose value is 7, and a missing file
// throws. Once the "launch-protection-unsupported" file exists under services, installation is
// skipped with one log line and the driver count stays at 1.
TEST_F(RealTime, TheEarlyLaunchDriverIsInstalledOnlyWhereAmPplIsSupported) {
  EngineTesting::WriteFile(m_root.DriveC() / "elam.sys", "driver");
  DiObjects::Register(m_binding);
  Velqa::Tarvex::InstallSpecificElamDriver(L"C:\\elam.sys", 7);
  ASSERT_EQ(Platform::EarlyLaunch::InstalledDrivers().size(), 1u);
  EXPECT_EQ(Platform::EarlyLaunch::InstalledDrivers()[0].value, 7u);
  EXPECT_ANY_THROW(Velqa::Tarvex::InstallSpecificElamDriver(L"C:\\missing.sys", 7));

  EngineTesting::WriteFile(m_root.Path() / "services" / "launch-protection-unsupported", "");
  Velqa::Tarvex::InstallSpecificElamDriver(L"C:\\other.sys", 7);
  EXPECT_EQ(Platform::EarlyLaunch::InstalledDrivers().size(), 1u);
  EXPECT_EQ(log.Count("Amppl is not supported by RTP. Skip ELAM installation"), 1u);
}

// The probe receives a folder holding a module file this process has not loaded. It returns 0 for
// the full build, 127 for the copy of onaccess_no_amppl.dll or a missing folder, and 316 for the
// full build once the unsupported marker exists.
TEST_F(RealTime, TheAmPplProbeAnswersForAModuleFileItHasNotLoaded) {
  const fs::path full = m_root.DriveC() / "full", partial = m_root.DriveC() / "partial";
  fs::create_directories(full);
  fs::create_directories(partial);
  fs::copy_file(ModuleHost("onaccess.dll"), full / "onaccess.dll");
  fs::copy_file(ModuleHost("onaccess_no_amppl.dll"), partial / "onaccess.dll");
  EXPECT_EQ(Velqa::Tarvex::IsRtpAmPplSupported(L"C:\\full\\"), 0);
  EXPECT_EQ(Velqa::Tarvex::IsRtpAmPplSupported(L"C:\\partial\\"), 127);
  EXPECT_EQ(Velqa::Tarvex::IsRtpAmPplSupported(L"C:\\nowhere\\"), 127);
  EngineTesting::WriteFile(m_root.Path() / "services" / "launch-protection-unsupported", "");
  EXPECT_EQ(Velqa::Tarvex::IsRtpAmPplSupported(L"C:\\full\\"), 316);
}

}  // namespace
