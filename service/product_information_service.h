#pragma once
// "productinformation": the file versions of the executable and of the closed
// modules, and the engine's and signature database's versions and release
// dates. Changes nothing, asks for no permission and publishes no events.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "messaging/service.h"
#include "service/local_scanner.h"

namespace Velqa::Tarvex {

// (initialisation flags) -> the local scanner, empty when the engine core cannot be had.
using LocalScannerFactory = std::function<std::shared_ptr<LocalScanner>(std::uint64_t flags)>;

class ProductInformationService : public Messaging::IService {
 public:
  // Makes the local scanner once, here; an empty factory means no engine.
  explicit ProductInformationService(const LocalScannerFactory& createLocalScanner);

  // Answers {"result": text}; an unknown method is system error 127.
  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override;
  void SetEventCallback(Messaging::EventSink sink) override { m_eventSink = std::move(sink); }

  std::string GetVdfVersion();
  std::string GetVdfReleaseDate();
  std::string GetEngineVersion();
  std::string GetEngineReleaseDate();
  std::string GetCoreEngineVersion();
  std::string GetRtpVersion();
  std::string GetNetProtectionVersion();
  std::string GetOnDemandScanVersion();
  std::string GetRemediationVersion();
  std::string GetQuarantineVersion();
  std::string GetFirewallVersion();
  std::string GetWardelVersion();
  std::string GetTvxVersion();
  std::string GetAmsiVersion();

  // A new local scanner from the factory, which reads the updated engine files.
  void ReloadLocalEngine();

 private:
  std::string QueryScanner(std::string (LocalScanner::*query)(), const char* missingText);

  Messaging::EventSink m_eventSink;
  LocalScannerFactory m_createLocalScanner;
  std::mutex m_scannerMutex;
  std::shared_ptr<LocalScanner> m_localScanner;
};

// The service registered in DiObjects; on first use one is made with the
// factory and registered. Empty only when making it failed.
std::shared_ptr<ProductInformationService> GetOrCreateProductInformationService(
    const LocalScannerFactory& createLocalScanner);

// The file version of a module: of its image when one of that name is loaded,
// else of the file in `folder` (empty: the executable's folder), loaded for the
// read; "0.0.0.0" when it cannot be had.
std::string GetModuleVersion(const std::wstring& fileName, const std::wstring& folder);

}  // namespace Velqa::Tarvex
