// tarvex.exe whose module factory loads the engine stand-ins through the real
// loader and whose other subsystems are test services at their routing names.
// "start_test_host.json" in the system root scripts it:
//   {"failAt": "rtp", "systemError": 1450}  the loading stage that throws (a
//                                           system error when one is given)
//   {"rtpStartError": 40034}                the error filtering starts with
//   {"rtpRebootNeeded": true}
//   {"throw": {"systemevents": 1115}}       a service whose creation throws
//   {"throw": {"uninstaller": "text"}}      (a plain error with a text)
// Every stage and creation is appended to "start_test_host.order" there.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include <json/json.h>

#include "caching/cache_provider.h"
#include "caching/exclusion_wiring.h"
#include "cli/process_entry.h"
#include "common/di_objects.h"
#include "engine/local_scanner_factory.h"
#include "fileprotection/sdk_object_factory.h"
#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "service/host_wiring.h"
#include "service/scanner_interface.h"

namespace {

using namespace Velqa::Tarvex;

// Reads the script again on every call, so each stage and creation sees the file as it is at that
// moment. A missing file, or a top-level value that is not an object, gives an empty object, so
// every lookup is null and nothing is scripted.
Json::Value Script() {
  Json::Value script;
  std::ifstream in(Platform::SystemRoot() / "start_test_host.json");
  if (in) in >> script;
  return script.isObject() ? script : Json::Value(Json::objectValue);
}

// Opens the order file in append mode on each call, so entries keep the order of the calls and
// lines from earlier runs stay in the file.
void Record(const std::string& entry) {
  std::ofstream(Platform::SystemRoot() / "start_test_host.order", std::ios::app) << entry << '\n';
}

// A number throws that system error, a text a plain error with that text.
void ThrowIfScripted(const std::string& name) {
  // Chained lookups on absent keys give null, which is neither integral nor a string, so an
  // unscripted name passes. For example, {"throw": {"systemevents": 1115}} throws a system error
  // with code 1115 in the Win32 category when "systemevents" is created.
  const Json::Value error = Script()["throw"][name];
  if (error.isIntegral()) throw std::system_error(error.asInt(), Platform::Win32Category(), "scripted for " + name);
  if (error.isString()) throw std::runtime_error(error.asString());
}

// Base of the test services. Its constructor records "create <name>" before any scripted throw, so
// a creation that fails still shows in the order file. Every message gets back "<name>.<method>",
// e.g. method "Get" on "updater" returns "updater.Get".
template <typename Interface>
class Named : public Interface {
 public:
  explicit Named(std::string name) : m_name(std::move(name)) {
    Record("create " + m_name);
    ThrowIfScripted(m_name);
  }
  Json::Value HandleMessage(const std::string& method, const Json::Value&, std::uint32_t, bool) override {
    return Json::Value(m_name + "." + method);
  }
  const std::string& GetName() const override { return m_name; }

 private:
  std::string m_name;
};

// The lambda keeps only the pointer, so the name must outlive the maker; every call here passes a
// string literal.
template <typename Interface>
Maker<Interface> MakerOf(const char* name) {
  return [name] { return std::make_shared<Named<Interface>>(name); };
}

// Filtering records "rtp start" and then fails when rtpStartError is nonzero. Because an absent
// key reads as 0, a code of 0 cannot be scripted. IsRebootNeeded reads the script on each call, so
// its answer follows the file.
class RealTimeProtection : public Named<IRealTimeProtectionService> {
 public:
  RealTimeProtection() : Named("realtimeprotection") {}
  bool IsInitialized() override { return true; }
  void StartFiltering() override {
    Record("rtp start");
    if (const int code = Script()["rtpStartError"].asInt())
      throw std::system_error(code, Platform::Win32Category(), "filtering refused");
  }
  void StopFiltering() override {}
  bool IsActive() override { return true; }
  bool IsRebootNeeded() override { return Script()["rtpRebootNeeded"].asBool(); }
  void WscRegister() override {}
  void WscContinueReporting() override {}
  void WscPauseReporting() override {}
  void WscUnregister() override {}
  void Uninitialize() override {}
  void ReleaseAllPendingBehaviorDetections() override {}
  void WaitUntilNoPendingBehaviorDetections() override {}
};

// Accepts every configuration call and does nothing with it.
class Configurator : public Named<IRealTimeProtectionConfiguratorService> {
 public:
  Configurator() : Named("realtimeprotectionconfigurator") {}
  void ApplyConfiguration() override {}
  void SetIsFileProtectionEnabled(bool) override {}
  void SetIsProcessProtectionEnabled(bool) override {}
};

// Reports protection as permanently disabled and never active; its update steps all succeed.
class Wardel : public Named<IWardelProtectionService> {
 public:
  Wardel() : Named("wardelprotection") {}
  bool IsProtectionPermanentlyDisabled() override { return true; }
  void Start() override {}
  bool IsActive() override { return false; }
  void SignalStopEvent() override {}
  void Stop() override {}
  bool InitUpdate() override { return true; }
  bool DoUpdate() override { return true; }
  bool Resume() override { return true; }
};

// Reports protection as active; starting it does nothing.
class NetProtection : public Named<INetProtectionService> {
 public:
  NetProtection() : Named("netprotection") {}
  void StartProtection() override {}
  bool IsActive() override { return true; }
};

// Always reports itself inactive.
class Amsi : public Named<IAmsiService> {
 public:
  Amsi() : Named("amsi") {}
  bool IsActive() override { return false; }
};

// Not a Named service: it records nothing, cannot be scripted to throw, and exists only to be
// registered by CreateNetProtection.
class NetProtectionWrapper : public INetProtectionWrapper {
 public:
  void Initialize() override {}
  void Stop() override {}
  void Reinitialize() override {}
};

// Volume data is ignored.
class SystemEvents : public Named<ISystemEventsService> {
 public:
  SystemEvents() : Named("systemevents") {}
  void ProcessVolumesData(LPVOID) override {}
};

// Creating it records "create scanner". It is registered under IScanner and reports no active
// scan.
class TestScanner : public Named<Messaging::IService>, public IScanner {
 public:
  TestScanner() : Named("scanner") {}
  bool HasActiveScan() override { return false; }
  void StopAllInstances() override {}
};

// The engine core comes from the real loader; the other stages only record.
class Factory : public ISdkObjectFactory {
 public:
  // Telemetry and the health monitor have no stage: they neither record nor fail.
  void CreateTelemetry(const std::wstring&) override {}
  void CreateHealthMonitor() override {}
  // The stage is recorded and checked before the real loader runs, so failAt "core" throws without
  // loading the engine.
  void CreateCoreSdk(const std::string& uniqueId) override {
    Stage("core");
    m_real.CreateCoreSdk(uniqueId);
  }
  void CreateRealtimeProtection() override { Stage("rtp"); }
  void CreateNetProtection() override {
    Stage("netprotection");
    DiObjects::Register<INetProtectionWrapper>(std::make_shared<NetProtectionWrapper>());
  }
  void CreateQuarantine(bool) override { Stage("quarantine"); }
  void CreateRemediation(bool) override { Stage("remediation"); }
  void CreateAmsiEngine(bool) override { Stage("amsi"); }
  void CreateFirewall(std::wstring) override { Stage("firewall"); }
  // The scanner has no stage, so failAt "scanner" never matches.
  void CreateScanner(bool) override { DiObjects::Register<IScanner>(std::make_shared<TestScanner>()); }

 private:
  // Records "load <name>" before checking, so the failing stage is the last "load" line. A nonzero
  // systemError gives a system error; otherwise a plain error. For example, {"failAt": "rtp",
  // "systemError": 1450} records "load rtp" and then throws code 1450.
  static void Stage(const std::string& name) {
    Record("load " + name);
    const Json::Value script = Script();
    if (script["failAt"].asString() != name) return;
    if (const int code = script["systemError"].asInt())
      throw std::system_error(code, Platform::Win32Category(), "load failed");
    throw std::runtime_error("load failed");
  }
  // The real factory; only CreateCoreSdk reaches it.
  SdkObjectFactory m_real;
};

class UpdaterService : public Named<IUpdaterService> {
 public:
  UpdaterService() : Named("updater") {}
};

// WireExclusions fills the exclusion and scanner-configurator makers first. The wrappers below
// capture those makers by value, so they must come after it.
HostWiring TestWiring() {
  HostWiring wiring;
  wiring.factory = std::make_shared<Factory>();
  wiring.createLocalScanner = &CreateLocalScanner;
  Velqa::Caching::WireExclusions(wiring);
  Velqa::Caching::RegisterCacheProvider();
  // Records the creation, then returns whatever the captured real maker builds.
  wiring.makeFileExclusionService = [real = wiring.makeFileExclusionService] {
    Record("create fileexclusion");
    return real();
  };
  wiring.makeScannerConfiguratorService = [real = wiring.makeScannerConfiguratorService](auto exclusions) {
    Record("create scannerconfigurator");
    return real(std::move(exclusions));
  };
  wiring.makeQuarantineService = MakerOf<IQuarantineService>("quarantine");
  wiring.makeRealTimeProtectionService = [] { return std::make_shared<RealTimeProtection>(); };
  wiring.makeRealTimeProtectionConfiguratorService = [] { return std::make_shared<Configurator>(); };
  wiring.makeTrustedProcessLauncherService = MakerOf<Messaging::IService>("trustedprocesslauncher");
  wiring.makeWardelProtectionService = [](const std::wstring&) { return std::make_shared<Wardel>(); };
  wiring.makeAmsiConfiguratorService = MakerOf<IAmsiConfiguratorService>("amsiconfigurator");
  wiring.makeAmsiService = [] { return std::make_shared<Amsi>(); };
  wiring.makeNetProtectionService = [] { return std::make_shared<NetProtection>(); };
  wiring.makeNetProtectionConfiguratorService = MakerOf<Messaging::IService>("netprotectionconfigurator");
  wiring.makeFirewallConfiguratorService = MakerOf<IFirewallConfiguratorService>("firewallconfigurator");
  wiring.makeFirewallService = MakerOf<IFirewallService>("firewall");
  wiring.makeUpdaterService = [](const std::wstring&, std::shared_ptr<IUpdater>) {
    return std::make_shared<UpdaterService>();
  };
  wiring.makeSystemEventsService = [] { return std::make_shared<SystemEvents>(); };
  // A plain Named service, so {"throw": {"uninstaller": "text"}} makes its creation throw a plain
  // error with that text.
  wiring.makeUninstallerService = [](Service&) { return std::make_shared<Named<Messaging::IService>>("uninstaller"); };
  return wiring;
}

}  // namespace

// Runs the real process entry with the test wiring in place of the product's.
int main(int argc, char** argv) {
  return RunMain(argc, argv, [](int count, wchar_t** args) { return RunProcessEntry(count, args, &TestWiring); });
}
