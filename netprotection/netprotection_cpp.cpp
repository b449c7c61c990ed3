/*
 * Drives the web filter library, which it loads at run time. NetProtectionCpp loads the library,
 * creates an instance from a startup record that points the library's callbacks at EntryPoints,
 * and wraps the instance's list and option objects in AllowBlockListCpp and RuntimeOptionsCpp.
 * Those two resolve their exports once into slot tables, and a missing export answers kMissing.
 * m_lock guards the module, instance and object pointers and is taken again by nested calls (the
 * constructor, then CreateInstance, LoadModule and UnloadModule), so it must be recursive.
 * Initialize recreates an instance after Uninitialize and hands the new objects to m_onRecreated.
 */
#include "netprotection/netprotection_cpp.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/data_folders.h"
#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "platform/files/module.h"

namespace NetProtection {

namespace Cb = CallbackDefinition;

namespace {

// Returned when an export or the module is absent.
constexpr Result kMissing = 127;
// Returned by CallInstance, SetProcessInfo and SetHttpRequestAction when there is no instance or
// module.
constexpr Result kNoInstance = 1062;
// Returned after an exception was caught and logged.
constexpr Result kCaught = 1359;
// Returned by the override add when its mappings are empty, without calling the library.
constexpr Result kEmptyMappings = 87;

}  // namespace

// The module's callbacks: the function object of the configuration at the time
// of the call. An exception never reaches the module: it is logged and the
// callback answers its default.
struct EntryPoints {
  // noexcept, so no exception can cross into the library. An empty function object answers the
  // fallback without logging.
  template <typename Answer, typename Member, typename Info>
  static Answer Call(void* context, Member member, const Info* info, Answer fallback) noexcept {
    auto* self = static_cast<NetProtectionCpp*>(context);
    try {
      // m_configuration is never null here, since the constructor throws before any instance
      // exists without one.
      const auto& function = (*self->m_configuration).*member;
      if (!function) return fallback;
      return function(info);
    } catch (const std::exception& e) {
      self->Log(Logging::LogSeverity::Error, e.what());
    } catch (...) {
      self->Log(Logging::LogSeverity::Error, "Unknown exception in a NetProtection callback");
    }
    return fallback;
  }

  // Each entry matches a library callback signature; context is the this stored in record.context.
  static Cb::ActionOnDetection FileDetection(void* context, const Cb::DetectionInfoOnFileDetection* info) {
    return Call(context, &StartupConfigurationCpp::onFileDetection, info, Cb::ActionOnDetection{0});
  }
  static Cb::ActionOnDetection Blacklisted(void* context, const Cb::DetectionInfoOnBlacklisted* info) {
    return Call(context, &StartupConfigurationCpp::onBlacklisted, info, Cb::ActionOnDetection{0});
  }
  static Cb::ActionOnDetection WebContentCategory(void* context,
                                                  const Cb::DetectionInfoOnWebContentCategoryMatch* info) {
    return Call(context, &StartupConfigurationCpp::onWebContentCategory, info, Cb::ActionOnDetection{0});
  }
  static Cb::ActionOnDetection InvalidCertificate(void* context, const Cb::DetectionInfoInvalidCertificate* info) {
    return Call(context, &StartupConfigurationCpp::onInvalidCertificate, info, Cb::ActionOnDetection{0});
  }
  static Cb::ActionOnDetection OldTlsProtocol(void* context, const Cb::DetectionInfoOldTlsProtocol* info) {
    return Call(context, &StartupConfigurationCpp::onOldTlsProtocol, info, Cb::ActionOnDetection{0});
  }
  static void EccNotSupported(void* context, const Cb::EccNotSupportedInfo* info) {
    Call(context, &StartupConfigurationCpp::onEccNotSupported, info, Nothing{});
  }
  static Cb::ActionOnDetection NewTlsHandshake(void* context, const Cb::NewTlsHandshakeInfo* info) {
    return Call(context, &StartupConfigurationCpp::onNewTlsHandshake, info, Cb::ActionOnDetection{0});
  }
  static Cb::ActionOnDetectionAsync HttpRequest(void* context, const Cb::HttpRequestInfo* info) {
    // This fallback differs from the others: its first member is 1 rather than 0.
    return Call(context, &StartupConfigurationCpp::onHttpRequest, info, Cb::ActionOnDetectionAsync{1, {}, 0});
  }

  // The answer of a callback that returns nothing.
  struct Nothing {};
  // For EccNotSupported, overload resolution prefers this non-template over the template on an
  // exact match, so the result of the function object is never used as a value.
  static Nothing Call(void* context, Cb::EccNotSupportedCallback StartupConfigurationCpp::*member,
                      const Cb::EccNotSupportedInfo* info, Nothing) noexcept {
    auto* self = static_cast<NetProtectionCpp*>(context);
    try {
      const auto& function = (*self->m_configuration).*member;
      if (function) function(info);
    } catch (const std::exception& e) {
      self->Log(Logging::LogSeverity::Error, e.what());
    } catch (...) {
      self->Log(Logging::LogSeverity::Error, "Unknown exception in a NetProtection callback");
    }
    return {};
  }
};

// Resolves all 14 list exports once; a missing one stays null. The slot numbers below must follow
// the order of kListExports.
AllowBlockListCpp::AllowBlockListCpp(HMODULE module, Handle list) : m_module(module), m_list(list) {
  for (int slot = 0; slot < 14; ++slot) m_functions[slot] = GetProcAddress(module, kListExports[slot]);
}

// Shared by every entry taking one string. For example, AllowList_Url_AddEntry uses slot 6.
Result AllowBlockListCpp::Text(int slot, const char* text) {
  if (!m_functions[slot]) return kMissing;
  return reinterpret_cast<TextEntryFunction>(m_functions[slot])(m_list, text);
}

Result AllowBlockListCpp::Category(int slot, std::uint32_t category) {
  if (!m_functions[slot]) return kMissing;
  return reinterpret_cast<CategoryFunction>(m_functions[slot])(m_list, category);
}

Result AllowBlockListCpp::AllowList_Domain_AddEntry(const char* domain) { return Text(0, domain); }
Result AllowBlockListCpp::AllowList_Domain_RemoveEntry(const char* domain) { return Text(1, domain); }
// Has its own signature because it also passes the signature subject.
Result AllowBlockListCpp::AllowList_AppName_AddEntry(const char* name, const char* signatureSubject) {
  if (!m_functions[2]) return kMissing;
  return reinterpret_cast<AppNameAddFunction>(m_functions[2])(m_list, name, signatureSubject);
}
Result AllowBlockListCpp::AllowList_AppName_RemoveEntry(const char* name) { return Text(3, name); }
Result AllowBlockListCpp::AllowList_AppFullPath_AddEntry(const char* path) { return Text(4, path); }
Result AllowBlockListCpp::AllowList_AppFullPath_RemoveEntry(const char* path) { return Text(5, path); }
Result AllowBlockListCpp::AllowList_Url_AddEntry(const char* url) { return Text(6, url); }
Result AllowBlockListCpp::AllowList_Url_RemoveEntry(const char* url) { return Text(7, url); }
Result AllowBlockListCpp::BlockList_Domain_AddEntry(const char* domain) { return Text(8, domain); }
Result AllowBlockListCpp::BlockList_Domain_RemoveEntry(const char* domain) { return Text(9, domain); }
Result AllowBlockListCpp::BlockList_WebContent_AddCategory(std::uint32_t category) { return Category(10, category); }
Result AllowBlockListCpp::BlockList_WebContent_RemoveCategory(std::uint32_t category) {
  return Category(11, category);
}
// The export is checked first, then empty mappings; only then are the mappings passed as pointer
// and count.
Result AllowBlockListCpp::WebContentCategoryOverride_Domain_Add(const char* domain,
                                                                const std::vector<CategoryMappingEntry>& mappings) {
  if (!m_functions[12]) return kMissing;
  if (mappings.empty()) return kEmptyMappings;
  return reinterpret_cast<OverrideAddFunction>(m_functions[12])(m_list, domain, mappings.data(), mappings.size());
}
Result AllowBlockListCpp::WebContentCategoryOverride_Domain_Remove(const char* domain) { return Text(13, domain); }

// Resolves the 12 option exports once; the slot numbers below must follow kOptionExports.
RuntimeOptionsCpp::RuntimeOptionsCpp(HMODULE module, Handle options) : m_module(module), m_options(options) {
  for (int slot = 0; slot < 12; ++slot) m_functions[slot] = GetProcAddress(module, kOptionExports[slot]);
}

Result RuntimeOptionsCpp::Bool(int slot, bool value) {
  if (!m_functions[slot]) return kMissing;
  return reinterpret_cast<BoolOptionFunction>(m_functions[slot])(m_options, value);
}

Result RuntimeOptionsCpp::Number(int slot, std::uint32_t value) {
  if (!m_functions[slot]) return kMissing;
  return reinterpret_cast<NumberOptionFunction>(m_functions[slot])(m_options, value);
}

Result RuntimeOptionsCpp::SetSslInterception(bool value) { return Bool(0, value); }
Result RuntimeOptionsCpp::SetSslInterceptRecommendedAppsOnly(bool value) { return Bool(1, value); }
Result RuntimeOptionsCpp::SetSslInterceptAllDomains(bool value) { return Bool(2, value); }
// The size is 64-bit, so it cannot go through Number, which takes 32 bits.
Result RuntimeOptionsCpp::SetMaxScanFileSize(std::uint64_t bytes) {
  if (!m_functions[3]) return kMissing;
  return reinterpret_cast<SizeOptionFunction>(m_functions[3])(m_options, bytes);
}
Result RuntimeOptionsCpp::SetIsArchiveScanEnabled(bool value) { return Bool(4, value); }
Result RuntimeOptionsCpp::SetArchiveMaxRatio(std::uint32_t value) { return Number(5, value); }
Result RuntimeOptionsCpp::SetArchiveMaxRecursion(std::uint32_t value) { return Number(6, value); }
Result RuntimeOptionsCpp::SetIsUrlCloudScanEnabled(bool value) { return Bool(7, value); }
Result RuntimeOptionsCpp::SetIsLocalNetworkScanEnabled(bool value) { return Bool(8, value); }
Result RuntimeOptionsCpp::SetBlockingPagePaths(const BlockingPagePaths* paths) {
  if (!m_functions[9]) return kMissing;
  return reinterpret_cast<BlockingPagesFunction>(m_functions[9])(m_options, paths);
}
Result RuntimeOptionsCpp::SetCallbackTimeoutMilliseconds(std::uint32_t milliseconds) {
  return Number(10, milliseconds);
}
Result RuntimeOptionsCpp::SetWebRequestCallbackForAll(bool value) { return Bool(11, value); }

// A null configuration throws before the lock is taken. CreateInstance failures propagate, so
// every constructed object has an instance and both object wrappers.
NetProtectionCpp::NetProtectionCpp(std::wstring moduleFolder, std::shared_ptr<StartupConfigurationCpp> configuration,
                                   InstanceCreated onRecreated)
    : m_folder(std::move(moduleFolder)),
      m_configuration(std::move(configuration)),
      m_onRecreated(std::move(onRecreated)) {
  if (!m_configuration)
    throw std::runtime_error("No StartupConfiguration passed in! NetProtection instance could not be created");
  std::lock_guard guard(m_lock);
  CreateInstance();
}

// The instance is read under the lock, but Uninitialize runs outside it because it takes its own
// locks; a failure is logged, never thrown.
NetProtectionCpp::~NetProtectionCpp() {
  bool instance = false;
  {
    std::lock_guard guard(m_lock);
    instance = m_instance != nullptr;
  }
  if (instance && Uninitialize() != 0) Log(Logging::LogSeverity::Error, "Could not stop NetProtection");
}

// Drops the text when there are no callbacks or isEnabled declines it; without isEnabled every
// level is written.
void NetProtectionCpp::Log(Logging::LogSeverity level, const std::string& text) const {
  const Logging::LogCallbacksV2* log = m_configuration ? m_configuration->logCallbacks : nullptr;
  if (!log) return;
  if (log->isEnabled && !log->isEnabled(log->isEnabledContext, level, "NetProtection", "CppWrapper")) return;
  if (log->write) log->write(log->writeContext, level, "NetProtection", "CppWrapper", text.c_str());
}

// Null whenever no module is loaded, which makes every later export lookup fail softly.
FARPROC NetProtectionCpp::Export(const char* name) const { return m_module ? GetProcAddress(m_module, name) : nullptr; }

// Any loaded module is unloaded first. LOAD_LIBRARY_SEARCH_DEFAULT_DIRS limits the directories
// searched for the library's dependencies.
void NetProtectionCpp::LoadModule() {
  std::lock_guard guard(m_lock);
  if (m_module) UnloadModule();
  const std::wstring path = Velqa::JoinPath(m_folder, Platform::FromUtf8(kModuleFileName));
  Log(Logging::LogSeverity::Information, "Loading NetProtection from: " + Platform::ToUtf8(path));
  m_module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!m_module) throw std::runtime_error(fmt::format("webfilter.dll could not be loaded. Error: {}", GetLastError()));
}

// std::exchange forgets the handle before FreeLibrary, so even after a failed free, m_module reads
// as unloaded.
void NetProtectionCpp::UnloadModule() {
  std::lock_guard guard(m_lock);
  if (!m_module) return;
  const HMODULE module = std::exchange(m_module, nullptr);
  if (!FreeLibrary(module))
    throw std::runtime_error(fmt::format("webfilter.dll could not be unloaded. Error: {}", GetLastError()));
}

// Steps run in this order: load, create, wrap the list object, then wrap the options. Any failure,
// including a missing export from locate, reaches the catch below.
void NetProtectionCpp::CreateInstance() {
  std::lock_guard guard(m_lock);
  LoadModule();
  const auto locate = [this](const char* name) {
    FARPROC function = Export(name);
    if (!function)
      throw std::runtime_error(
          fmt::format("Could not locate the function {} function in DLL. Error: {}", name, GetLastError()));
    return function;
  };
  try {
    const auto create = reinterpret_cast<CreateFunction>(locate("NetProtectionCreate"));
    const StartupConfigurationCpp& c = *m_configuration;
    // Zero-initialised first. The string fields point into *m_configuration, which this object
    // keeps alive through its shared_ptr.
    StartupConfiguration record{};
    record.kind = kStartupConfigurationKind;
    record.flags = c.flags;
    record.logCallbacks = c.logCallbacks;
    // EntryPoints casts this back to reach m_configuration and Log.
    record.context = this;
    record.blacklisted = &EntryPoints::Blacklisted;
    record.fileDetection = &EntryPoints::FileDetection;
    record.invalidCertificate = &EntryPoints::InvalidCertificate;
    record.webContentCategory = &EntryPoints::WebContentCategory;
    record.oldTlsProtocol = &EntryPoints::OldTlsProtocol;
    record.eccNotSupported = &EntryPoints::EccNotSupported;
    record.newTlsHandshake = &EntryPoints::NewTlsHandshake;
    record.httpRequest = &EntryPoints::HttpRequest;
    record.dataFolder = c.dataFolder.c_str();
    record.empty1 = c.empty1.c_str();
    record.blockingPageOnFileDetection = c.blockingPageOnFileDetection.c_str();
    record.blockingPageOnBlacklisted = c.blockingPageOnBlacklisted.c_str();
    record.blockingPageOnCategoryDetection = c.blockingPageOnCategoryDetection.c_str();
    record.blockingPageOnRequest = c.blockingPageOnRequest.c_str();
    record.empty2 = c.empty2.c_str();
    record.rootCertificateSubject = c.rootCertificateSubject.c_str();
    record.maxScanFileSize = c.maxScanFileSize;
    record.archiveMaxRatio = c.archiveMaxRatio;
    record.archiveMaxRecursion = c.archiveMaxRecursion;
    record.engineParameters = c.engineParameters;
    record.productVersion = c.productVersion.c_str();
    record.productName = c.productName.c_str();
    Handle instance = nullptr;
    // Both a non-zero result and a null handle count as failure.
    if (create(&kInterfaceVersion, &record, &instance) != 0 || !instance)
      throw std::runtime_error("NetProtection instance could not be created! See log output");
    m_instance = instance;

    const auto getLists = reinterpret_cast<GetObjectFunction>(locate("NetProtectionGetAllowBlockList"));
    Handle list = nullptr;
    getLists(m_instance, &list);
    // The wrapper resolves its exports from the module just loaded.
    m_lists = std::make_unique<AllowBlockListCpp>(m_module, list);

    const auto getOptions = reinterpret_cast<GetObjectFunction>(locate("NetProtectionGetRuntimeOptions"));
    Handle options = nullptr;
    getOptions(m_instance, &options);
    m_options = std::make_unique<RuntimeOptionsCpp>(m_module, options);
  } catch (...) {
    // Nothing half-made stays behind: the instance is destroyed and the library freed.
    m_lists.reset();
    m_options.reset();
    // The library's destroy is called only when an instance exists; a missing destroy export is
    // skipped.
    if (m_instance) {
      if (const auto destroy = reinterpret_cast<InstanceFunction>(Export("NetProtectionDestroy")))
        destroy(m_instance);
      m_instance = nullptr;
    }
    // Unload errors are swallowed so that the throw below rethrows the original exception.
    try {
      UnloadModule();
    } catch (...) {
    }
    throw;
  }
}

// After Uninitialize, the instance is recreated here. A failure is logged and answers kCaught.
Result NetProtectionCpp::Initialize() {
  std::lock_guard guard(m_lock);
  if (!m_instance) {
    try {
      CreateInstance();
    } catch (const std::exception& e) {
      Log(Logging::LogSeverity::Error, e.what());
      return kCaught;
    }
    if (m_onRecreated) {
      try {
        // Gets the new object pointers so that state can be applied again. Its exceptions are
        // logged and initialisation goes on.
        m_onRecreated(m_lists.get(), m_options.get());
      } catch (const std::exception& e) {
        Log(Logging::LogSeverity::Error, e.what());
      }
    }
  }
  // Returns kMissing when the module is absent.
  if (!m_module) return kMissing;
  const auto initialize = reinterpret_cast<InstanceFunction>(Export("NetProtectionInitialize"));
  if (!initialize) return kMissing;
  return initialize(m_instance);
}

Result NetProtectionCpp::Uninitialize() {
  // m_teardown keeps two teardowns from running at once, while m_lock stays free for the
  // callbacks.
  std::lock_guard teardown(m_teardown);
  Handle instance = nullptr;
  InstanceFunction uninitialize = nullptr;
  {
    std::lock_guard guard(m_lock);
    if (!m_instance) return 0;
    instance = m_instance;
    uninitialize = reinterpret_cast<InstanceFunction>(Export("NetProtectionUninitialize"));
    if (!m_module || !uninitialize) return kMissing;
  }
  // Outside the lock: the module may wait here for callbacks that are running.
  if (const Result result = uninitialize(instance); result != 0) return result;
  std::lock_guard guard(m_lock);
  try {
    // The wrappers are reset before the module is unloaded, so neither keeps function pointers
    // into a freed library.
    if (const auto destroy = reinterpret_cast<InstanceFunction>(Export("NetProtectionDestroy"))) destroy(m_instance);
    m_lists.reset();
    m_options.reset();
    m_instance = nullptr;
    UnloadModule();
    return 0;
  } catch (const std::exception& e) {
    Log(Logging::LogSeverity::Error, e.what());
    return kCaught;
  }
}

// Without an instance, answers 0 and does nothing. Otherwise calls the library's start or stop
// export.
Result NetProtectionCpp::SetActive(bool active) {
  std::lock_guard guard(m_lock);
  if (!m_instance) return 0;
  const auto function = reinterpret_cast<InstanceFunction>(Export(active ? "NetProtectionStart" : "NetProtectionStop"));
  if (!function) return kMissing;
  return function(m_instance);
}

// Without an instance, reports not running and answers 0.
Result NetProtectionCpp::IsRunning(bool* running) {
  std::lock_guard guard(m_lock);
  if (!m_instance) {
    if (running) *running = false;
    return 0;
  }
  const auto function = reinterpret_cast<IsRunningFunction>(Export("NetProtectionIsRunning"));
  if (!function) return kMissing;
  return function(m_instance, running);
}

// The lock covers only the read. The pointer is valid until Uninitialize or a failed
// CreateInstance resets m_options.
RuntimeOptionsCpp* NetProtectionCpp::GetRuntimeOptions() {
  std::lock_guard guard(m_lock);
  return m_options.get();
}

AllowBlockListCpp* NetProtectionCpp::GetAllowBlockList() {
  std::lock_guard guard(m_lock);
  return m_lists.get();
}

// Shared by Reinitialize and SaveCache: kNoInstance without an instance or module, kMissing
// without the export.
Result NetProtectionCpp::CallInstance(const char* name) {
  std::lock_guard guard(m_lock);
  if (!m_instance || !m_module) return kNoInstance;
  const auto function = reinterpret_cast<InstanceFunction>(Export(name));
  return function ? function(m_instance) : kMissing;
}

Result NetProtectionCpp::Reinitialize() { return CallInstance("NetProtectionReinitialize"); }

Result NetProtectionCpp::SaveCache() { return CallInstance("NetProtectionSaveCache"); }

// Follows the same pattern as CallInstance, with the extra arguments passed through.
Result NetProtectionCpp::SetProcessInfo(std::uint32_t processId, const char* imagePath, std::uint32_t kind) {
  std::lock_guard guard(m_lock);
  if (!m_instance || !m_module) return kNoInstance;
  const auto function = reinterpret_cast<SetProcessInfoFunction>(Export("NetProtectionSetProcessInfo"));
  return function ? function(m_instance, processId, imagePath, kind) : kMissing;
}

// Follows the same pattern: the connection id, request id and action are forwarded unchanged.
Result NetProtectionCpp::SetHttpRequestAction(std::uint64_t connectionId, std::uint64_t requestId,
                                              std::uint32_t action) {
  std::lock_guard guard(m_lock);
  if (!m_instance || !m_module) return kNoInstance;
  const auto function = reinterpret_cast<SetHttpRequestActionFunction>(Export("NetProtectionSetHttpRequestAction"));
  return function ? function(m_instance, connectionId, requestId, action) : kMissing;
}

}  // namespace NetProtection
