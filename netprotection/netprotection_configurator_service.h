#pragma once
// The internal service "netprotectionconfigurator": the web filter's seven
// allow and block lists and its single-valued options. A change goes into the
// running module first and into "AppSettings.json" second; reading never asks
// the module. The list and option objects are borrowed from the wrapper for
// each request, so a request never uses objects the wrapper's stop freed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "messaging/service.h"
#include "netprotection/list_store.h"
#include "netprotection/netprotection_cpp.h"

namespace Velqa::Tarvex {

class NetProtectionWrapper;

struct ArchiveSettings {
  bool scanArchives = false;
  std::uint64_t archiveMaxSize = 0;
  std::uint64_t archiveTotalMaxSize = 0;  // not stored
  std::uint32_t archiveMaxRecursion = 0;
  std::uint32_t archiveMaxRatio = 0;
  std::uint64_t archiveMaxCount = 0;  // not stored
};

// A missing member reads as false or 0; one of the wrong type throws.
ArchiveSettings ReadArchiveSettings(const Json::Value& value);
Json::Value WriteArchiveSettings(const ArchiveSettings& settings);

// A module result other than 0 is logged as "<text> Error: <result>" and thrown
// as a system error of that code.
void CheckNetProtectionResult(std::uint32_t result, const std::string& text);

class NetProtectionConfiguratorService final : public Messaging::IService, public NetProtectionListStore {
 public:
  // The wrapper registered in DiObjects, if any.
  NetProtectionConfiguratorService();
  // A given wrapper (may be empty) and store, for tests.
  NetProtectionConfiguratorService(std::shared_ptr<NetProtectionWrapper> wrapper, JsonStorage& store);

  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override;
  void SetEventCallback(Messaging::EventSink sink) override;

  // Stored values or their defaults; also read in-process by the updater's report.
  bool GetSslInterception();
  bool GetSslInterceptRecommendedAppsOnly();
  bool GetSslInterceptAllDomains();
  std::int32_t GetCallbackTimeoutMilliseconds();
  bool GetNotifyRecommendedRequestsOnly();
  bool GetLocalNetworkScan();
  bool GetIsUrlCloudScanEnabled();
  ArchiveSettings GetArchiveSettings();

  void SetSslInterception(bool value);
  void SetSslInterceptRecommendedAppsOnly(bool value);
  void SetSslInterceptAllDomains(bool value);
  void SetCallbackTimeoutMilliseconds(std::int32_t value);
  void SetNotifyRecommendedRequestsOnly(bool value);
  void SetLocalNetworkScan(bool value);
  void SetIsUrlCloudScanEnabled(bool value);
  void SetArchiveSettings(const ArchiveSettings& settings);
  void SetBlockingPageOnBlacklisted(const std::string& path);
  void SetBlockingPageOnFileDetection(const std::string& path);
  void SetBlockingPageOnKucCategoryDetection(const std::string& path);
  void SetBlockingPageOnRequest(const std::string& path);
  void SetRootCertificateSubject(const std::string& subject);

  void PublishConfigurationChanged() override;

 private:
  struct Method;
  // The 42 requests; built in a member so that they reach the list templates.
  static const std::vector<Method>& Methods();
  std::optional<NetProtection::NetProtectionCpp::Lease> Borrow();
  // One list change with the module's list object borrowed for its length;
  // without one the change does nothing.
  template <typename Change>
  void WithModuleLists(Change change) {
    auto lease = Borrow();
    if (!lease || !lease->Lists()) return;
    change();
  }
  template <typename Value, typename ModuleValue>
  bool SetOption(const char* key, Value stored, NetProtection::Result (NetProtection::RuntimeOptionsCpp::*operation)(ModuleValue),
                 ModuleValue value, const char* failure);
  void SetBlockingPage(const char* key, const std::string& path,
                       void (*set)(NetProtection::RuntimeOptionsCpp* options, const std::string& path));

  std::shared_ptr<NetProtectionWrapper> m_wrapper;
  Messaging::EventSink m_sink;
};

}  // namespace Velqa::Tarvex
