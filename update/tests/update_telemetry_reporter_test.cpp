// The properties of "TVX Update Finished" in an installed copy: the outcome, the
// configuration of the registered feature services over the stand-in modules,
// and the system's facts from the emulated machine, as the usage event carries them.

#include "update/update_telemetry_reporter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "amsi/amsi_configurator_service.h"
#include "caching/file_exclusion_service.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/os_info.h"
#include "common/testing/log_capture.h"
#include "common/testing/recording_telemetry_reporter.h"
#include "common/usage_event_tracker.h"
#include "fileprotection/process_protection_executor.h"
#include "fileprotection/realtime_protection_configurator_service.h"
#include "fileprotection/realtime_protection_sdk.h"
#include "messaging/service_dispatcher.h"
#include "netprotection/firewall_configurator_service.h"
#include "netprotection/firewall_engine.h"
#include "netprotection/netprotection_configurator_service.h"
#include "platform/core/system_root.h"
#include "platform/processes/os_version.h"
#include "platform/registry/registry.h"
#include "platform/testing/installed_copy.h"
#include "service/launch_protection.h"
#include "update/updater.h"

namespace Velqa::Tarvex {
namespace {

namespace fs = std::filesystem;
using Logging::Testing::LogCapture;

// TARVEX_BIN_DIR wins when set; otherwise the modules are looked for in "bin" beside the folder
// holding the running test executable.
fs::path BuildBin() {
  if (const char* bin = std::getenv("TARVEX_BIN_DIR")) return bin;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

// The key whose "UBR" and "EditionID" values the report reads back as "OS Update Build Revision"
// and "OS Remote Desktop Session Host".
constexpr wchar_t kVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Creates the machine key if needed and writes a value only when `name` is given; a null name just
// creates the key, which is all a reboot marker needs. The ASSERT returns from this helper alone,
// not from the test.
void SetMachineValue(const wchar_t* keyPath, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (name) EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(key);
}

// Keeps each event's name and properties in posting order and ignores the three flags.
class FinishedEvents : public IUsageEventTracker {
 public:
  void PostEvent(const std::string& name, UsageEventProperties properties, bool, bool, bool) override {
    std::lock_guard lock(mutex);
    events.emplace_back(name, std::move(properties));
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, UsageEventProperties>> events;
};

// A scripted code-signing probe that counts its runs; it insists on a null error-code pointer and
// throws, when told to, with the text the report and the log line are checked against.
class ScriptedProbe : public IAcsSupportChecker {
 public:
  bool IsAcsSupported(const AcsLogCallback&, const std::wstring&, DWORD* errorCode) override {
    ++probes;
    EXPECT_EQ(errorCode, nullptr);
    if (unexpected) throw AcsSupportCheckError("The ACS support checking failed. Error: 1");
    return supported;
  }
  int probes = 0;
  bool supported = false;
  bool unexpected = false;
};

// AMSI options whose cache record cannot be fetched.
struct AmsiWithoutCache {
  // Only the cache fetch throws; the test expects that one failure to empty the whole AMSI group
  // rather than drop a single property.
  AmsiCacheOptions GetCacheOptions() { throw std::runtime_error("store unavailable"); }
  AmsiScannerOptions GetScannerOptions() { return {}; }
  AmsiRemediationOptions GetRemediationOptions() { return {}; }
  AmsiTelemetryOptions GetTelemetryOptions() { return {}; }
  AmsiDumpOptions GetDumpOptions() { return {}; }
};

// Counts properties whose names start with `prefix` (rfind at 0 is a starts-with test) and fails
// the test for each empty value; `anyEmpty` is only ever set, so one flag can collect several
// calls.
std::size_t CountWithPrefix(const UsageEventProperties& properties, const std::string& prefix, bool& anyEmpty) {
  std::size_t count = 0;
  for (const auto& [name, value] : properties) {
    if (name.rfind(prefix, 0) != 0) continue;
    ++count;
    if (value.empty()) {
      anyEmpty = true;
      ADD_FAILURE() << name << " is empty";
    }
  }
  return count;
}

class UpdateReportTest : public Platform::Testing::InstalledCopyTest {
 protected:
  void TearDown() override {
    if (InCopy()) DiObjects::Clear();
  }

  // The configurator services of a started service, over the stand-in modules.
  void RegisterFeatureServices() {
    // Real-time protection is backed by the built onaccess module; the process protection list and
    // the dispatcher's five configurators make the services a started service would answer with.
    DiObjects::Register(std::make_shared<RealtimeProtection::CppLoader::RealtimeProtectionSDK>(
        Platform::ToWindowsPath(BuildBin() / "onaccess.dll")));
    DiObjects::Register(std::make_shared<ProcessProtectionList>(std::make_shared<ProcessProtectionExecutorRtp>()));
    // The firewall module is loaded from beside the program; the engine is not
    // started (its module's stop leaves what the leak check at exit trips over)
    // and answers its runtime information all the same.
    fs::copy_file(BuildBin() / "firewall.dll", ProgramFolder() / "firewall.dll", fs::copy_options::overwrite_existing);
    DiObjects::Register<IFirewallEngine>(std::make_shared<FirewallEngine>(L"TarvexService"));
    auto dispatcher = std::make_shared<Messaging::ServiceDispatcher>(nullptr);
    dispatcher->RegisterService("netprotectionconfigurator", std::make_shared<NetProtectionConfiguratorService>());
    dispatcher->RegisterService("realtimeprotectionconfigurator",
                                std::make_shared<RealTimeProtectionConfiguratorService>());
    dispatcher->RegisterService("amsiconfigurator", std::make_shared<AmsiConfiguratorService>());
    dispatcher->RegisterService("firewallconfigurator", std::make_shared<FirewallConfiguratorService>());
    dispatcher->RegisterService("fileexclusion", std::make_shared<FileExclusionService>(nullptr));
    DiObjects::Register(dispatcher);
  }

  // One tracker per test; each test registers it itself before posting.
  std::shared_ptr<FinishedEvents> m_events = std::make_shared<FinishedEvents>();
};

TEST_F(UpdateReportTest, ASuccessfulUpdateReportsItsOutcomeTheSystemAndEveryRunningFeature) {
  if (!InCopy()) return;
  const DWORD revision = 1234;
  // Read back as "OS Update Build Revision" 1234.
  SetMachineValue(kVersionKey, L"UBR", REG_DWORD, &revision, sizeof(revision));
  // "ServerRdsh" is 10 UTF-16 units, so with its terminator the value size below is 11 × 2 = 22
  // bytes; this edition makes "OS Remote Desktop Session Host" true.
  const std::wstring edition = L"ServerRdsh";
  // String sizes count UTF-16 bytes.
  SetMachineValue(kVersionKey, L"EditionID", REG_SZ, edition.c_str(), static_cast<DWORD>((edition.size() + 1) * 2));
  // The key's presence alone makes "OS Update Reboot Required" true; it holds no value.
  SetMachineValue(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired", nullptr,
                  0, nullptr, 0);
  // A stored true answers the code-signing question without a probe, which is why the reporter
  // below gets none.
  GetAppSettingsStorage().Set("AcsSupportAvailable", true);
  // Passed through as it stands; the failure test shows that a piece with a sign other than these
  // two drops the property.
  GetAppSettingsStorage().Set("ThreatCategories", "+A,-B");
  DiObjects::Register<IUsageEventTracker>(m_events);
  RegisterFeatureServices();
  const UpdateTelemetryReporter reporter{"TVX Update Finished", nullptr};

  LogCapture log;
  // The passed properties are merged into the event: "RTP statistic" survives, while the run's
  // "Error Code" is replaced by the outcome's own, Success.
  PostUpdateSucceededEvent(reporter, UpdateResult::Success, "http://127.0.0.1:1/download/", "1.0.0.0", "", true,
                           {{"Error Code", "from the run"}, {"RTP statistic", "7"}});
  ASSERT_EQ(m_events->events.size(), 1u);
  const auto& [name, properties] = m_events->events[0];
  EXPECT_EQ(name, "TVX Update Finished");
  const std::pair<const char*, const char*> expected[] = {
      {"Error Code", "Success"},
      {"Download server", "http://127.0.0.1:1/download/"},
      {"Previous Version", "1.0.0.0"},
      {"Compatibility Mode", "No"},
      {"RTP statistic", "7"},
      {"Azure Code Signing supported", "true"},
      {"OS Update Build Revision", "1234"},
      {"OS Update Reboot Required", "true"},
      {"OS Remote Desktop Session Host", "true"},
      {"Quarantine: quarantined items count", "0"},
      {"Threat categories", "+A,-B"},
      {"NetProtection: Number of denied web categories", "6"},
      {"Amsi: cache ttl", "21600000"},
      {"Firewall: engine active", "false"},
      {"Count Entries Path Exclusion List", ""},  // the service has no exclusion store
  };
  for (const auto& [property, value] : expected) {
    const auto found = properties.find(property);
    ASSERT_NE(found, properties.end()) << property;
    EXPECT_EQ(found->second, value) << property;
  }
  EXPECT_EQ(properties.at("New Version"), GetOwnVersion("0.0.0.0"));
  bool anyEmpty = false;
  // Per-feature counts over the same event; `anyEmpty` gathers empty values from all four groups.
  EXPECT_EQ(CountWithPrefix(properties, "NetProtection: ", anyEmpty), 17u);
  EXPECT_EQ(CountWithPrefix(properties, "RealTimeProtection: ", anyEmpty), 23u);
  EXPECT_EQ(CountWithPrefix(properties, "Amsi: ", anyEmpty), 14u);
  EXPECT_EQ(CountWithPrefix(properties, "Firewall: ", anyEmpty), 5u);
  EXPECT_FALSE(anyEmpty);
  EXPECT_EQ(log.Count("Update telemetry reporting: Gathered RTP config"), 1u);
  // 23 matches the real-time protection property count: only that group logs a line per property.
  EXPECT_EQ(log.Count("property... succeeded"), 23u) << "only the real-time protection properties log";
  EXPECT_EQ(log.Count("property... failed"), 0u);

  SCOPED_TRACE("a hand-over follows: no real-time protection");
  log.Clear();
  // With a reload-needed result, no server and false, the event still has the AMSI group but no
  // real-time protection property and no RTP gathering line.
  PostUpdateSucceededEvent(reporter, UpdateResult::SuccessReloadNeeded, "", "1.0.0.0", "", false, {});
  ASSERT_EQ(m_events->events.size(), 2u);
  const auto& reload = m_events->events[1].second;
  EXPECT_EQ(reload.at("Error Code"), "SuccessReloadNeeded");
  EXPECT_EQ(CountWithPrefix(reload, "RealTimeProtection: ", anyEmpty), 0u);
  EXPECT_EQ(CountWithPrefix(reload, "Amsi: ", anyEmpty), 14u);
  EXPECT_EQ(log.Count("Update telemetry reporting: Gathered RTP config"), 0u);
  EXPECT_EQ(log.Count("Update telemetry reporting: Gathered TC config"), 1u);
}

TEST_F(UpdateReportTest, FailuresCostOnlyTheirOwnPropertiesOrFeature) {
  if (!InCopy()) return;
  {
    SCOPED_TRACE("no dispatcher: no feature at all");
    LogCapture log;
    // With no dispatcher registered the gathering finds no feature and logs no "Gathered" line.
    EXPECT_TRUE(GatherConfigurationProperties({}, true).empty());
    EXPECT_EQ(log.Count("Update telemetry reporting: Gathered "), 0u);
  }
  {
    SCOPED_TRACE("real-time protection without its module");
    auto dispatcher = std::make_shared<Messaging::ServiceDispatcher>(nullptr);
    dispatcher->RegisterService("realtimeprotectionconfigurator",
                                std::make_shared<RealTimeProtectionConfiguratorService>());
    dispatcher->RegisterService("firewallconfigurator", std::make_shared<FirewallConfiguratorService>());
    // An AMSI name bound to a service of another class yields no AMSI properties, while the other
    // features are still gathered.
    dispatcher->RegisterService("amsiconfigurator", std::make_shared<NetProtectionConfiguratorService>());
    DiObjects::Register(dispatcher);
    GetAppSettingsStorage().Set("ThreatCategories", "+A,*B");
    LogCapture log;
    const PropertyMap snapshot = GatherConfigurationProperties({}, true);
    // No real-time protection module is registered, so this property stays empty and its gathering
    // logs failed and never succeeded; the store-read properties beside it still get values.
    EXPECT_EQ(snapshot.at("RealTimeProtection: process protection active"), "");
    EXPECT_EQ(log.Count("Update telemetry reporting: Gathering [RealTimeProtection: process protection active] "
                        "property... failed"),
              1u);
    EXPECT_EQ(log.Count("Update telemetry reporting: Gathering [RealTimeProtection: process protection active] "
                        "property... succeeded"),
              0u);
    EXPECT_EQ(snapshot.at("RealTimeProtection: filtered file extensions count"), "0") << "read from the store";
    EXPECT_EQ(snapshot.at("RealTimeProtection: archive max ratio"), "250");
    EXPECT_EQ(snapshot.count("Amsi: cache ttl"), 0u) << "a service of another class";
    EXPECT_EQ(snapshot.at("Firewall: telemetry report stats enabled"), "true");
    // The firewall configurator still reports its settings; only the engine property is left out,
    // for lack of a registered engine.
    EXPECT_EQ(snapshot.count("Firewall: engine active"), 0u) << "no engine registered";
    EXPECT_EQ(snapshot.count("Threat categories"), 0u) << "a piece with another sign";
    EXPECT_EQ(snapshot.at("Quarantine: quarantined items count"), "0");
    // Seven features logged a completed gathering despite the failures above.
    EXPECT_EQ(log.Count("Update telemetry reporting: Gathered "), 7u);
  }
  {
    SCOPED_TRACE("quarantine counts regular files only");
    fs::path quarantine;
    // Maps the machine's quarantine folder to the host so files can be laid out in it.
    ASSERT_TRUE(Platform::ToHostPath(L"C:\\ProgramData\\Tarvex SDK\\quarantine", quarantine));
    fs::create_directories(quarantine / "folder");
    Platform::Testing::WriteFileNow(quarantine / "one", "1");
    Platform::Testing::WriteFileNow(quarantine / "two", "2");
    Platform::Testing::WriteFileNow(quarantine / "folder" / "three", "3");
    // Only the two files directly in the folder count; the subfolder and its file do not.
    EXPECT_EQ(GatherQuarantineProperties(), (PropertyMap{{"Quarantine: quarantined items count", "2"}}));
  }
  {
    SCOPED_TRACE("an AMSI cache-options fetch that throws");
    AmsiWithoutCache amsi;
    EXPECT_TRUE(GatherAmsiProperties(amsi).empty());
  }
}

TEST_F(UpdateReportTest, CodeSigningSupportBuildRevisionAndPendingReboots) {
  if (!InCopy()) return;
  const auto reports = std::make_shared<Testing::RecordingReporter>();
  DiObjects::Register<ITelemetryReporter>(reports);
  const struct {
    const char* name;
    bool windows10;
    // Any text starting with 't' is stored as a JSON true, anything else as the string "yes".
    const char* stored;  // JSON of "AcsSupportAvailable", null: absent
    bool probeSupports;
    bool probeFails;
    bool answer;
    int probes;
  } cases[] = {
      {"Windows 8.1", false, "true", true, false, false, 0},
      {"stored true", true, "true", false, false, true, 0},
      {"stored, not a flag", true, "\"yes\"", true, false, false, 0},
      {"probe says yes", true, nullptr, true, false, true, 1},
      {"probe says no", true, nullptr, false, false, false, 1},
      {"probe ends unexpectedly", true, nullptr, false, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Platform::OsVersion version;
    // Any other case keeps the default version; this one is set to 6.3.9600 to stand for Windows
    // 8.1.
    if (!c.windows10) version.major = 6, version.minor = 3, version.build = 9600;
    Platform::WriteOsVersion(version);
    if (c.stored)
      GetAppSettingsStorage().Set("AcsSupportAvailable", c.stored[0] == 't' ? Json::Value(true) : Json::Value("yes"));
    else
      GetAppSettingsStorage().Remove("AcsSupportAvailable");
    const auto probe = std::make_shared<ScriptedProbe>();
    probe->supported = c.probeSupports;
    probe->unexpected = c.probeFails;
    LogCapture log;
    // Each case checks the answer and the probe count: Windows 8.1 answers false without a probe
    // even with a stored true; any stored value, even one that is no flag, is used without a
    // probe; only an absent value probes, and a throwing probe answers false.
    EXPECT_EQ((UpdateTelemetryReporter{"TVX Update Finished", probe}.IsAzureCodeSigningSupported()), c.answer);
    EXPECT_EQ(probe->probes, c.probes);
    EXPECT_EQ(log.Count("Updater: Failed to check for ACS! <The ACS support checking failed. Error: 1>"),
              c.probeFails ? 1u : 0u);
  }
  // Reports collect over every case, and only the throwing probe adds one.
  EXPECT_EQ(reports->Reports(),
            (std::vector<Testing::Report>{
                {"error", "Failed to check ACS", {{"error_text", "The ACS support checking failed. Error: 1"}}}}));

  {
    SCOPED_TRACE("no \"UBR\"");
    LogCapture log;
    // This test writes no "UBR", so the revision reads as 0 and the failed read is logged once.
    EXPECT_EQ(ReadOsUpdateBuildRevision(), 0u);
    EXPECT_EQ(log.Count("Failed to read OS update build revision registry key: "), 1u);
  }
  {
    SCOPED_TRACE("only Component Based Servicing has a reboot pending");
    // Only this reboot marker is created, yet the property below is true, so this key alone is
    // enough.
    SetMachineValue(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending", nullptr,
                    0, nullptr, 0);
    const PropertyMap properties = GatherUpdateTelemetryProperties({}, "", "", false, {});
    EXPECT_EQ(properties.at("OS Update Reboot Required"), "true");
    EXPECT_EQ(properties.at("OS Update Build Revision"), "0");
  }
}

}  // namespace
}  // namespace Velqa::Tarvex
