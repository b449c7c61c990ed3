/*
 * Loads update.dll from beside the running executable when the adapter is built, retrying and
 * logging diagnostics if that fails, and frees it when the adapter is destroyed. A module update
 * opens a separate UpdateLibrary from the caller's program folder. It makes one moduleUpdate call
 * between recreating and removing the download and extraction folders, reads the replaced-file
 * list and closes the library. Engine updates, repair and cleanup go through the CoreSdkLoader
 * fetched from DiObjects, with the update library's proxy config turned into the engine's record.
 * Free helpers check the Authenticode signature, the pending-reboot registry keys and recent Code
 * Integrity error events for those diagnostics.
 */
#include "update/update_adapter.h"

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/process_utilities.h"
#include "common/string_utils.h"
#include "engine/core_sdk_loader.h"
#include "engine/local_scanner_plugin.h"
#include "engine/scanner_update.h"
#include "update/update_backup.h"
#include "fileprotection/path_exists.h"
#include "platform/core/clock.h"
#include "platform/core/last_error.h"
#include "platform/files/module.h"
#include "platform/security/authenticode.h"
#include "platform/tracing/event_log.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

// Number of LoadLibraryExW tries in the constructor. A scaled one-second pause follows every
// failed try, including the last one.
constexpr int kLoadAttempts = 5;

// Shared by the constructor, which passes the executable's folder, and UpdateLibrary::Open, which
// passes the caller's folder.
std::wstring LibraryPathIn(const std::wstring& folder) { return JoinPath(folder, L"update.dll"); }

// The program folder: the parent of the running executable.
std::wstring ProgramFolder() {
  const std::wstring path = GetModulePath(nullptr);
  // Both separator kinds count, so "C:\App\svc.exe" and "C:/App/svc.exe" both give "C:\App" or
  // "C:/App". A path with no separator gives an empty folder.
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// Keeps the numeric Win32 code in the exception's error_code, and the text in what().
std::system_error Win32Error(DWORD error, const std::string& text) {
  return std::system_error(static_cast<int>(error), Platform::Win32Category(), text);
}

template <typename Function>
Function Resolve(HMODULE module, const char* name) {
  // A missing export throws, so an UpdateLibrary never keeps a null function pointer past Open.
  FARPROC address = GetProcAddress(module, name);
  if (!address) throw Win32Error(GetLastError(), fmt::format("Could not find {} function.", name));
  return reinterpret_cast<Function>(address);
}

LONG CallWinVerifyTrust(WINTRUST_DATA& data) {
  // WinVerifyTrust takes a non-const GUID pointer, so the action GUID is copied into a local
  // first.
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  return WinVerifyTrust(nullptr, &action, &data);
}

}  // namespace

UpdateAdapter::UpdateAdapter() {
  const std::wstring path = LibraryPathIn(ProgramFolder());
  DWORD lastError = 0;
  for (int attempt = 1; attempt <= kLoadAttempts; ++attempt) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "Attempt no. {} of loading library {}", attempt,
                 PathToUtf8(path));
    // LOAD_LIBRARY_SEARCH_DEFAULT_DIRS limits dependency lookup to the application folder,
    // System32 and any user-added directories.
    m_module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // On success the handle stays in m_module, and the destructor frees it.
    if (m_module) return;
    // Read at once, before the sleep and the next log call can overwrite the thread's last error.
    lastError = GetLastError();
    std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(Platform::ScaledMilliseconds(1000)));
  }
  Logging::LogError(g_log, "Failed to load update library");
  // Runs before the throw. LogDiagnosticData catches its own exceptions, so the system_error below
  // is always raised.
  LogDiagnosticData(path);
  throw Win32Error(lastError, fmt::format("Failed to load update library {}", PathToUtf8(path)));
}

UpdateAdapter::~UpdateAdapter() {
  if (m_module) FreeLibrary(m_module);
}

LastCoreErrors UpdateAdapter::GetLastCoreErrors() {
  const auto loader = DiObjects::Get<CoreSdk::CoreSdkLoader>();
  if (!loader) throw std::runtime_error("Could not get last update error because CoreSdkLoader was not available");
  // The plugin, its update object and the error record are checked in that order. Any null one
  // gives the same "not initialized" error.
  const auto& plugin = loader->LocalScannerPlugin();
  if (!plugin || !plugin->UpdateObjectRef()) throw std::runtime_error("local scanner core was not initialized");
  auto* record = plugin->UpdateObjectRef()->GetLastError();
  if (!record) throw std::runtime_error("local scanner core was not initialized");
  LastCoreErrors errors;
  errors.system = record->GetSystemError();
  // The three status values are cast to uint32 to fit LastCoreErrors. The system error keeps its
  // own type.
  errors.core = static_cast<std::uint32_t>(record->GetCoreStatus());
  errors.localScanner = static_cast<std::uint32_t>(record->GetLocalScannerStatus());
  errors.updateLibrary = static_cast<std::uint32_t>(record->GetUpdateError());
  return errors;
}

namespace {

std::shared_ptr<CoreSdk::CoreSdkLoader> RequireLoader(const char* what) {
  auto loader = DiObjects::Get<CoreSdk::CoreSdkLoader>();
  // `what` completes the message, e.g. "Could not update engine/vdf because CoreSdkLoader was not
  // available".
  if (!loader) throw std::runtime_error(fmt::format("Could not {} because CoreSdkLoader was not available", what));
  return loader;
}

// The engine's proxy record of the update library's one; null stays null.
struct EngineProxy {
  explicit EngineProxy(const UpdateAbi::UpdateProxyConfig* proxy) {
    if (!proxy) return;
    // Copies the server, port, user and password. The field between port and user is set to zero.
    record = CoreSdk::ProxyRecord{proxy->server, proxy->port, 0, proxy->user, proxy->password};
    // Points into this object's own record, so the EngineProxy must stay alive for the whole
    // engine call. A copy would still point at the original.
    pointer = &record;
  }
  CoreSdk::ProxyRecord record{};
  const CoreSdk::ProxyRecord* pointer = nullptr;
};

UpdateAbi::UpdateExtraDataList ExtraDataList(const std::vector<UpdateAbi::UpdateExtraDataRecord>& records) {
  // An empty vector gives a null data pointer and a count of 0. The list borrows the vector's
  // storage, so `records` must outlive its use.
  return {{UpdateAbi::kExtraDataApiVersion, 0}, records.empty() ? nullptr : records.data(), records.size()};
}

}  // namespace

std::uint32_t UpdateAdapter::UpdateModule(const std::string& moduleId, const std::string& version,
                                          const UpdateAbi::UpdateDirectories& directories,
                                          const UpdateAbi::UpdateNetworkConfig& network,
                                          const UpdateAbi::UpdateCallbacks& callbacks,
                                          const std::vector<UpdateAbi::UpdateExtraDataRecord>& records, bool& updated,
                                          std::uint32_t value, std::vector<std::string>& files) {
  const std::wstring download = Utf8ToWide(directories.downloadFolder);
  const std::wstring extraction = Utf8ToWide(directories.extractionFolder);
  // Each folder is deleted and then created again, so the update always starts from empty folders.
  // If Open throws, the freshly created folders are left in place.
  for (const auto& folder : {download, extraction}) {
    RemoveDirectoryIfExists(folder);
    CreateDirectoryTree(folder);
  }
  // A fresh instance is loaded from directories.programFolder on each call. The adapter's own
  // m_module handle is not used here.
  auto library = UpdateLibrary::Open(Utf8ToWide(directories.programFolder), directories, network, callbacks);
  // Kept in a local so its c_str() stays valid across the moduleUpdate call.
  const std::string compatibilityMode = GetCompatibilityMode();
  const auto list = ExtraDataList(records);
  const std::uint32_t result = library->moduleUpdate(library->instance, moduleId.c_str(), version.c_str(),
                                                     compatibilityMode.c_str(), &list, &updated, value);
  // Read before Close, because the list comes from the live instance.
  files = library->LastUpdatedFiles();
  RemoveDirectoryIfExists(download);
  RemoveDirectoryIfExists(extraction);
  // Also done by the unique_ptr's destructor. Close is idempotent, so both running is harmless.
  library->Close();
  return result;
}

std::uint32_t UpdateAdapter::UpdateEngineAndVdf(const std::string& server, std::uint32_t flag,
                                                const UpdateAbi::UpdateProxyConfig* proxy,
                                                const std::vector<UpdateAbi::UpdateExtraDataRecord>& records,
                                                bool& updated) {
  const auto loader = RequireLoader("update engine/vdf");
  auto list = ExtraDataList(records);
  // Reset first, so `updated` is true only if the engine call sets it.
  updated = false;
  const EngineProxy engineProxy(proxy);
  // A null `proxy` reaches the engine as a null ProxyRecord pointer.
  return loader->UpdateLocalScanner(3, flag, server, engineProxy.pointer, updated, &list);
}

std::uint32_t UpdateAdapter::RepairLocalScannerModulesDirectories(const std::string& server,
                                                                  const UpdateAbi::UpdateProxyConfig* proxy,
                                                                  std::uint32_t& repairFlags,
                                                                  std::uint32_t controlFlags) {
  const auto loader = RequireLoader("repair local scanner modules directories");
  std::string description = "none";
  // Example: server "p" and port 8080 give "p:8080. update server: upd". A proxy with a null
  // server gives "none. update server: upd". With no proxy it is just "none".
  if (proxy)
    description = (proxy->server ? fmt::format("{}:{}", proxy->server, proxy->port) : std::string("none")) +
                  ". update server: " + server;
  Logging::LogDebug(g_log, "Validate and repair local scanner modules directories set with proxy data: {}",
                    description);
  // Repair always sends an empty extra-data list.
  UpdateAbi::UpdateExtraDataList list{{UpdateAbi::kExtraDataApiVersion, 0}, nullptr, 0};
  const EngineProxy engineProxy(proxy);
  // The engine may write back into repairFlags through the reference.
  return loader->RepairLocalScannerModules(server, engineProxy.pointer, repairFlags, controlFlags, &list);
}

std::uint32_t UpdateAdapter::CleanupLocalScannerModulesDirectories() {
  const auto loader = RequireLoader("cleanup local scanner modules directories");
  Logging::LogDebug(g_log, "Cleanup local scanner modules directories");
  const auto plugin = loader->LocalScannerPlugin();
  // The same initialization checks as GetLastCoreErrors, made before the static cleanup call.
  if (!plugin || !plugin->UpdateObjectRef()) throw std::runtime_error("local scanner core was not initialized");
  return static_cast<std::uint32_t>(
      CoreSdk::Update::ScannerUpdate::CleanupLocalScannerModulesDirectories(plugin->UpdateObjectRef(), loader->Logger()));
}

void UpdateAdapter::LogDiagnosticData(const std::wstring& libraryPath) {
  const auto info = [](const std::string& text) { Logging::Log(g_log, Logging::LogSeverity::Information, text); };
  try {
    // VerifyBinary's own severities are dropped, and each of its messages is logged at
    // Information.
    const bool valid = VerifyBinary(libraryPath, [&](Logging::LogSeverity, const std::string& text) { info(text); });
    info(fmt::format("Update library signature valid: {}", valid));
    info(fmt::format("Update library hash: {}", GetFileSha256(libraryPath)));
    info(fmt::format("Windows Update reboot required: {}", IsWindowsUpdateRebootRequired()));
    info(fmt::format("Component Based Servicing reboot pending: {}", IsComponentBasedServicingRebootPending()));
    // Up to five events. The query orders them newest first.
    const auto events = GetCodeIntegrityErrorEvents(5);
    if (events.empty()) {
      info("No Code-Integrity-Errors found.");
    } else {
      info("Code-Integrity-Error events:");
      for (const auto& event : events) info(fmt::format(" - [{}] [Pid={}] {}", event.time, event.processId, event.message));
    }
  } catch (const std::exception& e) {
    // One try covers every step, so the first step that throws skips the rest.
    Logging::LogError(g_log, "Failed to log diagnostic data: {}", e.what());
  }
}

std::unique_ptr<UpdateLibrary> UpdateLibrary::Open(const std::wstring& libraryFolder,
                                                   const UpdateAbi::UpdateDirectories& directories,
                                                   const UpdateAbi::UpdateNetworkConfig& network,
                                                   const UpdateAbi::UpdateCallbacks& callbacks) {
  // Rejected before joining, which would otherwise look for "update.dll" relative to the current
  // directory.
  if (libraryFolder.empty()) throw std::runtime_error("binaryPath should specify the directory with update library");
  const std::wstring path = LibraryPathIn(libraryFolder);
  // The existence check gives a clearer message than LoadLibraryExW's error code for a missing
  // file.
  if (!PathExists(path)) throw std::runtime_error(fmt::format("Can't find file {}.", PathToUtf8OrShortPath(path)));
  // The object is owned before loading, so any throw below runs Close through the destructor.
  auto library = std::make_unique<UpdateLibrary>();
  library->module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!library->module)
    throw Win32Error(GetLastError(), fmt::format("Could not load {} library.", PathToUtf8OrShortPath(path)));
  // From here on the library's destructor destroys the instance and frees the module.
  library->create = Resolve<UpdateAbi::UpdateCreateV8Function>(library->module, UpdateAbi::kUpdateCreateV8);
  library->destroy = Resolve<UpdateAbi::UpdateDestroyV2Function>(library->module, UpdateAbi::kUpdateDestroyV2);
  library->moduleUpdate =
      Resolve<UpdateAbi::UpdateModuleUpdateV5Function>(library->module, UpdateAbi::kUpdateModuleUpdateV5);
  library->getLastUpdatedFiles =
      Resolve<UpdateAbi::UpdateGetLastUpdatedFilesFunction>(library->module, UpdateAbi::kUpdateGetLastUpdatedFiles);
  library->getUpdateVersion =
      Resolve<UpdateAbi::UpdateGetUpdateVersionFunction>(library->module, UpdateAbi::kUpdateGetUpdateVersion);
  // create writes the new handle into library->instance.
  const std::uint32_t result =
      library->create({UpdateAbi::kCreateApiVersion, 0}, directories, network, callbacks, &library->instance);
  // On a nonzero result, destroying the unique_ptr runs Close. Close destroys any instance create
  // did write and frees the module.
  if (result != 0) throw std::runtime_error(fmt::format("Can't initialize update {}", result));
  return library;
}

void UpdateLibrary::Close() {
  // The instance is destroyed before the module is freed, because destroy is code inside that
  // module.
  if (instance) {
    destroy(&instance);
    // Nulling both handles makes a repeated Close a no-op.
    instance = nullptr;
  }
  if (module) {
    FreeLibrary(module);
    module = nullptr;
  }
}

std::vector<std::string> UpdateLibrary::LastUpdatedFiles() {
  const char** files = nullptr;
  std::uint64_t count = 0;
  UpdateAbi::UpdateReleaseFilesFunction release = nullptr;
  // The array belongs to the library. The library hands back its own release function for it.
  getLastUpdatedFiles(instance, &files, &count, &release);
  std::vector<std::string> paths;
  // A null array gives an empty result. A null entry becomes "", so the result keeps one entry per
  // counted position.
  for (std::uint64_t i = 0; files && i < count; ++i) paths.emplace_back(files[i] ? files[i] : "");
  // The strings are already copied, so releasing the array is safe here. It is skipped when no
  // release function is returned.
  if (release) release(&files);
  return paths;
}

bool VerifyBinary(const std::wstring& path,
                  const std::function<void(Logging::LogSeverity, const std::string&)>& callback) {
  // The fields are size, file path, file handle and known subject. Only the path is given.
  WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), path.c_str(), nullptr, nullptr};
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  // Revocation is checked for every certificate in the chain, not only the leaf.
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  // The VERIFY action allocates state data that must be freed by the CLOSE call below on this same
  // structure.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  const LONG result = CallWinVerifyTrust(data);
  // Uses the short path when the path can't be converted to UTF-8.
  const std::string utf8 = PathToUtf8OrShortPath(path);
  // There are three outcomes: valid logs at Debug, unsigned at Information, and any other code at
  // Warning along with its number.
  if (result == 0)
    callback(Logging::LogSeverity::Debug, fmt::format("VerifyBinary - Authenticode signature is valid for {}", utf8));
  else if (result == TRUST_E_NOSIGNATURE)
    callback(Logging::LogSeverity::Information,
             fmt::format("VerifyBinary - No authenticode signature found for {}", utf8));
  else
    callback(Logging::LogSeverity::Warning,
             fmt::format("VerifyBinary - Authenticode signature could not be validated for {}. Error: {}", utf8,
                         result));
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  // Its result is ignored. The call only releases the state data opened by the VERIFY call.
  CallWinVerifyTrust(data);
  return result == 0;
}

std::vector<EventSummaryRecord> GetCodeIntegrityErrorEvents(std::size_t maximum) {
  try {
    // Level 2 is the Error level. Reverse direction returns the newest events first.
    EVT_HANDLE query = EvtQuery(nullptr, L"Microsoft-Windows-CodeIntegrity/Operational", L"*[System[(Level=2)]]",
                                EvtQueryChannelPath | EvtQueryReverseDirection);
    if (!query) {
      Logging::LogWarning(g_log, "Failed to create query (error: {})", GetLastError());
      return {};
    }
    EVT_HANDLE metadata = EvtOpenPublisherMetadata(nullptr, L"Microsoft-Windows-CodeIntegrity", nullptr, 0, 0);
    // A metadata failure only logs a Warning, and rendering goes ahead with the null metadata
    // handle.
    if (!metadata) Logging::LogWarning(g_log, "Failed to open publisher metadata (error: {})", GetLastError());
    return RenderEventRecords(query, metadata, maximum);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Error in GetCodeIntegrityErrorEvents: {}", e.what());
    return {};
  }
}

bool RegistryKeyExists(HKEY root, const std::wstring& key) {
  HKEY opened = nullptr;
  // Opened only to test that the key exists, then closed at once.
  const LSTATUS status = RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened);
  if (status == ERROR_SUCCESS) {
    RegCloseKey(opened);
    return true;
  }
  // A missing key returns false silently. Other failures, such as access denied, also return false
  // but log a Warning.
  if (status != ERROR_FILE_NOT_FOUND) Logging::LogWarning(g_log, "Failed to open registry key: {}", status);
  return false;
}

bool IsWindowsUpdateRebootRequired() {
  // The key exists only while Windows Update is waiting for a restart. Its presence is the whole
  // test.
  return RegistryKeyExists(HKEY_LOCAL_MACHINE,
                           L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired");
}

bool IsComponentBasedServicingRebootPending() {
  // The same presence test, on the key Component Based Servicing sets while a reboot is pending.
  return RegistryKeyExists(HKEY_LOCAL_MACHINE,
                           L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending");
}

}  // namespace Velqa::Tarvex
