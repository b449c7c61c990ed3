/*
 * Provides the C-style entry points the engine calls back into, each receiving the CoreSdkLoader
 * as an opaque context pointer, and wires them into the tables handed over in
 * CoreInitializeParameters. Each entry recovers the loader, checks its pointers and forwards to
 * the loader, a plugin or a plugin instance. Exceptions are caught at this boundary, logged
 * through the loader when there is one, and turned into a status code. FillRecordPairs builds the
 * core, prefix and cloud tables and FillCallbackTables the local scanner tables. Both store
 * addresses into the caller's LoaderTables, so that object must stay alive and unmoved while the
 * engine can use the parameters.
 */
#include "engine/callback_tables.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "engine/cloud_plugins.h"
#include "engine/core_prefix.h"
#include "engine/core_sdk_loader.h"
#include "engine/engine_value_conversions.h"
#include "engine/loader_log.h"
#include "engine/local_scanner_plugin.h"
#include "engine/plugin_instance.h"
#include "engine/plugin_status.h"

namespace Velqa::CoreSdk {
namespace {

using Logging::LogSeverity;
namespace ls = qirm::plugins::localscanner;
namespace cloud = qirm::plugins::cloudscanner;
namespace url = qirm::plugins::urlchecker;

// The context is the pointer bound to every callback pair by MakeCallbackPair; a null context
// gives a null loader, which each entry checks.
CoreSdkLoader* LoaderOf(void* context) { return static_cast<CoreSdkLoader*>(context); }

void LogCaught(CoreSdkLoader* loader, const std::exception& e) {
  // Without a loader there is no logger, so the error is dropped.
  if (loader) LoaderLog(loader->Logger(), LogSeverity::Error, "{}", e.what());
}

bool IsCloud(CoreType type) {
  // Routes the three cloud core types to the cloud branch; callers test LocalEngine separately
  // before this.
  return type == CoreType::ProtectionCloud || type == CoreType::FalsePositiveCloud || type == CoreType::UrlCloud;
}

// A status conversion that fails is answered with the local scanner's processing error.
template <typename Body>
LocalScannerStatus GuardLocal(CoreSdkLoader* loader, Body body) noexcept {
  // invalid_argument is caught before std::exception so it gets its own answer; exceptions of any
  // other kind are swallowed unlogged and fall through to the generic answer, so nothing unwinds
  // into the engine's caller.
  try {
    return body();
  } catch (const std::invalid_argument& e) {
    LogCaught(loader, e);
    return ErrorAnswer::LocalScanInvalidArgument;
  } catch (const std::exception& e) {
    LogCaught(loader, e);
  } catch (...) {
  }
  return ErrorAnswer::LocalScanOther;
}

LocalScannerStatus LocalStatus(std::uint32_t value) {
  return ToLocalScannerStatus(static_cast<qirm::LocalScannerStatus>(value));
}

LocalScannerStatus SetLocalFileOperations(void* context, PluginInstance* instance, std::uint64_t userData,
                                          FopsOpenFunction open, FopsCloseFunction close,
                                          const FopsFunctionTable* operations) {
  auto* loader = LoaderOf(context);
  // Both a loader and an instance are needed before the file operations are forwarded to the
  // instance.
  if (!loader || !instance) return LocalScannerStatus::InvalidParam;
  return GuardLocal(loader, [&] { return instance->SetFileOperations(userData, open, close, operations); });
}

LocalScannerStatus RegisterLocalQuery(void* context, PluginInstance* instance, void* userData, LocalQueryFunction f1,
                                      LocalQueryObjectFunction f2, LocalQueryDetailFunction f3) {
  auto* loader = LoaderOf(context);
  // The instance is passed to the loader unchecked, so the loader's register call decides what a
  // null instance means.
  if (!loader) return LocalScannerStatus::Ok;
  return GuardLocal(loader, [&] { return loader->RegisterLocalScannerQueryCallback(instance, userData, f1, f2, f3); });
}

LocalScannerStatus RegisterLocalReport(void* context, PluginInstance* instance, void* userData,
                                       LocalReportValueFunction f1, LocalReportValueFunction f2,
                                       LocalReportValueFunction f3, LocalReportDetailFunction f4,
                                       LocalReportValuesFunction f5) {
  auto* loader = LoaderOf(context);
  if (!loader) return LocalScannerStatus::Ok;
  return GuardLocal(loader,
                    [&] { return loader->RegisterLocalScannerReportCallback(instance, userData, f1, f2, f3, f4, f5); });
}

LocalScannerStatus ScanLocal(void* context, PluginInstance* instance, const LocalScanObject* object,
                             std::uint32_t* verdict) {
  auto* loader = LoaderOf(context);
  if (!loader || !instance) return LocalScannerStatus::Ok;
  // Nothing to scan or nowhere to answer: refused before anything is touched.
  if (!object || !verdict) return LocalScannerStatus::InvalidParam;
  return GuardLocal(loader, [&] { return instance->ScanLocal(*object, verdict); });
}

std::uint64_t LocalCommand(void* context, PluginInstance* instance, std::uint64_t a1, std::uint64_t a2) {
  // Returns 0 when the context, the instance or its engine instance is missing; otherwise the
  // engine's own command result is passed back unchanged.
  if (!context || !instance || !instance->engineInstance) return 0;
  return instance->Engine<ls::InstanceV1>()->Command(a1, a2);
}

LocalScannerStatus ObjectSetOption(ls::ObjectV1* object, CustomOption option, std::uint64_t a2, std::uint64_t a3) {
  if (!object) return LocalScannerStatus::Ok;
  // An object entry has no way to reach the loader, so its errors are caught and answered but
  // never logged.
  return GuardLocal(nullptr, [&] {
    // The option is converted into the engine's record form and passed by address, so the local
    // record lives for the whole SetOption call.
    const qirm::OptionRecord record = ToOptionValueType(option);
    return LocalStatus(object->SetOption(&record, a2, a3));
  });
}

// Entry i (1..9) calls slot 9 - i of the object; slot 0 releases it.
template <int Slot>
LocalScannerStatus ObjectOperation(ls::ObjectV1* object, std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) {
  if (!object) return LocalScannerStatus::Ok;
  return GuardLocal(nullptr, [&] {
    // Release gives back nothing, so slot 0 answers Ok unless the release throws.
    if constexpr (Slot == 0) {
      object->Release();
      return LocalScannerStatus::Ok;
    } else if constexpr (Slot == 1) {
      return LocalStatus(object->Operation1(a1, a2, a3));
    } else if constexpr (Slot == 2) {
      return LocalStatus(object->Operation2(a1, a2, a3));
    } else if constexpr (Slot == 3) {
      return LocalStatus(object->Operation3(a1, a2, a3));
    } else if constexpr (Slot == 4) {
      return LocalStatus(object->Operation4(a1, a2, a3));
    } else if constexpr (Slot == 5) {
      return LocalStatus(object->Operation5(a1, a2, a3));
    } else if constexpr (Slot == 6) {
      return LocalStatus(object->Operation6(a1, a2, a3));
    } else if constexpr (Slot == 7) {
      return LocalStatus(object->Operation7(a1, a2, a3));
    } else {
      return LocalStatus(object->Operation8(a1, a2, a3));
    }
  });
}

std::uint64_t InfoSignatureCount(void* context, ls::InfoV1* handle, std::uint64_t, std::uint64_t) {
  auto* loader = LoaderOf(context);
  // The info handle is only checked for null; the count itself comes from the loader's local
  // scanner plugin, not from the handle.
  if (!loader || !handle || !loader->LocalScannerPlugin()) return 0;
  return loader->LocalScannerPlugin()->GetVdfSignatureCount(loader->Logger());
}

template <LocalScannerModule Module>
ls::Date InfoDate(void* context, ls::InfoV1* handle) {
  auto* loader = LoaderOf(context);
  // The module template argument picks whether the Vdf or the Engine date is read, one
  // instantiation per table slot; any missing pointer yields a value-initialized date.
  if (!loader || !handle || !loader->LocalScannerPlugin()) return {};
  return Cores::CoreSdkLocalScannerPlugin::GetLocalScannerDate(loader->LocalScannerPlugin()->UpdateObjectRef(),
                                                               loader->Logger(), Module);
}

template <LocalScannerModule Module>
ls::Version InfoVersion(void* context, ls::InfoV1* handle) {
  auto* loader = LoaderOf(context);
  // Same lookup as InfoDate but for the version; any missing pointer yields a value-initialized
  // version.
  if (!loader || !handle || !loader->LocalScannerPlugin()) return {};
  return Cores::CoreSdkLocalScannerPlugin::GetLocalScannerVersion(loader->LocalScannerPlugin()->UpdateObjectRef(),
                                                                  loader->Logger(), Module);
}

CoreResult InfoObject(void* context, ls::InfoV1* handle, std::uint32_t value, qirm::EngineObjectV1** object,
                      ReleaseEngineObjectFunction* release) {
  auto* loader = LoaderOf(context);
  // All output pointers are checked before any is written, so on these errors the caller's object
  // and release are left untouched.
  if (!loader || !handle || !object || !release) return CoreResult::InvalidParameterError;
  const auto& plugin = loader->LocalScannerPlugin();
  if (!plugin || !plugin->UpdateObjectRef()) return CoreResult::InvalidParameterError;
  ls::InfoV1* intermediate = plugin->UpdateObjectRef()->GetInfo();
  if (!intermediate) return CoreResult::InvalidParameterError;
  *release = &ReleaseEngineObject;
  *object = intermediate->GetObject(value);
  // The release function was set before GetObject, so the caller has it even when this returns
  // CoreInternalError; ReleaseEngineObject ignores a null object. A null object from the engine is
  // an internal error, not a parameter error.
  return *object ? CoreResult::Success : CoreResult::CoreInternalError;
}

void InfoTextList(void* context, ls::TextListV1* object, TextList* list, ReleaseTextListFunction* release) {
  auto* loader = LoaderOf(context);
  if (!loader || !object || !list || !release) return;
  try {
    // Copying can throw partway through; the error is logged, and because release is set first the
    // caller can still free the partly filled list.
    CopyEngineTextList(object, list, release);
  } catch (const std::exception& e) {
    LogCaught(loader, e);
  }
}

// A cloud entry: an invalid argument answers 1, any other error 11 (the three
// cloud tables share their numbers).
template <typename Status, typename Body>
Status GuardCloud(CoreSdkLoader* loader, Body body) noexcept {
  // Same shape as GuardLocal, but the answer values are cast to the Status type of whichever table
  // the entry belongs to.
  try {
    return body();
  } catch (const std::invalid_argument& e) {
    LogCaught(loader, e);
    return static_cast<Status>(ErrorAnswer::CloudInvalidArgument);
  } catch (const std::exception& e) {
    LogCaught(loader, e);
  } catch (...) {
  }
  return static_cast<Status>(ErrorAnswer::CloudOther);
}

// An option or clean-up entry: any error answers 11.
template <typename Status, typename Body>
Status GuardCloudOther(CoreSdkLoader* loader, Body body) noexcept {
  // Unlike GuardCloud, an invalid_argument gets no separate answer here.
  try {
    return body();
  } catch (const std::exception& e) {
    LogCaught(loader, e);
  } catch (...) {
  }
  return static_cast<Status>(ErrorAnswer::CloudOther);
}

// --- Protection cloud ---

CloudScanner::Status SetCloudFileOperations(void* context, PluginInstance* instance, std::uint64_t userData,
                                            FopsOpenFunction open, FopsCloseFunction close,
                                            const FopsFunctionTable* operations) {
  auto* loader = LoaderOf(context);
  if (!loader || !instance) return CloudScanner::Status::Ok;
  return GuardCloud<CloudScanner::Status>(
      loader, [&] { return instance->SetCloudFileOperations(userData, open, close, operations); });
}

CloudScanner::Status RegisterCloudReport(void* context, PluginInstance* instance, void* userData,
                                         CloudReportStateFunction f1, CloudReportValueFunction f2,
                                         CloudReportValuePairFunction f3) {
  auto* loader = LoaderOf(context);
  if (!loader) return CloudScanner::Status::Ok;
  return GuardCloud<CloudScanner::Status>(
      loader, [&] { return loader->RegisterCloudScannerReportCallback(instance, userData, f1, f2, f3); });
}

CloudScanner::Status RegisterCloudUpload(void* context, PluginInstance* instance, void* userData,
                                         CloudUploadRequestFunction f1, CloudUploadProgressFunction f2,
                                         CloudUploadStatusFunction f3) {
  auto* loader = LoaderOf(context);
  if (!loader) return CloudScanner::Status::Ok;
  return GuardCloud<CloudScanner::Status>(
      loader, [&] { return loader->RegisterCloudScannerUploadCallback(instance, userData, f1, f2, f3); });
}

CloudScanner::Status ScanCloud(void* context, PluginInstance* instance, const CloudScanObject* object,
                               std::uint32_t* verdict) {
  auto* loader = LoaderOf(context);
  if (!loader) return CloudScanner::Status::InvalidParam;
  // The plugin is held as its own copy of the shared pointer, so it stays alive for the whole scan
  // even if the loader drops its reference meanwhile.
  const auto plugin = loader->CloudScannerPlugin();
  // The plugin is checked before the arguments, so an uninitialized cloud answers NotInitialized
  // even when the arguments are null.
  if (!plugin) return CloudScanner::Status::NotInitialized;
  // Nothing to scan or nowhere to answer: refused before anything is touched.
  if (!instance || !object || !verdict) return CloudScanner::Status::InvalidParam;
  return GuardCloud<CloudScanner::Status>(loader, [&] {
    // The proxy for this cloud is refreshed on every scan, inside the guard, so a failure there is
    // answered like a scan error.
    loader->RefreshProxy(CoreType::ProtectionCloud);
    return plugin->Scan(*instance, *object, verdict);
  });
}

CloudScanner::Status SetCloudOption(void* context, PluginInstance* instance, CustomOption option) {
  auto* loader = LoaderOf(context);
  if (!loader || !instance) return CloudScanner::Status::InvalidParam;
  auto* engine = instance->Engine<cloud::InstanceV1>();
  if (!engine) return CloudScanner::Status::NotInitialized;
  return GuardCloudOther<CloudScanner::Status>(loader, [&] {
    cloud::InstanceOptionsV1* options = engine->GetOptions();
    // Missing options answer NotInitialized from inside the guard, the same as a missing engine
    // object outside it.
    if (!options) return CloudScanner::Status::NotInitialized;
    const qirm::OptionRecord record = ToOptionValueType(option);
    return ToCloudScannerStatus(options->SetOption(&record));
  });
}

template <typename Plugin, typename Get>
auto CleanupThread(void* context, Get get) -> typename Plugin::Status {
  using Status = typename Plugin::Status;
  auto* loader = LoaderOf(context);
  if (!loader) return Status::InvalidParam;
  // get is a pointer to one of the loader's plugin getters, so one template serves all three
  // clouds; the shared pointer held here keeps the plugin alive for the whole clean-up.
  const std::shared_ptr<Plugin> plugin = (loader->*get)();
  if (!plugin) return Status::NotInitialized;
  return GuardCloudOther<Status>(loader, [&] { return plugin->CleanupThread(); });
}

CloudScanner::Status CleanupCloudThread(void* context) {
  return CleanupThread<Cores::CoreSdkCloudScannerPlugin>(context, &CoreSdkLoader::CloudScannerPlugin);
}

// --- False-positive checker ---

FalsePositiveChecker::Status SetFalsePositiveFileOperations(void* context, PluginInstance* instance,
                                                            std::uint64_t userData, FopsOpenFunction open,
                                                            FopsCloseFunction close,
                                                            const FopsFunctionTable* operations) {
  auto* loader = LoaderOf(context);
  if (!loader || !instance) return FalsePositiveChecker::Status::InvalidParam;
  return GuardCloud<FalsePositiveChecker::Status>(
      loader, [&] { return instance->SetFalsePositiveFileOperations(userData, open, close, operations); });
}

FalsePositiveChecker::Status CheckFalsePositive(void* context, PluginInstance* instance,
                                                const FalsePositiveObject* object, std::uint8_t* verdict) {
  auto* loader = LoaderOf(context);
  if (!loader) return FalsePositiveChecker::Status::InvalidParam;
  const auto plugin = loader->FalsePositiveCheckerPlugin();
  if (!plugin) return FalsePositiveChecker::Status::NotInitialized;
  // As in ScanCloud, null arguments are only checked once the plugin is known to exist.
  if (!instance || !object || !verdict) return FalsePositiveChecker::Status::InvalidParam;
  return GuardCloud<FalsePositiveChecker::Status>(loader, [&] {
    loader->RefreshProxy(CoreType::FalsePositiveCloud);
    return plugin->Check(*instance, *object, verdict);
  });
}

FalsePositiveChecker::Status CleanupFalsePositiveThread(void* context) {
  return CleanupThread<Cores::CoreSdkFalsePositiveCheckerPlugin>(context, &CoreSdkLoader::FalsePositiveCheckerPlugin);
}

// --- URL checker ---

UrlChecker::Status RegisterUrlReport(void* context, PluginInstance* instance, void* userData, UrlReportFunction f1) {
  auto* loader = LoaderOf(context);
  if (!loader) return UrlChecker::Status::Ok;
  return GuardCloud<UrlChecker::Status>(loader,
                                        [&] { return loader->RegisterUrlCheckerReportCallback(instance, userData, f1); });
}

UrlChecker::Status CheckUrls(void* context, PluginInstance* instance, const UrlCheckRequest* request,
                             std::uint32_t* verdict) {
  auto* loader = LoaderOf(context);
  if (!loader) return UrlChecker::Status::Ok;
  const auto plugin = loader->UrlCheckerPlugin();
  if (!plugin) return UrlChecker::Status::NotInitialized;
  if (!instance) return UrlChecker::Status::Ok;
  if (!request || !verdict) return UrlChecker::Status::InvalidParam;
  return GuardCloud<UrlChecker::Status>(loader, [&] {
    // The URL cloud's proxy is refreshed before every check, inside the guard.
    loader->RefreshProxy(CoreType::UrlCloud);
    return plugin->Check(*instance, *request, verdict);
  });
}

UrlChecker::Status SetUrlOption(void* context, PluginInstance* instance, CustomOption option) {
  auto* loader = LoaderOf(context);
  if (!loader || !instance) return UrlChecker::Status::InvalidParam;
  auto* engine = instance->Engine<url::InstanceV1>();
  if (!engine) return UrlChecker::Status::NotInitialized;
  return GuardCloudOther<UrlChecker::Status>(loader, [&] {
    const qirm::OptionRecord record = ToOptionValueType(option);
    // Only option id 0 is accepted; any other id is refused before the engine is touched.
    if (record.id != 0) return UrlChecker::Status::InvalidParam;
    // Values above 2 fall back to 0: an input of 1 is passed as 1, an input of 7 as 0. The cap
    // also makes the narrowing to 32 bits lossless.
    const std::uint32_t value = record.value.u64 <= 2 ? static_cast<std::uint32_t>(record.value.u64) : 0;
    url::InstanceOptionsV1* options = engine->GetOptions();
    if (!options) return UrlChecker::Status::NotInitialized;
    // The engine call always names option 0, the only id that passes the check above.
    return ToUrlCheckerStatus(options->SetOption(0, value));
  });
}

UrlChecker::Status UrlOperation(void* context, PluginInstance* instance, std::uint32_t* value, std::uint64_t) {
  auto* loader = LoaderOf(context);
  if (!loader || !instance) return UrlChecker::Status::InvalidParam;
  auto* engine = instance->Engine<url::InstanceV1>();
  if (!engine) return UrlChecker::Status::NotInitialized;
  // Only a non-null value holding 0 is accepted; the fourth argument is ignored.
  if (!value || *value != 0) return UrlChecker::Status::InvalidParam;
  return GuardCloudOther<UrlChecker::Status>(loader, [&] {
    url::InstanceOptionsV1* options = engine->GetOptions();
    if (!options) return UrlChecker::Status::NotInitialized;
    // Operation0 always receives 0, since only an input of 0 gets this far.
    return ToUrlCheckerStatus(options->Operation0(0));
  });
}

UrlChecker::Status CleanupUrlThread(void* context) {
  return CleanupThread<Cores::CoreSdkUrlCheckerPlugin>(context, &CoreSdkLoader::UrlCheckerPlugin);
}

Prefix::CorePrefix* PrefixOf(void* context) {
  auto* loader = LoaderOf(context);
  // A missing loader gives null, which every prefix entry below treats as having no prefix store.
  return loader ? loader->Prefixes().get() : nullptr;
}

bool PrefixData(void* context, const char* name, std::uint32_t form, std::uint64_t display, char** prefix,
                char** displayName, char** description, char** suffix, std::uint64_t* flags,
                ReleaseTextFunction* release) {
  auto* prefixes = PrefixOf(context);
  if (!prefixes) return false;
  try {
    // Any std::exception from the copy is logged and reported as false, leaving the outputs as the
    // copy left them.
    return Prefix::CopyPrefixData(*prefixes, name, form, display, prefix, displayName, description, suffix, flags, release);
  } catch (const std::exception& e) {
    LogCaught(LoaderOf(context), e);
    return false;
  }
}

char* PrefixCategory(void* context, const char* name, ReleaseTextFunction* release) {
  auto* prefixes = PrefixOf(context);
  if (!prefixes) return nullptr;
  try {
    return Prefix::CopyPrefixCategory(*prefixes, name, release);
  } catch (const std::exception& e) {
    LogCaught(LoaderOf(context), e);
    return nullptr;
  }
}

bool PrefixActive(void* context, const char* name) {
  auto* prefixes = PrefixOf(context);
  // Without a prefix store every prefix counts as active; a null name is looked up as the empty
  // string.
  return !prefixes || prefixes->IsPrefixActive(name ? name : "");
}

void SetPrefixActive(void* context, const char* name, bool active) {
  // With no prefix store the call does nothing; a null name is set as the empty string.
  if (auto* prefixes = PrefixOf(context)) prefixes->SetPrefixActive(name ? name : "", active);
}

template <typename Plugin>
CoreResult ReleaseThrough(const std::shared_ptr<Plugin>& plugin, PluginInstance* instance) {
  // A null plugin answers WasNotInitializedError and the instance is not touched.
  if (!plugin) return CoreResult::WasNotInitializedError;
  plugin->ReleasePluginInstance(instance);
  return CoreResult::Success;
}

CoreResult ReleaseCloudInstance(CoreSdkLoader& loader, CoreType type, PluginInstance* instance) {
  // The loaded check comes first, so a cloud that was never loaded answers WasNotInitializedError
  // without any plugin being consulted.
  if (!loader.IsCloudPluginLoaded(type)) return CoreResult::WasNotInitializedError;
  if (type == CoreType::ProtectionCloud) return ReleaseThrough(loader.CloudScannerPlugin(), instance);
  if (type == CoreType::FalsePositiveCloud) return ReleaseThrough(loader.FalsePositiveCheckerPlugin(), instance);
  // Only the three cloud types reach this function, so what is left after the first two is the URL
  // checker.
  return ReleaseThrough(loader.UrlCheckerPlugin(), instance);
}

}  // namespace

CoreResult CoreInitializerCallback(void* context, CoreType type, const void* pluginConfig, void** output) {
  auto* loader = LoaderOf(context);
  if (!loader) return CoreResult::InvalidParameterError;
  try {
    if (!loader->HasCore()) return CoreResult::WasNotInitializedError;
    if (type == CoreType::LocalEngine) {
      if (!output) return CoreResult::InvalidParameterError;
      // For the local engine, output is where the local scanner info handle is written and
      // pluginConfig is not used.
      return loader->GetLocalScannerInfo(reinterpret_cast<ls::InfoV1**>(output));
    }
    if (IsCloud(type)) {
      if (!pluginConfig) return CoreResult::InvalidParameterError;
      // For a cloud, pluginConfig is required and output is never written.
      return loader->LoadCloudPlugin(type, pluginConfig);
    }
    // Any other type value, including one outside the enum, answers UnknownCoreTypeError.
    return CoreResult::UnknownCoreTypeError;
  } catch (const std::exception& e) {
    LogCaught(loader, e);
    return CoreResult::InternalError;
  }
}

CoreResult CreatePluginInstance(void* context, CoreType type, PluginInstance** instance) {
  auto* loader = LoaderOf(context);
  if (!loader || !instance) return CoreResult::InvalidParameterError;
  if (!loader->HasCore()) return CoreResult::WasNotInitializedError;
  try {
    switch (type) {
      case CoreType::LocalEngine: return loader->CreateLocalScannerInstance(instance);
      case CoreType::ProtectionCloud: return loader->CreateCloudScannerInstance(instance);
      case CoreType::FalsePositiveCloud: return loader->CreateFalsePositiveCheckerInstance(instance);
      case CoreType::UrlCloud: return loader->CreateUrlCheckerInstance(instance);
    }
    // The switch has no default; a type value matching no case falls past it to this answer.
    return CoreResult::UnknownCoreTypeError;
  } catch (const std::exception& e) {
    LogCaught(loader, e);
    return CoreResult::InternalError;
  }
}

CoreResult ReleasePluginInstanceCallback(void* context, CoreType type, PluginInstance* instance) {
  auto* loader = LoaderOf(context);
  if (!loader || !instance) return CoreResult::InvalidParameterError;
  try {
    if (!loader->HasCore()) return CoreResult::WasNotInitializedError;
    if (type == CoreType::LocalEngine) {
      // The local engine reports an unloaded plugin directly; clouds also go through the
      // IsCloudPluginLoaded check in ReleaseCloudInstance.
      const auto& plugin = loader->LocalScannerPlugin();
      if (!plugin) return CoreResult::WasNotInitializedError;
      plugin->ReleasePluginInstance(instance);
      return CoreResult::Success;
    }
    if (IsCloud(type)) return ReleaseCloudInstance(*loader, type, instance);
    return CoreResult::UnknownCoreTypeError;
  } catch (const std::exception& e) {
    LogCaught(loader, e);
    return CoreResult::InternalError;
  }
}

void ReleaseEngineObject(qirm::EngineObjectV1** object) {
  // A null slot and an already released object are both ignored, and the slot is nulled after
  // release, so a second call does nothing.
  if (!object || !*object) return;
  (*object)->Release();
  *object = nullptr;
}

void ReleaseTextList(TextList* list) {
  if (!list) return;
  // Each entry is freed with std::free, matching the malloc in CopyEngineTextList; null entries
  // left by a partial copy are allowed, since std::free ignores null.
  if (list->texts) {
    for (std::uint64_t i = 0; i < list->count; ++i) std::free(list->texts[i]);
    std::free(list->texts);
  }
  // The list is reset to empty, so releasing it again does nothing.
  list->texts = nullptr;
  list->count = 0;
}

void CopyEngineTextList(ls::TextListV1* object, TextList* list, ReleaseTextListFunction* release) {
  *release = &ReleaseTextList;
  // release was set first, so even when copying throws, the caller has the function that frees
  // whatever was filled.
  const std::uint64_t count = object->GetCount();
  // calloc zero-fills the array, so entries not yet copied when an exception leaves the loop stay
  // null. A count of 0 gives a null array.
  list->texts = count ? static_cast<char**>(std::calloc(count, sizeof(char*))) : nullptr;
  // No array, no texts: a count without its array would send the caller past its end.
  list->count = list->texts ? count : 0;
  for (std::uint64_t i = 0; i < list->count; ++i) {
    const char* text = object->GetText(i);
    // A null text from the engine is copied as an empty string.
    if (!text) text = "";
    const std::size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    // On a failed allocation the count stays at its full value; the entries not yet copied are
    // null from calloc and are skipped by free.
    if (!copy) throw std::runtime_error("CopyString failed.");
    std::memcpy(copy, text, length + 1);
    list->texts[i] = copy;
  }
}

void FillRecordPairs(void* context, LoaderTables& tables, CoreInitializeParameters& parameters) {
  // Each pair binds the context to one callback; the parameters then point at the pairs stored in
  // tables rather than at copies, so tables must outlive the engine's use of them.
  tables.coreInitializer = MakeCallbackPair(context, &CoreInitializerCallback);
  tables.createPluginInstance = MakeCallbackPair(context, &CreatePluginInstance);
  tables.releasePluginInstance = MakeCallbackPair(context, &ReleasePluginInstanceCallback);
  parameters.coreInitializer = &tables.coreInitializer;
  parameters.createPluginInstance = &tables.createPluginInstance;
  parameters.releasePluginInstance = &tables.releasePluginInstance;

  tables.prefixPairs = {MakeCallbackPair(context, &PrefixData), MakeCallbackPair(context, &PrefixCategory),
                        MakeCallbackPair(context, &PrefixActive), MakeCallbackPair(context, &SetPrefixActive)};
  // The prefix table holds pointers into prefixPairs in the same order: data, category, active,
  // set active.
  tables.prefix = {&tables.prefixPairs[0], &tables.prefixPairs[1], &tables.prefixPairs[2], &tables.prefixPairs[3]};

  tables.cloudPairs = {MakeCallbackPair(context, &SetCloudFileOperations), MakeCallbackPair(context, &RegisterCloudReport),
                       MakeCallbackPair(context, &RegisterCloudUpload),    MakeCallbackPair(context, &ScanCloud),
                       MakeCallbackPair(context, &SetCloudOption),         MakeCallbackPair(context, &CleanupCloudThread)};
  // The protection cloud table also carries the prefix table as its last entry, so the cloud side
  // reaches the same prefix callbacks as the local scanner.
  tables.cloud = {&tables.cloudPairs[0], &tables.cloudPairs[1], &tables.cloudPairs[2], &tables.cloudPairs[3],
                  &tables.cloudPairs[4], &tables.cloudPairs[5], &tables.prefix};
  tables.falsePositivePairs = {MakeCallbackPair(context, &SetFalsePositiveFileOperations),
                               MakeCallbackPair(context, &CheckFalsePositive),
                               MakeCallbackPair(context, &CleanupFalsePositiveThread)};
  // The false-positive table holds its three pairs in the order file operations, check, clean-up.
  tables.falsePositive = {&tables.falsePositivePairs[0], &tables.falsePositivePairs[1], &tables.falsePositivePairs[2]};
  tables.urlPairs = {MakeCallbackPair(context, &RegisterUrlReport), MakeCallbackPair(context, &CheckUrls),
                     MakeCallbackPair(context, &SetUrlOption), MakeCallbackPair(context, &UrlOperation),
                     MakeCallbackPair(context, &CleanupUrlThread)};
  // The URL table holds its five pairs in the order report registration, check, option, operation,
  // clean-up.
  tables.url = {&tables.urlPairs[0], &tables.urlPairs[1], &tables.urlPairs[2], &tables.urlPairs[3], &tables.urlPairs[4]};
  parameters.protectionCloudFunctions = &tables.cloud;
  parameters.falsePositiveFunctions = &tables.falsePositive;
  // Only the core, prefix and cloud tables are published here; the local scanner table is
  // published by FillCallbackTables.
  parameters.urlCheckerFunctions = &tables.url;
}

void FillCallbackTables(void* context, LoaderTables& tables, CoreInitializeParameters& parameters) {
  tables.localPairs = {MakeCallbackPair(context, &SetLocalFileOperations), MakeCallbackPair(context, &RegisterLocalQuery),
                       MakeCallbackPair(context, &RegisterLocalReport), MakeCallbackPair(context, &ScanLocal),
                       MakeCallbackPair(context, &LocalCommand)};
  // The object table starts with the option setter and ends with the release entry, slot 0.
  tables.objectPairs = {MakeCallbackPair(context, &ObjectSetOption), MakeCallbackPair(context, &ObjectOperation<8>),
                        MakeCallbackPair(context, &ObjectOperation<7>), MakeCallbackPair(context, &ObjectOperation<5>),
                        MakeCallbackPair(context, &ObjectOperation<6>), MakeCallbackPair(context, &ObjectOperation<4>),
                        MakeCallbackPair(context, &ObjectOperation<3>), MakeCallbackPair(context, &ObjectOperation<2>),
                        MakeCallbackPair(context, &ObjectOperation<1>), MakeCallbackPair(context, &ObjectOperation<0>)};
  // entries is filled by index from objectPairs, so it must have at least as many slots as
  // objectPairs.
  for (std::size_t i = 0; i < tables.objectPairs.size(); ++i) tables.object.entries[i] = &tables.objectPairs[i];
  // The template arguments pick the module each date or version slot reads; the Vdf date sits
  // second and the Engine date last.
  tables.infoPairs = {MakeCallbackPair(context, &InfoSignatureCount),
                      MakeCallbackPair(context, &InfoDate<LocalScannerModule::Vdf>),
                      MakeCallbackPair(context, &InfoVersion<LocalScannerModule::Vdf>),
                      MakeCallbackPair(context, &InfoVersion<LocalScannerModule::Engine>),
                      MakeCallbackPair(context, &InfoObject),
                      MakeCallbackPair(context, &InfoTextList),
                      MakeCallbackPair(context, &InfoDate<LocalScannerModule::Engine>)};
  tables.info = {&tables.infoPairs[0], &tables.infoPairs[1], &tables.infoPairs[2], &tables.infoPairs[3],
                 &tables.infoPairs[4], &tables.infoPairs[5], &tables.infoPairs[6]};
  // The local table holds five callback entries followed by the object, info and prefix tables;
  // the prefix callbacks reached through it are the ones FillRecordPairs stores in tables.prefix.
  tables.local = {&tables.localPairs[0], &tables.localPairs[1], &tables.localPairs[2], &tables.localPairs[3],
                  &tables.localPairs[4], &tables.object,        &tables.info,          &tables.prefix};
  parameters.localScannerFunctions = &tables.local;
}

}  // namespace Velqa::CoreSdk
