/*
 * Answers the "productinformation" requests: HandleMessage maps each method name to a getter, and
 * the getter's text becomes {"result": ...}. Engine and signature values come from a LocalScanner
 * made by the factory and guarded by m_scannerMutex; ReloadLocalEngine replaces it. Module
 * versions come from GetModuleVersion, which reads a loaded image or briefly loads the file.
 * GetOrCreateProductInformationService keeps one instance in DiObjects.
 */
#include "service/product_information_service.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/logging.h"
#include "common/os_info.h"
#include "platform/core/last_error.h"
#include "platform/files/module.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");
const std::string kName = "productinformation";

// An empty folder makes GetModuleVersion look in the executable's folder.
std::string ModuleInExecutableFolder(const wchar_t* fileName) { return GetModuleVersion(fileName, {}); }

}  // namespace

std::string GetModuleVersion(const std::wstring& fileName, const std::wstring& folder) {
  // A module already loaded under that name is read in place, without loading another copy or
  // taking a reference on it.
  if (HMODULE loaded = GetModuleHandleW(fileName.c_str())) return GetModuleFileVersion(loaded);
  std::wstring relative = fileName;
  // Forward slashes become backslashes, so "amsi/vqamsitvx.dll" resolves into the amsi subfolder.
  std::replace(relative.begin(), relative.end(), L'/', L'\\');
  const std::wstring path = JoinPath(folder.empty() ? GetModuleDirectory(nullptr) : folder, relative);
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!module) return "0.0.0.0";
  std::string version = GetModuleFileVersion(module);
  // The library is freed once its version is read, so the read leaves no extra module loaded.
  FreeLibrary(module);
  return version;
}

ProductInformationService::ProductInformationService(const LocalScannerFactory& createLocalScanner)
    : m_createLocalScanner(createLocalScanner) {
  // The factory gets flags 0. If it returns empty, the service has no scanner and the engine
  // getters return empty texts.
  if (createLocalScanner) m_localScanner = createLocalScanner(0);
}

void ProductInformationService::ReloadLocalEngine() {
  Logging::Log(g_log, Logging::LogSeverity::Information, "Reloading local engine");
  std::lock_guard lock(m_scannerMutex);
  // This service's reference to the old scanner, and to the core it keeps alive, is dropped before
  // the factory runs; queries wait on the mutex meanwhile.
  m_localScanner.reset();
  if (m_createLocalScanner) m_localScanner = m_createLocalScanner(0);
}

const std::string& ProductInformationService::GetName() const { return kName; }

Json::Value ProductInformationService::HandleMessage(const std::string& method, const Json::Value&, std::uint32_t,
                                                     bool) {
  using Query = std::string (ProductInformationService::*)();
  static const std::pair<const char*, Query> kMethods[] = {
      {"GetVdfVersion", &ProductInformationService::GetVdfVersion},
      {"GetVdfReleaseDate", &ProductInformationService::GetVdfReleaseDate},
      {"GetEngineVersion", &ProductInformationService::GetEngineVersion},
      {"GetEngineReleaseDate", &ProductInformationService::GetEngineReleaseDate},
      {"GetCoreEngineVersion", &ProductInformationService::GetCoreEngineVersion},
      {"GetRtpVersion", &ProductInformationService::GetRtpVersion},
      {"GetNetProtectionVersion", &ProductInformationService::GetNetProtectionVersion},
      {"GetOnDemandScanVersion", &ProductInformationService::GetOnDemandScanVersion},
      {"GetRemediationVersion", &ProductInformationService::GetRemediationVersion},
      {"GetQuarantineVersion", &ProductInformationService::GetQuarantineVersion},
      {"GetFirewallVersion", &ProductInformationService::GetFirewallVersion},
      {"GetWardelVersion", &ProductInformationService::GetWardelVersion},
      {"GetTvxVersion", &ProductInformationService::GetTvxVersion},
      {"GetAmsiVersion", &ProductInformationService::GetAmsiVersion},
  };
  // A linear search by exact name; the parameters, client pid and replay flag are ignored.
  for (const auto& [name, query] : kMethods) {
    if (method == name) {
      Json::Value reply(Json::objectValue);
      reply["result"] = (this->*query)();
      return reply;
    }
  }
  throw std::system_error(std::error_code(ERROR_PROC_NOT_FOUND, Platform::Win32Category()),
                          "Method not found (" + method + ").");
}

std::string ProductInformationService::QueryScanner(std::string (LocalScanner::*query)(), const char* missingText) {
  std::lock_guard lock(m_scannerMutex);
  // Without a scanner a warning is logged and an empty text returned, the same as for a version of
  // zeros.
  if (!m_localScanner) {
    Logging::LogWarning(g_log, missingText);
    return {};
  }
  // The lock is held through the call, so a reload cannot drop the scanner mid-query. A
  // DateTimeMalformedError from a date getter passes through to the caller.
  return (m_localScanner.get()->*query)();
}

std::string ProductInformationService::GetVdfVersion() {
  return QueryScanner(&LocalScanner::SignatureVersion, "Could not get VdfVersion. No local scanner instance!");
}
std::string ProductInformationService::GetVdfReleaseDate() {
  return QueryScanner(&LocalScanner::SignatureReleaseDate, "Could not get Vdf release date. No local scanner instance!");
}
std::string ProductInformationService::GetEngineVersion() {
  return QueryScanner(&LocalScanner::EngineVersion, "Could not get engine version. No local scanner instance!");
}
std::string ProductInformationService::GetEngineReleaseDate() {
  return QueryScanner(&LocalScanner::EngineReleaseDate, "Could not get engine release date. No local scanner instance!");
}

std::string ProductInformationService::GetCoreEngineVersion() { return GetModuleVersion(L"qirm.dll", GetCoreSdkDirectory()); }
std::string ProductInformationService::GetRtpVersion() { return ModuleInExecutableFolder(L"onaccess.dll"); }
std::string ProductInformationService::GetNetProtectionVersion() { return ModuleInExecutableFolder(L"webfilter.dll"); }
std::string ProductInformationService::GetOnDemandScanVersion() { return ModuleInExecutableFolder(L"manualscan.dll"); }
std::string ProductInformationService::GetRemediationVersion() { return ModuleInExecutableFolder(L"remediation.dll"); }
std::string ProductInformationService::GetQuarantineVersion() { return ModuleInExecutableFolder(L"quarantine.dll"); }
std::string ProductInformationService::GetFirewallVersion() { return ModuleInExecutableFolder(L"firewall.dll"); }
std::string ProductInformationService::GetWardelVersion() { return ModuleInExecutableFolder(L"wardel.dll"); }
std::string ProductInformationService::GetTvxVersion() { return GetOwnVersion("0.0.0.0"); }
std::string ProductInformationService::GetAmsiVersion() { return ModuleInExecutableFolder(L"amsi/vqamsitvx.dll"); }

std::shared_ptr<ProductInformationService> GetOrCreateProductInformationService(
    const LocalScannerFactory& createLocalScanner) {
  static std::mutex creation;
  std::lock_guard lock(creation);
  // An existing service is returned as it is, and the factory is then ignored. The static mutex
  // keeps two first callers from both registering.
  if (auto service = DiObjects::Get<ProductInformationService>()) return service;
  try {
    DiObjects::Register(std::make_shared<ProductInformationService>(createLocalScanner));
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Could not create the product information service: {}", e.what());
  }
  // The service is read back from DiObjects instead of kept locally, so a failed registration
  // returns empty.
  return DiObjects::Get<ProductInformationService>();
}

}  // namespace Velqa::Tarvex
