/*
 * Owns the web-filter module for the program. The constructor fills a startup configuration from
 * the config and app-settings stores, and Initialize creates the module binding once, from the
 * executable's folder and that configuration. Stored allow and block lists and the callback
 * time-out go into the binding's current instance right away, and through a hook passed to the
 * binding into the instances it makes later. The remaining operations forward to the binding and
 * turn a non-zero result into an exception; start, switch and stop also tell the one registered
 * status handler. Before Initialize, Start throws, while the other binding operations do nothing
 * or answer false or null.
 */
#include "netprotection/netprotection_wrapper.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/os_info.h"
#include "engine/core_sdk_loader.h"
#include "netprotection/list_store.h"
#include "netprotection/netprotection_service.h"
#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"

namespace Velqa::Tarvex {

namespace {

const Logging::Logger g_log("NetProtection", "Wrapper");

// Flag bits of the static configuration.
constexpr std::uint32_t kNoSslInterception = 0x1;
// Each bit marks a feature that is turned off or narrowed rather than one that is turned on.
constexpr std::uint32_t kNoArchiveScan = 0x2;
constexpr std::uint32_t kNotRecommendedAppsOnly = 0x4;
constexpr std::uint32_t kInterceptAllDomains = 0x8;
constexpr std::uint32_t kNoUrlCloudScan = 0x10;
constexpr std::uint32_t kNoErrorTelemetry = 0x20;
constexpr std::uint32_t kNoLocalNetworkScan = 0x40;
constexpr std::uint32_t kHttp2Disabled = 0x100;
constexpr std::uint32_t kNotRecommendedRequestsOnly = 0x400;

// The executable's folder without its trailing separator.
std::wstring ModuleFolder() {
  // Trailing slashes and backslashes are dropped one by one down to a single character, so
  // "C:\dir\\" becomes "C:\dir" and a lone "\" stays as it is.
  std::wstring folder = GetModuleDirectory(nullptr);
  while (folder.size() > 1 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return folder;
}

// System errors of a status query that mean "nothing there".
bool MeansMissing(const std::error_code& ec) {
  // A link loop is a link that cannot be followed.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
      ec == std::errc::too_many_symbolic_link_levels)
    return true;
  // Win32 codes are compared as raw numbers: the listed values count as missing, and every other
  // code of that category does not.
  if (ec.category() == Platform::Win32Category()) {
    switch (ec.value()) {
      case 2: case 3: case 53: case 64: case 123: case 267: return true;
      default: return false;
    }
  }
  // An error of any other category counts as a real failure, which ReadBlockingPageSetting
  // rethrows.
  return false;
}

// Fills only the chosen member of a zeroed BlockingPagePaths, leaving the other three null, and
// points it at path's character buffer for the call. A null options object throws a runtime_error;
// a non-zero result throws a Win32-category system_error that carries the result.
void SetPage(NetProtection::RuntimeOptionsCpp* options, const std::string& path,
             const char* NetProtection::BlockingPagePaths::*field) {
  if (!options) throw std::runtime_error("Cannot set blocking pages! No runtimeOptions handler received");
  NetProtection::BlockingPagePaths paths{};
  paths.*field = path.c_str();
  if (const auto result = options->SetBlockingPagePaths(&paths); result != 0)
    throw std::system_error(static_cast<int>(result), Platform::Win32Category(),
                            "Cannot set blocking pages! Error code: " + std::to_string(result));
}

}  // namespace

// The log callbacks are copied into the member before the body builds the configuration, because
// the configuration stores that member's address.
NetProtectionWrapper::NetProtectionWrapper() : m_logCallbacks(Logging::GetLogCallbacksV2()) {
  BuildNetProtectionStaticConfig();
}

NetProtectionWrapper::~NetProtectionWrapper() = default;

void NetProtectionWrapper::BuildNetProtectionStaticConfig() {
  auto configuration = std::make_shared<NetProtection::StartupConfigurationCpp>();
  // The member and c refer to one shared object, so every field set below is already in the
  // configuration the binding receives later.
  m_configuration = configuration;
  NetProtection::StartupConfigurationCpp& c = *configuration;
  c.logCallbacks = &m_logCallbacks;
  // The callbacks find the network protection service when the module calls them;
  // the two verdict callbacks answer a null record themselves before anything else.
  c.onFileDetection = &FileDetectionCallback;
  c.onBlacklisted = &BlacklistedCallback;
  c.onWebContentCategory = &WebContentCategoryCallback;
  c.onInvalidCertificate = &InvalidCertificateCallback;
  c.onOldTlsProtocol = &OldTlsProtocolCallback;
  c.onEccNotSupported = &EccNotSupportedCallback;
  c.onNewTlsHandshake = &NewTlsHandshakeCallback;
  c.onHttpRequest = &HttpRequestCallback;

  // Engine parameters are filled only when a core SDK loader is registered; otherwise they keep
  // their default.
  if (const auto loader = DiObjects::Get<CoreSdk::CoreSdkLoader>()) c.engineParameters = loader->InitializeParameters();

  JsonStorage& config = GetConfigStorage();
  JsonStorage& settings = GetAppSettingsStorage();
  // The app name is used only to build the default root certificate subject, "<app name>
  // NetProtection Root".
  const std::string appName = config.Get("WscAppName", "Velqa Tarvex SDK");
  c.rootCertificateSubject = settings.Get("RootCertificateSubject", appName + " NetProtection Root");
  std::uint32_t flags = 0;
  // Most settings are read as "enabled" switches, so their bit is set when the setting is false;
  // SslInterceptAllDomains is the exception and sets its bit when true.
  if (!settings.Get("SslInterception", true)) flags |= kNoSslInterception;
  if (!settings.Get("SslInterceptRecommendedAppsOnly", true)) flags |= kNotRecommendedAppsOnly;
  if (settings.Get("SslInterceptAllDomains", false)) flags |= kInterceptAllDomains;
  if (IsHttp2Disabled()) flags |= kHttp2Disabled;
  c.dataFolder = PathToUtf8(GetCommonDataDirectory());
  // Each page is checked as it is read, so building the configuration can rewrite app settings and
  // can throw a filesystem_error.
  c.blockingPageOnBlacklisted = ReadBlockingPageSetting("BlockingPageOnBlacklisted");
  c.blockingPageOnFileDetection = ReadBlockingPageSetting("BlockingPageOnFileDetection");
  c.blockingPageOnCategoryDetection = ReadBlockingPageSetting("BlockingPageOnKucCategoryDetection");
  c.blockingPageOnRequest = ReadBlockingPageSetting("BlockingPageOnRequest");
  if (!settings.Get("NetworkProtection.IsArchiveScanEnabled", false)) flags |= kNoArchiveScan;
  c.archiveMaxRatio = settings.Get("NetworkProtection.ArchiveMaxRatio", std::uint32_t{200});
  c.archiveMaxRecursion = settings.Get("NetworkProtection.ArchiveMaxRecursion", std::uint32_t{10});
  c.maxScanFileSize = settings.Get("NetworkProtection.MaxFileSize", std::uint64_t{7340032});
  if (!settings.Get("NetworkProtection.IsLocalNetworkScanEnabled", false)) flags |= kNoLocalNetworkScan;
  if (!settings.Get("NetworkProtection.NotifyRecommendedRequestsOnly", true)) flags |= kNotRecommendedRequestsOnly;
  if (!settings.Get("ErrorTelemetry.Active", true)) flags |= kNoErrorTelemetry;
  if (!settings.Get("NetworkProtection.IsUrlCloudScanEnabled", true)) flags |= kNoUrlCloudScan;
  // With every setting at its default and HTTP/2 left on, only the archive-scan and local-network
  // bits are set, so flags is 0x42.
  c.flags = flags;
  c.productName = "Tarvex";
  c.productVersion = GetOwnVersion("0.0.0.0");
}

std::string ReadBlockingPageSetting(const std::string& key) {
  JsonStorage& settings = GetAppSettingsStorage();
  const std::string text = settings.Get(key, std::string());
  // An empty setting is returned as it is, with no file check and no write to the store.
  if (text.empty()) return text;
  std::filesystem::path host;
  std::filesystem::file_status state;
  std::error_code ec;
  // When the text cannot become a host path, the error comes from GetLastError, so MeansMissing
  // judges it the same way as a failed status query.
  if (!Platform::ToHostPath(Platform::FromUtf8(text), host)) {
    ec = std::error_code(static_cast<int>(GetLastError()), Platform::Win32Category());
  } else {
    state = std::filesystem::status(host, ec);
  }
  // Only "nothing there" errors are tolerated; any other failure, such as a denied access, throws
  // and leaves the setting unchanged.
  if (ec && !MeansMissing(ec)) throw std::filesystem::filesystem_error("status", text, ec);
  // A directory or any other entry that is not a regular file falls through to the reset, just as
  // a missing file does.
  if (!ec && std::filesystem::is_regular_file(state)) return text;
  Logging::LogError(g_log, "Invalid value in app settings file for blocking page <{}>! Reset to empty", key);
  settings.Set(key, std::string());
  return {};
}

// The comparison is exact and case-sensitive: the default "off" keeps HTTP/2 on, and any other
// value, even "Off", disables it.
bool IsHttp2Disabled() { return GetConfigStorage().Get("DisableHttp2", "off") != "off"; }

void NetProtectionWrapper::Initialize() {
  // A second call keeps the first binding and does not apply the stored state again.
  if (m_binding) {
    Logging::LogDebug(g_log, "NetProtectionWrapper already initialized, skipping re-initialization.");
    return;
  }
  const std::wstring folder = ModuleFolder();
  // Every instance the binding creates later gets the stored state too.
  auto binding = std::make_shared<NetProtection::NetProtectionCpp>(
      folder, m_configuration,
      [this](NetProtection::AllowBlockListCpp* lists, NetProtection::RuntimeOptionsCpp* options) {
        // The hook holds the wrapper by pointer, so it relies on the wrapper staying alive for as
        // long as the binding can create instances.
        ApplyStoredState(lists, options);
      });
  m_binding = binding;
  Logging::LogDebug(g_log, "NetProtectionWrapper initialized with path: {}", Platform::ToUtf8(folder));
  // Fills the binding's current list and option objects; if either getter returns null,
  // ApplyStoredState skips that part.
  ApplyStoredState(m_binding->GetAllowBlockList(), m_binding->GetRuntimeOptions());
}

template <typename Item, typename Add, typename Entry>
void NetProtectionWrapper::ApplyStoredList(const std::string& key, const std::vector<Item>& defaultList, Add add,
                                           Entry entryText) {
  // Items are added one at a time. A non-zero result, or a std::exception thrown by add, is logged
  // as a warning and the loop moves on to the next item; entryText only renders the item in that
  // warning.
  for (const auto& item : ReadList(GetAppSettingsStorage(), key, defaultList)) {
    try {
      if (const auto result = add(item); result != 0)
        Logging::LogWarning(g_log, "Failed to add '{}' to NetProtection config '{}'. Error: {}", entryText(item), key,
                            result);
    } catch (const std::exception& e) {
      Logging::LogWarning(g_log, "{}", e.what());
    }
  }
}

void NetProtectionWrapper::ApplyStoredState(NetProtection::AllowBlockListCpp* lists,
                                            NetProtection::RuntimeOptionsCpp* options) {
  // Without a list object no list entries are added, but the time-out is still set when an options
  // object exists.
  if (lists) {
    using Texts = std::vector<std::string>;
    const auto text = [](const std::string& value) { return value; };
    ApplyStoredList("AllowedDomains", Texts{},
                    [&](const std::string& v) { return lists->AllowList_Domain_AddEntry(v.c_str()); }, text);
    ApplyStoredList(
        "AllowedAppNames", std::vector<AppName>{},
        [&](const AppName& v) { return lists->AllowList_AppName_AddEntry(v.name.c_str(), v.signatureSubject.c_str()); },
        [](const AppName& v) { return v.name; });
    ApplyStoredList("AllowedAppFullPaths", Texts{},
                    [&](const std::string& v) { return lists->AllowList_AppFullPath_AddEntry(v.c_str()); }, text);
    // Only the denied web categories have a non-empty fallback list; every other key falls back to
    // an empty list.
    ApplyStoredList(
        "DeniedWebCategories", DefaultDeniedWebCategories,
        [&](std::uint32_t v) { return lists->BlockList_WebContent_AddCategory(v); },
        [](std::uint32_t v) { return std::to_string(v); });
    ApplyStoredList("DeniedDomains", Texts{},
                    [&](const std::string& v) { return lists->BlockList_Domain_AddEntry(v.c_str()); }, text);
    ApplyStoredList("AllowedUrls", Texts{},
                    [&](const std::string& v) { return lists->AllowList_Url_AddEntry(v.c_str()); }, text);
    ApplyStoredList(
        "WebContentCategoryOverrides", std::vector<DomainContentCategoryOverride>{},
        [&](const DomainContentCategoryOverride& v) {
          return lists->WebContentCategoryOverride_Domain_Add(v.domain.c_str(),
                                                              NetProtection::ConvertCategoryMappings(v.mappings));
        },
        [](const DomainContentCategoryOverride& v) { return v.domain; });
  }
  // The time-out is read from app settings again each time an instance is filled, and is 1000 ms
  // when the setting is unset.
  if (options)
    options->SetCallbackTimeoutMilliseconds(
        GetAppSettingsStorage().Get("NetworkProtection.CallbackTimeout", std::uint32_t{1000}));
}

void NetProtectionWrapper::Start() {
  if (!m_binding) throw std::runtime_error("NetProtection interface IsActive caused error 1062");
  bool running = false;
  if (const auto result = m_binding->IsRunning(&running); result != 0)
    throw std::runtime_error("NetProtection interface IsActive caused error " + std::to_string(result));
  // The module is initialized only when it is not running yet, so a Start on a running module just
  // announces status 1 again.
  if (!running) {
    if (const auto result = m_binding->Initialize(); result != 0) {
      const std::string text = "Can't Start NetProtection. Error " + std::to_string(result);
      Logging::LogError(g_log, text);
      throw std::runtime_error(text);
    }
  }
  NotifyStatusChanged(1);
}

void NetProtectionWrapper::SetActive(bool active) {
  if (!m_binding) return;
  // The handler hears 1 or 0 only after the module has accepted the switch; a failed switch throws
  // before anything is sent.
  if (const auto result = m_binding->SetActive(active); result != 0)
    throw std::runtime_error("NetProtection interface SetActive caused error " + std::to_string(result));
  NotifyStatusChanged(active ? 1 : 0);
}

bool NetProtectionWrapper::IsActive() {
  if (!m_binding) return false;
  bool running = false;
  // A failed query throws instead of answering false, so false always means a binding that reports
  // it is not running.
  if (const auto result = m_binding->IsRunning(&running); result != 0)
    throw std::runtime_error("NetProtection interface IsActive caused error " + std::to_string(result));
  return running;
}

void NetProtectionWrapper::Stop() {
  if (!m_binding) return;
  // As with SetActive, status 0 is sent only after a successful Uninitialize.
  if (const auto result = m_binding->Uninitialize(); result != 0)
    throw std::runtime_error("NetProtection interface Stop caused error " + std::to_string(result));
  NotifyStatusChanged(0);
}

void NetProtectionWrapper::Reinitialize() {
  if (m_binding) m_binding->Reinitialize();
}

void NetProtectionWrapper::SaveCache() {
  if (m_binding) m_binding->SaveCache();
}

void NetProtectionWrapper::SetProcessInfo(std::uint32_t processId, const std::string& imagePath, std::uint32_t kind) {
  if (m_binding) m_binding->SetProcessInfo(processId, imagePath.c_str(), kind);
}

void NetProtectionWrapper::SetHttpRequestAction(std::uint64_t connectionId, std::uint64_t requestId,
                                                std::uint32_t action) {
  if (!m_binding) return;
  // A non-zero result becomes a Win32-category system_error whose code is that result.
  if (const auto result = m_binding->SetHttpRequestAction(connectionId, requestId, action); result != 0)
    throw std::system_error(static_cast<int>(result), Platform::Win32Category(), "SetHttpResponseAction failed");
}

void NetProtectionWrapper::RegisterStatusChangedHandler(StatusChangedHandler handler) {
  // Only one handler can be registered at a time; a second registration throws until
  // UnregisterStatusChangedHandler empties the slot.
  if (m_statusHandler) throw std::logic_error("NetProtectionWrapper can only register one StatusChangedHandler!");
  m_statusHandler = std::move(handler);
}

void NetProtectionWrapper::UnregisterStatusChangedHandler() { m_statusHandler.reset(); }

void NetProtectionWrapper::NotifyStatusChanged(ProtectionStatus status) {
  // The handler runs on the calling thread, and the wrapper holds no lock of its own while it
  // runs.
  if (m_statusHandler) (*m_statusHandler)(status);
}

NetProtection::AllowBlockListCpp* NetProtectionWrapper::GetAllowBlockList() {
  // Null before Initialize; the SetBlockingPagePath members throw when they are given this null.
  return m_binding ? m_binding->GetAllowBlockList() : nullptr;
}

NetProtection::RuntimeOptionsCpp* NetProtectionWrapper::GetRuntimeOptions() {
  return m_binding ? m_binding->GetRuntimeOptions() : nullptr;
}

std::optional<NetProtection::NetProtectionCpp::Lease> NetProtectionWrapper::Borrow() {
  if (!m_binding) return std::nullopt;
  return m_binding->Borrow();
}

void SetBlockingPagePath::Blacklisted(NetProtection::RuntimeOptionsCpp* options, const std::string& path) {
  // Each member sets its one page through SetPage, which selects the field by a pointer to member.
  SetPage(options, path, &NetProtection::BlockingPagePaths::onBlacklisted);
}

void SetBlockingPagePath::CategoryDetection(NetProtection::RuntimeOptionsCpp* options, const std::string& path) {
  SetPage(options, path, &NetProtection::BlockingPagePaths::onCategoryDetection);
}

void SetBlockingPagePath::FileDetection(NetProtection::RuntimeOptionsCpp* options, const std::string& path) {
  SetPage(options, path, &NetProtection::BlockingPagePaths::onFileDetection);
}

void SetBlockingPagePath::Request(NetProtection::RuntimeOptionsCpp* options, const std::string& path) {
  SetPage(options, path, &NetProtection::BlockingPagePaths::onRequest);
}

}  // namespace Velqa::Tarvex
