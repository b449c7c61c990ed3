#pragma once
// The binding of the web-filter module "webfilter.dll": loads the library,
// creates one module instance from the startup configuration, wraps its list
// and option objects and turns the module's eight callbacks into calls of the
// configuration's function objects.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging.h"
#include "netprotection/abi/webfilter_abi.h"
#include "platform/core/win_types.h"

namespace NetProtection {

namespace CallbackDefinition {
using FileDetectionCallback = std::function<ActionOnDetection(const DetectionInfoOnFileDetection*)>;
using BlacklistedCallback = std::function<ActionOnDetection(const DetectionInfoOnBlacklisted*)>;
using WebContentCategoryCallback = std::function<ActionOnDetection(const DetectionInfoOnWebContentCategoryMatch*)>;
using InvalidCertificateCallback = std::function<ActionOnDetection(const DetectionInfoInvalidCertificate*)>;
using OldTlsProtocolCallback = std::function<ActionOnDetection(const DetectionInfoOldTlsProtocol*)>;
using EccNotSupportedCallback = std::function<void(const EccNotSupportedInfo*)>;
using NewTlsHandshakeCallback = std::function<ActionOnDetection(const NewTlsHandshakeInfo*)>;
using HttpRequestCallback = std::function<ActionOnDetectionAsync(const HttpRequestInfo*)>;
}  // namespace CallbackDefinition

// What the module is created from; the binding keeps it alive and the module
// keeps pointers into it.
struct StartupConfigurationCpp {
  const Logging::LogCallbacksV2* logCallbacks = nullptr;
  CallbackDefinition::FileDetectionCallback onFileDetection;
  CallbackDefinition::BlacklistedCallback onBlacklisted;
  CallbackDefinition::WebContentCategoryCallback onWebContentCategory;
  CallbackDefinition::InvalidCertificateCallback onInvalidCertificate;
  CallbackDefinition::OldTlsProtocolCallback onOldTlsProtocol;
  CallbackDefinition::EccNotSupportedCallback onEccNotSupported;
  CallbackDefinition::NewTlsHandshakeCallback onNewTlsHandshake;
  CallbackDefinition::HttpRequestCallback onHttpRequest;
  std::string dataFolder;
  std::string empty1;
  std::string blockingPageOnFileDetection;
  std::string blockingPageOnBlacklisted;
  std::string blockingPageOnCategoryDetection;
  std::string blockingPageOnRequest;
  std::string empty2;
  const void* engineParameters = nullptr;
  std::string rootCertificateSubject;
  std::uint64_t maxScanFileSize = 10485760;
  std::uint32_t archiveMaxRatio = 200;
  std::uint32_t archiveMaxRecursion = 10;
  std::uint32_t flags = 0;
  std::string productVersion;
  std::string productName;
};

// The module's allow and block lists; a missing export answers 127.
class AllowBlockListCpp {
 public:
  AllowBlockListCpp(HMODULE module, Handle list);
  virtual Result AllowList_Domain_AddEntry(const char* domain);
  virtual Result AllowList_Domain_RemoveEntry(const char* domain);
  virtual Result AllowList_AppName_AddEntry(const char* name, const char* signatureSubject);
  virtual Result AllowList_AppName_RemoveEntry(const char* name);
  virtual Result AllowList_AppFullPath_AddEntry(const char* path);
  virtual Result AllowList_AppFullPath_RemoveEntry(const char* path);
  virtual Result AllowList_Url_AddEntry(const char* url);
  virtual Result AllowList_Url_RemoveEntry(const char* url);
  virtual Result BlockList_Domain_AddEntry(const char* domain);
  virtual Result BlockList_Domain_RemoveEntry(const char* domain);
  virtual Result BlockList_WebContent_AddCategory(std::uint32_t category);
  virtual Result BlockList_WebContent_RemoveCategory(std::uint32_t category);
  // 87 for an empty list, without calling the module.
  virtual Result WebContentCategoryOverride_Domain_Add(const char* domain,
                                                       const std::vector<CategoryMappingEntry>& mappings);
  virtual Result WebContentCategoryOverride_Domain_Remove(const char* domain);
  virtual ~AllowBlockListCpp() = default;

 private:
  Result Text(int slot, const char* text);
  Result Category(int slot, std::uint32_t category);

  HMODULE m_module;
  Handle m_list;
  FARPROC m_functions[14]{};
};

// The module's runtime options; a missing export answers 127.
class RuntimeOptionsCpp {
 public:
  RuntimeOptionsCpp(HMODULE module, Handle options);
  virtual Result SetSslInterception(bool value);
  virtual Result SetSslInterceptRecommendedAppsOnly(bool value);
  virtual Result SetSslInterceptAllDomains(bool value);
  virtual Result SetMaxScanFileSize(std::uint64_t bytes);
  virtual Result SetIsArchiveScanEnabled(bool value);
  virtual Result SetArchiveMaxRatio(std::uint32_t value);
  virtual Result SetArchiveMaxRecursion(std::uint32_t value);
  virtual Result SetIsUrlCloudScanEnabled(bool value);
  virtual Result SetIsLocalNetworkScanEnabled(bool value);
  virtual Result SetBlockingPagePaths(const BlockingPagePaths* paths);
  virtual Result SetCallbackTimeoutMilliseconds(std::uint32_t milliseconds);
  virtual Result SetWebRequestCallbackForAll(bool value);
  virtual ~RuntimeOptionsCpp() = default;

 private:
  Result Bool(int slot, bool value);
  Result Number(int slot, std::uint32_t value);

  HMODULE m_module;
  Handle m_options;
  FARPROC m_functions[12]{};
};

// Each source and target, in list order.
template <typename Mapping>
std::vector<CategoryMappingEntry> ConvertCategoryMappings(const std::vector<Mapping>& mappings) {
  std::vector<CategoryMappingEntry> entries;
  entries.reserve(mappings.size());
  for (const auto& mapping : mappings) entries.push_back({mapping.source, mapping.target});
  return entries;
}

class NetProtectionCpp {
 public:
  // Called with the new objects whenever Initialize re-creates a torn-down instance.
  using InstanceCreated = std::function<void(AllowBlockListCpp* lists, RuntimeOptionsCpp* options)>;

  // Loads the library from `moduleFolder` and creates the instance; throws when that fails.
  NetProtectionCpp(std::wstring moduleFolder, std::shared_ptr<StartupConfigurationCpp> configuration,
                   InstanceCreated onRecreated = {});
  virtual ~NetProtectionCpp();
  NetProtectionCpp(const NetProtectionCpp&) = delete;
  NetProtectionCpp& operator=(const NetProtectionCpp&) = delete;

  virtual Result Initialize();
  virtual Result Uninitialize();
  virtual Result SetActive(bool active);
  virtual Result IsRunning(bool* running);
  virtual RuntimeOptionsCpp* GetRuntimeOptions();
  virtual AllowBlockListCpp* GetAllowBlockList();
  virtual Result Reinitialize();
  virtual Result SaveCache();
  virtual Result SetProcessInfo(std::uint32_t processId, const char* imagePath, std::uint32_t kind);
  virtual Result SetHttpRequestAction(std::uint64_t connectionId, std::uint64_t requestId, std::uint32_t action);

  // The list and option objects, lent under the binding's mutex: a teardown
  // waits until the lease is gone. Both null without an instance.
  class Lease {
   public:
    explicit Lease(NetProtectionCpp& binding)
        : m_guard(binding.m_lock), m_lists(binding.m_lists.get()), m_options(binding.m_options.get()) {}
    AllowBlockListCpp* Lists() const { return m_lists; }
    RuntimeOptionsCpp* Options() const { return m_options; }

   private:
    std::unique_lock<std::recursive_mutex> m_guard;
    AllowBlockListCpp* m_lists;
    RuntimeOptionsCpp* m_options;
  };
  Lease Borrow() { return Lease(*this); }

 private:
  void LoadModule();
  void UnloadModule();
  void CreateInstance();
  FARPROC Export(const char* name) const;
  Result CallInstance(const char* name);
  void Log(Logging::LogSeverity level, const std::string& text) const;

  // The eight entry points the module calls read the configuration and log.
  friend struct EntryPoints;
  HMODULE m_module = nullptr;
  std::wstring m_folder;
  std::shared_ptr<StartupConfigurationCpp> m_configuration;
  Handle m_instance = nullptr;
  std::unique_ptr<AllowBlockListCpp> m_lists;
  std::unique_ptr<RuntimeOptionsCpp> m_options;
  std::recursive_mutex m_lock;
  // One teardown at a time; NetProtectionUninitialize runs outside m_lock.
  std::mutex m_teardown;
  InstanceCreated m_onRecreated;
};

}  // namespace NetProtection
