#pragma once
// The program's owner of the web-filter module: builds the module's static
// configuration from the settings when it is made, creates the binding once at
// the service start, hands the stored lists to every new module instance and
// offers the operations the network protection services, the updater, the
// cache saver and the stop and uninstall sequences use.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "caching/core_sdk_caches.h"
#include "common/logging.h"
#include "netprotection/netprotection_cpp.h"
#include "service/host_services.h"

namespace Velqa::Tarvex {

// 1: protection started or switched on; 0: switched off or stopped.
using ProtectionStatus = std::int32_t;

class NetProtectionWrapper final : public INetProtectionWrapper, public Caching::INetProtectionCache {
 public:
  using StatusChangedHandler = std::function<void(ProtectionStatus status)>;

  NetProtectionWrapper();
  ~NetProtectionWrapper() override;
  // The static configuration points at the wrapper's log record: it never moves.
  NetProtectionWrapper(const NetProtectionWrapper&) = delete;
  NetProtectionWrapper& operator=(const NetProtectionWrapper&) = delete;

  void Initialize() override;
  void Start();
  void SetActive(bool active);
  bool IsActive();
  void Stop() override;
  void Reinitialize() override;
  void SaveCache() override;
  void SetProcessInfo(std::uint32_t processId, const std::string& imagePath, std::uint32_t kind);
  void SetHttpRequestAction(std::uint64_t connectionId, std::uint64_t requestId, std::uint32_t action);

  void RegisterStatusChangedHandler(StatusChangedHandler handler);
  void UnregisterStatusChangedHandler();

  NetProtection::AllowBlockListCpp* GetAllowBlockList();
  NetProtection::RuntimeOptionsCpp* GetRuntimeOptions();
  // The list and option objects under the binding's lock; nothing without a binding.
  std::optional<NetProtection::NetProtectionCpp::Lease> Borrow();

  const NetProtection::StartupConfigurationCpp& StaticConfiguration() const { return *m_configuration; }

 private:
  void BuildNetProtectionStaticConfig();
  // The stored lists and the callback time-out, into a fresh module instance.
  void ApplyStoredState(NetProtection::AllowBlockListCpp* lists, NetProtection::RuntimeOptionsCpp* options);
  template <typename Item, typename Add, typename Entry>
  void ApplyStoredList(const std::string& key, const std::vector<Item>& defaultList, Add add, Entry entryText);
  void NotifyStatusChanged(ProtectionStatus status);

  std::shared_ptr<NetProtection::StartupConfigurationCpp> m_configuration;
  std::shared_ptr<NetProtection::NetProtectionCpp> m_binding;
  Logging::LogCallbacksV2 m_logCallbacks;
  std::optional<StatusChangedHandler> m_statusHandler;
};

// The blocking-page text to use for the setting: empty, or an existing
// regular file; anything else is logged, stored back empty and answered empty.
std::string ReadBlockingPageSetting(const std::string& key);
// True unless "DisableHttp2" of "Tarvex.json" is exactly "off".
bool IsHttp2Disabled();

// One page a member; the other three stay unset.
struct SetBlockingPagePath {
  static void Blacklisted(NetProtection::RuntimeOptionsCpp* options, const std::string& path);
  static void CategoryDetection(NetProtection::RuntimeOptionsCpp* options, const std::string& path);
  static void FileDetection(NetProtection::RuntimeOptionsCpp* options, const std::string& path);
  static void Request(NetProtection::RuntimeOptionsCpp* options, const std::string& path);
};

}  // namespace Velqa::Tarvex
