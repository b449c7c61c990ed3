// tarvex.exe with stand-ins for the real-time services whose configurator lets
// the service take stop requests, as the real one does while process
// protection and launch protection are off. When "hang.txt" lies beside the
// program, the stop hangs in its first auxiliary step.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/process_entry.h"
#include "common/di_objects.h"
#include "service/host_wiring.h"
#include "service/protected_process_handler.h"

namespace {

using namespace Velqa::Tarvex;

// Gives each fake service the name its factory passes in and answers every message with that name,
// a dot and the method, so a test can tell which service took a message: method "Start" on the
// configurator gives "realtimeprotectionconfigurator.Start".
template <typename Interface>
class Named : public Interface {
 public:
  explicit Named(std::string name) : m_name(std::move(name)) {}
  Json::Value HandleMessage(const std::string& method, const Json::Value&, std::uint32_t, bool) override {
    return Json::Value(m_name + "." + method);
  }
  const std::string& GetName() const override { return m_name; }

 private:
  std::string m_name;
};

// Reports a filter that is initialized, active and needs no reboot, and every action returns at
// once, so a start or stop through this service never waits on filtering.
class RealTimeProtection : public Named<IRealTimeProtectionService> {
 public:
  using Named::Named;
  bool IsInitialized() override { return true; }
  void StartFiltering() override {}
  void StopFiltering() override {}
  bool IsActive() override { return true; }
  bool IsRebootNeeded() override { return false; }
  void WscRegister() override {}
  void WscContinueReporting() override {}
  void WscPauseReporting() override {}
  void WscUnregister() override {}
  void Uninitialize() override {}
  void ReleaseAllPendingBehaviorDetections() override {}
  void WaitUntilNoPendingBehaviorDetections() override {}
};

class Configurator : public Named<IRealTimeProtectionConfiguratorService> {
 public:
  using Named::Named;
  // The callback is called with true only when DiObjects holds a ProtectedProcessHandler and that
  // handler has a stop-accept callback; this lets the service take stop requests. Otherwise
  // applying the configuration does nothing.
  void ApplyConfiguration() override {
    if (auto handler = DiObjects::Get<ProtectedProcessHandler>())
      if (handler->StopAccept()) handler->StopAccept()(true);
  }
  void SetIsFileProtectionEnabled(bool) override {}
  void SetIsProcessProtectionEnabled(bool) override {}
};

class FallbackUpdateChecker : public IFallbackUpdateCheckerAsync {
 public:
  void CheckForUpdates() override {}
  // The marker is looked for beside the running executable, found through /proc/self/exe. When it
  // exists, pause() in an endless loop keeps this step from returning; without it the step ends at
  // once.
  void Shutdown() override {
    const auto marker = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "hang.txt";
    if (!std::filesystem::exists(marker)) return;
    for (;;) ::pause();
  }
};

// Only these three factories are set. The update checker's factory ignores both its callback and
// its number.
HostWiring TestWiring() {
  HostWiring wiring;
  wiring.makeRealTimeProtectionService = [] { return std::make_shared<RealTimeProtection>("realtimeprotection"); };
  wiring.makeRealTimeProtectionConfiguratorService = [] {
    return std::make_shared<Configurator>("realtimeprotectionconfigurator");
  };
  wiring.makeFallbackUpdateChecker = [](std::function<void()>, std::uint32_t) {
    return std::make_shared<FallbackUpdateChecker>();
  };
  return wiring;
}

}  // namespace

int main(int argc, char** argv) {
  return RunMain(argc, argv, [](int count, wchar_t** args) { return RunProcessEntry(count, args, &TestWiring); });
}
