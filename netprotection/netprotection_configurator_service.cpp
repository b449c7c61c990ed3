/*
 * Answers the requests of the "netprotectionconfigurator" service through a static table that
 * pairs each request name with an optional security check and a handler. List requests read lists
 * from the settings store. List changes run the list store's add and remove operations inside
 * WithModuleLists, so they only happen while the wrapper lends a list object. Option setters go
 * through SetOption, which pushes the value into the borrowed runtime options, stores it only
 * after the module returned 0, and lets the caller publish "ConfigurationChanged" through the sink
 * given to SetEventCallback. Getters read only the store, falling back to fixed defaults.
 */
#include "netprotection/netprotection_configurator_service.h"

#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "caching/exclusion_requests.h"
#include "common/di_objects.h"
#include "common/logging.h"
#include "netprotection/netprotection_service.h"
#include "netprotection/netprotection_wrapper.h"
#include "platform/core/last_error.h"
#include "platform/core/win_errors.h"
#include "service/request_check.h"

namespace Velqa::Tarvex {

namespace {

// Receives the error line of every failed module call in CheckNetProtectionResult.
const Logging::Logger g_log("NetProtection", "Configurator");
// Returned by GetName and also used as the sender of every "ConfigurationChanged" event.
const std::string kName = "netprotectionconfigurator";
// Operation name passed to every request check, whichever request it guards.
const std::string kOperation = "configuration.change";

// Store keys shared by GetArchiveSettings and SetArchiveSettings, so the getter and the setter's
// comparisons read the same entries.
constexpr const char* kIsArchiveScanEnabled = "NetworkProtection.IsArchiveScanEnabled";
constexpr const char* kMaxFileSize = "NetworkProtection.MaxFileSize";
constexpr const char* kArchiveMaxRatio = "NetworkProtection.ArchiveMaxRatio";
constexpr const char* kArchiveMaxRecursion = "NetworkProtection.ArchiveMaxRecursion";
// The same defaults serve the getter and the setter's comparisons. With nothing stored, a request
// equal to a default (for example a ratio of 200) counts as unchanged and is neither sent nor
// stored.
constexpr bool kDefaultScanArchives = false;
constexpr std::uint64_t kDefaultMaxFileSize = 7340032;
constexpr std::uint32_t kDefaultArchiveMaxRatio = 200;
constexpr std::uint32_t kDefaultArchiveMaxRecursion = 10;

using Texts = std::vector<std::string>;
using Categories = std::vector<std::uint32_t>;
using AppNames = std::vector<AppName>;
using Overrides = std::vector<DomainContentCategoryOverride>;

// Empty when the registered INetProtectionWrapper object is not a NetProtectionWrapper; the
// service then runs without a module and every Borrow gives nullopt.
std::shared_ptr<NetProtectionWrapper> RegisteredWrapper() {
  return std::dynamic_pointer_cast<NetProtectionWrapper>(DiObjects::Get<INetProtectionWrapper>());
}

// A list's elements under "result"; an empty list leaves the whole result null.
template <typename Item, typename Write>
Json::Value ListResult(const std::vector<Item>& list, Write write) {
  // operator[] turns the null value into an object and append turns the member into an array on
  // first use. So two items give {"result": [a, b]}.
  Json::Value result;
  for (const auto& item : list) result["result"].append(write(item));
  return result;
}

// A missing "mappings" member iterates nothing and leaves the mappings empty; a missing "source"
// or "target" reads as 0.
DomainContentCategoryOverride ReadOverrideRequest(const Json::Value& p) {
  DomainContentCategoryOverride item;
  // The mappings first, in request order, then the domain.
  for (const auto& mapping : p["mappings"]) {
    const Json::Value& pair = mapping;
    item.mappings.push_back({pair["source"].asUInt(), pair["target"].asUInt()});
  }
  item.domain = p["domain"].asString();
  return item;
}

// Only the name takes part, so a remove request matches the stored entry whatever its other
// members hold.
bool SameName(const AppName& stored, const AppName& requested) { return stored.name == requested.name; }
// Only the domain takes part, which is why the remove request below can carry empty mappings.
bool SameDomain(const DomainContentCategoryOverride& stored, const DomainContentCategoryOverride& requested) {
  return stored.domain == requested.domain;
}

}  // namespace

// The brace order must follow the member order of ArchiveSettings, where recursion comes before
// ratio; swapping these two would silently exchange the values.
ArchiveSettings ReadArchiveSettings(const Json::Value& value) {
  const Json::Value& v = value;
  return {v["scanArchives"].asBool(),         v["archiveMaxSize"].asUInt64(), v["archiveTotalMaxSize"].asUInt64(),
          v["archiveMaxRecursion"].asUInt(), v["archiveMaxRatio"].asUInt(),  v["archiveMaxCount"].asUInt64()};
}

// Writes all six members, including the two that are never stored. The explicit UInt64 and UInt
// wrappers select Json::Value's unsigned constructors, so large sizes keep their full range.
Json::Value WriteArchiveSettings(const ArchiveSettings& settings) {
  Json::Value value(Json::objectValue);
  value["scanArchives"] = settings.scanArchives;
  value["archiveMaxSize"] = Json::UInt64(settings.archiveMaxSize);
  value["archiveTotalMaxSize"] = Json::UInt64(settings.archiveTotalMaxSize);
  value["archiveMaxRecursion"] = Json::UInt(settings.archiveMaxRecursion);
  value["archiveMaxRatio"] = Json::UInt(settings.archiveMaxRatio);
  value["archiveMaxCount"] = Json::UInt64(settings.archiveMaxCount);
  return value;
}

// A result of 0 returns at once. Otherwise, for example, 5 with "SetSslInterception failed" logs
// "SetSslInterception failed Error: 5" and throws code 5, so the caller's store write never runs.
void CheckNetProtectionResult(std::uint32_t result, const std::string& text) {
  if (result == 0) return;
  const std::string line = fmt::format("{} Error: {}", text, result);
  Logging::LogError(g_log, line);
  throw std::system_error(static_cast<int>(result), Platform::Win32Category(), line);
}

// One row of the dispatch table. run is a plain function pointer, which is why every handler is a
// captureless lambda.
struct NetProtectionConfiguratorService::Method {
  std::string_view name;
  RequestCheck check;  // null: none
  Json::Value (*run)(NetProtectionConfiguratorService& service, const Json::Value& parameters);
};

// Uses the wrapper from RegisteredWrapper and the application settings storage.
NetProtectionConfiguratorService::NetProtectionConfiguratorService()
    : NetProtectionConfiguratorService(RegisteredWrapper(), GetAppSettingsStorage()) {}

// The base class is initialised before m_wrapper whatever the order written, so it receives a copy
// of wrapper before the move empties it.
NetProtectionConfiguratorService::NetProtectionConfiguratorService(std::shared_ptr<NetProtectionWrapper> wrapper,
                                                                   JsonStorage& store)
    : NetProtectionListStore(wrapper, store), m_wrapper(std::move(wrapper)) {}

const std::string& NetProtectionConfiguratorService::GetName() const { return kName; }

void NetProtectionConfiguratorService::SetEventCallback(Messaging::EventSink sink) { m_sink = std::move(sink); }

void NetProtectionConfiguratorService::PublishConfigurationChanged() {
  // Without a sink this throws bad_function_call after the change was made.
  m_sink(kName, "ConfigurationChanged", Json::Value());
}

// nullopt when there is no wrapper; otherwise whatever the wrapper's Borrow returns, which the
// callers still test for emptiness.
std::optional<NetProtection::NetProtectionCpp::Lease> NetProtectionConfiguratorService::Borrow() {
  if (!m_wrapper) return std::nullopt;
  return m_wrapper->Borrow();
}

// Searches the table linearly and the first entry with the exact name wins. All _Get and Get
// entries carry no check; the other entries run theirs against the caller's pid and the replay
// flag.
Json::Value NetProtectionConfiguratorService::HandleMessage(const std::string& method, const Json::Value& parameters,
                                                            std::uint32_t clientPid, bool replayed) {
  for (const auto& entry : Methods()) {
    if (method != entry.name) continue;
    // Before any parameter is read.
    if (entry.check) RunRequestCheck(securityChecker, entry.check, clientPid, kOperation, replayed);
    return entry.run(*this, parameters);
  }
  // For example, "Foo" throws ERROR_PROC_NOT_FOUND with the message "Method not found (Foo).".
  throw std::system_error(ERROR_PROC_NOT_FOUND, Platform::Win32Category(), fmt::format("Method not found ({}).", method));
}

// The function-local static is built once, on the first request; later calls return the same
// table.
const std::vector<NetProtectionConfiguratorService::Method>& NetProtectionConfiguratorService::Methods() {
  using S = NetProtectionConfiguratorService;
  using L = NetProtection::AllowBlockListCpp;
  // Member pointers into the security checker. kAdmin guards only SetCallbackTimeoutMilliseconds
  // and SetNotifyRecommendedRequestsOnly; every other change uses kSecure.
  constexpr RequestCheck kSecure = &Messaging::IRequestSecurityChecker::CheckSecureAction;
  constexpr RequestCheck kAdmin = &Messaging::IRequestSecurityChecker::CheckAdminAction;

// Expands to three entries. For example, (AllowedUrls, "url", ...) gives "AllowedUrls_Get" with no
// check, and "AllowedUrls_Add" and "AllowedUrls_Remove" under kSecure, both reading p["url"].
// _Remove passes the same two module operations in the opposite order.
#define TVX_TEXT_LIST(list, member, add, remove)                                                                  \
  {#list "_Get", nullptr,                                                                                          \
   [](S& s, const Json::Value&) {                                                                                  \
     return ListResult(ReadList(s.Store(), #list, Texts{}), [](const std::string& i) { return Json::Value(i); }); \
   }},                                                                                                             \
      {#list "_Add", kSecure,                                                                                      \
       [](S& s, const Json::Value& p) {                                                                            \
         const std::string item = p[member].asString();                                                            \
         s.WithModuleLists([&] { s.ListAdd<std::string>(#list, Texts{}, s.Bind(&L::add), s.Bind(&L::remove), item); }); \
         return Json::Value();                                                                                     \
       }},                                                                                                         \
      {#list "_Remove", kSecure, [](S& s, const Json::Value& p) {                                                 \
         const std::string item = p[member].asString();                                                            \
         s.WithModuleLists(                                                                                        \
             [&] { s.ListRemove<std::string>(#list, Texts{}, s.Bind(&L::remove), s.Bind(&L::add), item); });       \
         return Json::Value();                                                                                     \
       }}
// Calls the member with the request's own name and wraps its value with Result, unlike the list
// getters, which use ListResult.
#define TVX_GETTER(name) \
  {#name, nullptr, [](S& s, const Json::Value&) { return Result(Json::Value(s.name())); }}
// Reads "value" as a bool, so a missing value sets false; the reply is a null value.
#define TVX_SETTER(name, check) \
  {#name, check, [](S& s, const Json::Value& p) { s.name(p["value"].asBool()); return Json::Value(); }}
// A missing "value" sets an empty string.
#define TVX_TEXT_SETTER(name, check) \
  {#name, check, [](S& s, const Json::Value& p) { s.name(p["value"].asString()); return Json::Value(); }}

  static const std::vector<Method> methods = {
      TVX_TEXT_LIST(AllowedDomains, "domain", AllowList_Domain_AddEntry, AllowList_Domain_RemoveEntry),
      TVX_TEXT_LIST(DeniedDomains, "domain", BlockList_Domain_AddEntry, BlockList_Domain_RemoveEntry),
      TVX_TEXT_LIST(AllowedUrls, "url", AllowList_Url_AddEntry, AllowList_Url_RemoveEntry),
      {"DeniedWebCategories_Get", nullptr,
       [](S& s, const Json::Value&) {
         // Unlike the other lists, the fallback is DefaultDeniedWebCategories, so with nothing
         // stored the reply holds that default list rather than null.
         return ListResult(ReadList(s.Store(), "DeniedWebCategories", DefaultDeniedWebCategories),
                           [](std::uint32_t i) { return Json::Value(Json::UInt(i)); });
       }},
      {"DeniedWebCategories_Add", kSecure,
       [](S& s, const Json::Value& p) {
         // asUInt throws on a negative or non-numeric category before the module or store is
         // touched.
         const std::uint32_t item = p["category"].asUInt();
         s.WithModuleLists([&] {
           // Passes the same default list as the _Get entry, so reading and changing agree on the
           // list used when nothing is stored.
           s.ListAdd<std::uint32_t>("DeniedWebCategories", DefaultDeniedWebCategories,
                                    s.Bind(&L::BlockList_WebContent_AddCategory),
                                    s.Bind(&L::BlockList_WebContent_RemoveCategory), item);
         });
         return Json::Value();
       }},
      {"DeniedWebCategories_Remove", kSecure,
       [](S& s, const Json::Value& p) {
         const std::uint32_t item = p["category"].asUInt();
         s.WithModuleLists([&] {
           s.ListRemove<std::uint32_t>("DeniedWebCategories", DefaultDeniedWebCategories,
                                       s.Bind(&L::BlockList_WebContent_RemoveCategory),
                                       s.Bind(&L::BlockList_WebContent_AddCategory), item);
         });
         return Json::Value();
       }},
      {"WebContentCategoryOverrides_Get", nullptr,
       [](S& s, const Json::Value&) {
         // Each stored override is written through WriteDomainContentCategoryOverride.
         return ListResult(ReadList(s.Store(), "WebContentCategoryOverrides", Overrides{}),
                           &WriteDomainContentCategoryOverride);
       }},
      {"WebContentCategoryOverrides_Add", kSecure,
       [](S& s, const Json::Value& p) {
         // The whole override, mappings included, comes from the request.
         const auto item = ReadOverrideRequest(p);
         s.WithModuleLists([&] {
           s.ListAdd<DomainContentCategoryOverride>("WebContentCategoryOverrides", Overrides{}, s.AddOverride(),
                                                    s.RemoveOverride(), item);
         });
         return Json::Value();
       }},
      {"WebContentCategoryOverrides_Remove", kSecure,
       [](S& s, const Json::Value& p) {
         // Only the domain is read; SameDomain ignores the empty mappings.
         const DomainContentCategoryOverride item{p["domain"].asString(), {}};
         s.WithModuleLists([&] {
           s.ListRemove<DomainContentCategoryOverride>("WebContentCategoryOverrides", Overrides{}, s.RemoveOverride(),
                                                       s.AddOverride(), &SameDomain, item);
         });
         return Json::Value();
       }},
      TVX_TEXT_LIST(AllowedAppFullPaths, "path", AllowList_AppFullPath_AddEntry, AllowList_AppFullPath_RemoveEntry),
      {"AllowedAppNames_Get", nullptr,
       [](S& s, const Json::Value&) { return ListResult(ReadList(s.Store(), "AllowedAppNames", AppNames{}), &WriteAppName); }},
      {"AllowedAppNames_Add", kSecure,
       [](S& s, const Json::Value& p) {
         // The whole application entry is read from "appName" for both add and remove.
         const AppName item = ReadAppName(p["appName"]);
         s.WithModuleLists(
             [&] { s.ListAdd<AppName>("AllowedAppNames", AppNames{}, s.AddAppName(), s.RemoveAppName(), item); });
         return Json::Value();
       }},
      {"AllowedAppNames_Remove", kSecure,
       [](S& s, const Json::Value& p) {
         const AppName item = ReadAppName(p["appName"]);
         s.WithModuleLists([&] {
           // Matched by name through SameName, so the stored entry's other members need not equal
           // the request's.
           s.ListRemove<AppName>("AllowedAppNames", AppNames{}, s.RemoveAppName(), s.AddAppName(), &SameName, item);
         });
         return Json::Value();
       }},
      TVX_TEXT_SETTER(SetBlockingPageOnBlacklisted, kSecure),
      TVX_TEXT_SETTER(SetBlockingPageOnFileDetection, kSecure),
      TVX_TEXT_SETTER(SetBlockingPageOnKucCategoryDetection, kSecure),
      TVX_TEXT_SETTER(SetBlockingPageOnRequest, kSecure),
      // Checked like every other change: the uninstall deletes every root
      // certificate whose subject contains this text.
      TVX_TEXT_SETTER(SetRootCertificateSubject, kSecure),
      TVX_GETTER(GetSslInterception),
      TVX_SETTER(SetSslInterception, kSecure),
      TVX_GETTER(GetSslInterceptRecommendedAppsOnly),
      TVX_SETTER(SetSslInterceptRecommendedAppsOnly, kSecure),
      TVX_GETTER(GetCallbackTimeoutMilliseconds),
      {"SetCallbackTimeoutMilliseconds", kAdmin,
       [](S& s, const Json::Value& p) {
         // Read as a signed int and passed on as std::int32_t; the setter converts it to unsigned
         // for the module.
         s.SetCallbackTimeoutMilliseconds(p["value"].asInt());
         return Json::Value();
       }},
      TVX_GETTER(GetNotifyRecommendedRequestsOnly),
      TVX_SETTER(SetNotifyRecommendedRequestsOnly, kAdmin),
      TVX_GETTER(GetSslInterceptAllDomains),
      TVX_SETTER(SetSslInterceptAllDomains, kSecure),
      TVX_GETTER(GetLocalNetworkScan),
      TVX_SETTER(SetLocalNetworkScan, kSecure),
      TVX_GETTER(GetIsUrlCloudScanEnabled),
      TVX_SETTER(SetIsUrlCloudScanEnabled, kSecure),
      {"GetArchiveSettings", nullptr,
       [](S& s, const Json::Value&) { return Result(WriteArchiveSettings(s.GetArchiveSettings())); }},
      {"SetArchiveSettings", kSecure,
       [](S& s, const Json::Value& p) {
         // ArchiveSettings are read from the object under "value"; missing members read as false
         // or 0.
         s.SetArchiveSettings(ReadArchiveSettings(p["value"]));
         return Json::Value();
       }},
  };
#undef TVX_TEXT_LIST
#undef TVX_GETTER
#undef TVX_SETTER
#undef TVX_TEXT_SETTER
  return methods;
}

// Each getter reads only the store. When no module was available, SetOption returns before
// storing, so the getter keeps returning the earlier value or the default.
bool NetProtectionConfiguratorService::GetSslInterception() { return Store().Get("SslInterception", true); }
bool NetProtectionConfiguratorService::GetSslInterceptRecommendedAppsOnly() {
  return Store().Get("SslInterceptRecommendedAppsOnly", true);
}
bool NetProtectionConfiguratorService::GetSslInterceptAllDomains() { return Store().Get("SslInterceptAllDomains", false); }
std::int32_t NetProtectionConfiguratorService::GetCallbackTimeoutMilliseconds() {
  // The store key differs from the method name; the default is 1000.
  return Store().Get("NetworkProtection.CallbackTimeout", std::int32_t{1000});
}
bool NetProtectionConfiguratorService::GetNotifyRecommendedRequestsOnly() {
  return Store().Get("NetworkProtection.NotifyRecommendedRequestsOnly", true);
}
bool NetProtectionConfiguratorService::GetLocalNetworkScan() {
  return Store().Get("NetworkProtection.IsLocalNetworkScanEnabled", false);
}
bool NetProtectionConfiguratorService::GetIsUrlCloudScanEnabled() {
  return Store().Get("NetworkProtection.IsUrlCloudScanEnabled", true);
}

// Only four members come from the store; archiveTotalMaxSize and archiveMaxCount keep their
// initial 0.
ArchiveSettings NetProtectionConfiguratorService::GetArchiveSettings() {
  ArchiveSettings settings;
  settings.scanArchives = Store().Get(kIsArchiveScanEnabled, kDefaultScanArchives);
  settings.archiveMaxSize = Store().Get(kMaxFileSize, kDefaultMaxFileSize);
  settings.archiveMaxRatio = Store().Get(kArchiveMaxRatio, kDefaultArchiveMaxRatio);
  settings.archiveMaxRecursion = Store().Get(kArchiveMaxRecursion, kDefaultArchiveMaxRecursion);
  return settings;
}

// The module first, the store second; false when there is no option object.
template <typename Value, typename ModuleValue>
bool NetProtectionConfiguratorService::SetOption(const char* key, Value stored,
                                                 NetProtection::Result (NetProtection::RuntimeOptionsCpp::*operation)(ModuleValue),
                                                 ModuleValue value, const char* failure) {
  {
    // The lease lives only in this block, so it is released before the store write and before the
    // caller publishes.
    auto lease = Borrow();
    // Returning false skips the store write, and every caller then skips the event too.
    if (!lease || !lease->Options()) return false;
    // Applies the given RuntimeOptionsCpp member. A non-zero result throws out of here before the
    // store is written.
    CheckNetProtectionResult((lease->Options()->*operation)(value), failure);
  }
  // stored and value may differ: the notify option stores the negation of what the module gets,
  // and the timeout is stored signed.
  Store().Set(key, stored);
  return true;
}

// The event is published only when SetOption returned true; a module error throws out of here
// instead.
void NetProtectionConfiguratorService::SetSslInterception(bool value) {
  if (SetOption("SslInterception", value, &NetProtection::RuntimeOptionsCpp::SetSslInterception, value,
                "SetSslInterception failed"))
    PublishConfigurationChanged();
}

void NetProtectionConfiguratorService::SetSslInterceptRecommendedAppsOnly(bool value) {
  if (SetOption("SslInterceptRecommendedAppsOnly", value,
                &NetProtection::RuntimeOptionsCpp::SetSslInterceptRecommendedAppsOnly, value,
                "SetSslInterceptRecommendedAppsOnly failed"))
    PublishConfigurationChanged();
}

void NetProtectionConfiguratorService::SetSslInterceptAllDomains(bool value) {
  if (SetOption("SslInterceptAllDomains", value, &NetProtection::RuntimeOptionsCpp::SetSslInterceptAllDomains, value,
                "SetSslInterceptAllDomains failed"))
    PublishConfigurationChanged();
}

void NetProtectionConfiguratorService::SetCallbackTimeoutMilliseconds(std::int32_t value) {
  // The module receives the unsigned conversion of the signed value that is stored.
  if (!SetOption("NetworkProtection.CallbackTimeout", value,
                 &NetProtection::RuntimeOptionsCpp::SetCallbackTimeoutMilliseconds, static_cast<std::uint32_t>(value),
                 "SetCallbackTimeoutMilliseconds failed"))
    return;
  // Only after both the module and the store took the value is the running service's timeout
  // updated, if FindNetProtectionService finds one.
  if (const auto service = FindNetProtectionService()) service->SetCallbackTimeout(static_cast<std::uint32_t>(value));
  PublishConfigurationChanged();
}

void NetProtectionConfiguratorService::SetNotifyRecommendedRequestsOnly(bool value) {
  // The module is asked the other way round: whether it reports every request.
  if (SetOption("NetworkProtection.NotifyRecommendedRequestsOnly", value,
                &NetProtection::RuntimeOptionsCpp::SetWebRequestCallbackForAll, !value,
                "SetNotifyRecommendedRequestsOnly failed"))
    PublishConfigurationChanged();
}

void NetProtectionConfiguratorService::SetLocalNetworkScan(bool value) {
  if (SetOption("NetworkProtection.IsLocalNetworkScanEnabled", value,
                &NetProtection::RuntimeOptionsCpp::SetIsLocalNetworkScanEnabled, value,
                "SetIsLocalNetworkScanEnabled failed"))
    PublishConfigurationChanged();
}

void NetProtectionConfiguratorService::SetIsUrlCloudScanEnabled(bool value) {
  if (SetOption("NetworkProtection.IsUrlCloudScanEnabled", value,
                &NetProtection::RuntimeOptionsCpp::SetIsUrlCloudScanEnabled, value, "SetIsUrlCloudScanEnabled failed"))
    PublishConfigurationChanged();
}

void NetProtectionConfiguratorService::SetArchiveSettings(const ArchiveSettings& settings) {
  using O = NetProtection::RuntimeOptionsCpp;
  // One field at a time, one event per changed field; a failure keeps the fields before it.
  if (Store().Get(kIsArchiveScanEnabled, kDefaultScanArchives) != settings.scanArchives) {
    // Each field is compared with its stored value, or its default when nothing is stored. So
    // resending the current settings changes and publishes nothing.
    if (!SetOption(kIsArchiveScanEnabled, settings.scanArchives, &O::SetIsArchiveScanEnabled, settings.scanArchives,
                   "SetIsArchiveScanEnabled failed"))
      return;
    PublishConfigurationChanged();
  }
  // Compared as a 64-bit value and sent through the module's 64-bit size setter.
  if (Store().Get(kMaxFileSize, kDefaultMaxFileSize) != settings.archiveMaxSize) {
    if (!SetOption(kMaxFileSize, settings.archiveMaxSize, &O::SetMaxScanFileSize, settings.archiveMaxSize,
                   "SetMaxScanFileSize failed"))
      return;
    PublishConfigurationChanged();
  }
  // Stored unsigned: a value of 2^31 or more reads back as itself.
  if (Store().Get(kArchiveMaxRatio, kDefaultArchiveMaxRatio) != settings.archiveMaxRatio) {
    // Ratio and recursion both go through the module's 32-bit number setters.
    if (!SetOption(kArchiveMaxRatio, settings.archiveMaxRatio, &O::SetArchiveMaxRatio, settings.archiveMaxRatio,
                   "SetArchiveMaxRatio failed"))
      return;
    PublishConfigurationChanged();
  }
  if (Store().Get(kArchiveMaxRecursion, kDefaultArchiveMaxRecursion) != settings.archiveMaxRecursion) {
    // A missing module returns here without an event, leaving any earlier fields already changed.
    if (!SetOption(kArchiveMaxRecursion, settings.archiveMaxRecursion, &O::SetArchiveMaxRecursion,
                   settings.archiveMaxRecursion, "SetArchiveMaxRecursion failed"))
      return;
    PublishConfigurationChanged();
  }
}

// Unlike SetOption, the store write and the event follow whatever happens in the module; set
// receives null options when there is no lease or no option object.
void NetProtectionConfiguratorService::SetBlockingPage(const char* key, const std::string& path,
                                                       void (*set)(NetProtection::RuntimeOptionsCpp*, const std::string&)) {
  {
    auto lease = Borrow();
    set(lease ? lease->Options() : nullptr, path);
  }
  // Runs after the lease block has ended, so the lease is already released.
  Store().Set(key, path);
  PublishConfigurationChanged();
}

void NetProtectionConfiguratorService::SetBlockingPageOnBlacklisted(const std::string& path) {
  // Each blocking-page setter pairs its own store key with its own SetBlockingPagePath function.
  SetBlockingPage("BlockingPageOnBlacklisted", path, &SetBlockingPagePath::Blacklisted);
}
void NetProtectionConfiguratorService::SetBlockingPageOnFileDetection(const std::string& path) {
  SetBlockingPage("BlockingPageOnFileDetection", path, &SetBlockingPagePath::FileDetection);
}
void NetProtectionConfiguratorService::SetBlockingPageOnKucCategoryDetection(const std::string& path) {
  SetBlockingPage("BlockingPageOnKucCategoryDetection", path, &SetBlockingPagePath::CategoryDetection);
}
void NetProtectionConfiguratorService::SetBlockingPageOnRequest(const std::string& path) {
  SetBlockingPage("BlockingPageOnRequest", path, &SetBlockingPagePath::Request);
}

void NetProtectionConfiguratorService::SetRootCertificateSubject(const std::string& subject) {
  // Takes effect when the wrapper next builds the module's configuration.
  Store().Set("RootCertificateSubject", subject);
  // No module call is made, yet the event is still published.
  PublishConfigurationChanged();
}

}  // namespace Velqa::Tarvex
