#pragma once
// The binding of the two closed AMSI modules: registration of the AMSI provider
// "vqamsi.dll" in both registry views, and the engine plug-in "vqamsitvx.dll"
// loaded into the service, started with its start record and stopped again.
// One per process, in DiObjects under IAmsiEngine.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "amsi/amsi_alert.h"
#include "common/logging.h"
#include "common/scoped.h"
#include "fileprotection/abi/file_operations_abi.h"
#include "service/host_services.h"

namespace Velqa::Tarvex {

using ProtectionStatus = std::int32_t;

// One registry view to serve.
struct AmsiProviderCandidate {
  std::string folder;  // "Win32", "x64", "ARM64" or "ARM64X"
  std::uint16_t architecture = 0xFFFF;
  std::wstring path;   // empty when no "vqamsi.dll" was found
  std::uint32_t result = 0;
};

// Every candidate this process serves, with the provider file found for each.
std::vector<AmsiProviderCandidate> BuildAmsiProviderCandidates();
// 0 and the view flag, or 50 for an architecture this machine has no view of.
std::uint32_t CheckArchitectureView(std::uint16_t architecture, DWORD& viewFlag);

class AmsiEngine final : public IAmsiEngine {
 public:
  using StatusCallback = std::function<void(ProtectionStatus)>;
  using AlertCallback = std::function<void(AmsiAlert)>;

  explicit AmsiEngine(const FileOperations::FileOperationsTableV2& fileOperations);
  ~AmsiEngine() override;
  AmsiEngine(const AmsiEngine&) = delete;
  AmsiEngine& operator=(const AmsiEngine&) = delete;

  // Failures are exceptions; an engine already started is left alone.
  void Start() override;
  // Never throws.
  void Stop() override;
  bool IsLoaded() const;
  // True when nothing is loaded or the plug-in took action 3000.
  bool ReloadLocalEngine() override;
  void SetStatusCallback(StatusCallback callback);
  void SetAlertCallback(AlertCallback callback);
  void RegisterAmsiProvider(const std::wstring& displayName);
  void UnregisterAmsiProvider() override;

  // The plug-in's context handle, null while stopped. Callbacks read it without
  // the engine lock; Stop clears it before the plug-in is uninitialised.
  void* PluginContext() const { return m_context.load(); }
  // True from the moment Stop clears the context until the plug-in is uninitialised.
  bool IsClosing() const { return m_closing.load(); }
  const Logging::Logger& Logger() const { return m_log; }
  void FireAlert(const AmsiAlert& alert);

 private:
  void NotifyStatus(ProtectionStatus status);

  Logging::Logger m_log;
  std::unique_ptr<AmsiPluginHolder, void (*)(AmsiPluginHolder*)> m_holder{nullptr, &AmsiPluginHolderDeleter};
  std::atomic<void*> m_context{nullptr};
  std::atomic<bool> m_closing{false};
  mutable std::mutex m_callbackLock;
  StatusCallback m_onStatus;
  AlertCallback m_onAlert;
  FileOperations::FileOperationsTableV2 m_fileOperations;
  // Start, Stop and ReloadLocalEngine exclude each other.
  mutable std::mutex m_engineLock;
};

// The registered engine when it is this class.
std::shared_ptr<AmsiEngine> FindEngine();

}  // namespace Velqa::Tarvex
