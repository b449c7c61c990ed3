/*
 * Registers the AMSI provider DLL in the registry for each architecture the machine can run, then
 * loads the plug-in library and starts it with a record of callbacks, paths and settings. Start
 * checks for its dependencies, registers the provider, builds the start record, keeps the returned
 * context in a holder, pushes the stored settings and reports status 1. Stop clears the context
 * before releasing the holder and reports status 0. Both run under the engine lock, while the
 * status and alert callbacks have their own lock and are called outside it.
 */
#include "amsi/amsi_engine.h"

#include <cwchar>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "amsi/abi/amsi_abi.h"
#include "amsi/amsi_callback.h"
#include "amsi/amsi_configurator_service.h"
#include "common/telemetry_callbacks.h"
#include "common/data_folders.h"
#include "common/date_time.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/json_text.h"
#include "common/os_info.h"
#include "common/product_settings.h"
#include "common/string_utils.h"
#include "common/tvx_category.h"
#include "engine/core_sdk_loader.h"
#include "fileprotection/realtime_protection_service.h"
#include "fileprotection/remediation_callbacks.h"
#include "fileprotection/remediation_wrapper.h"
#include "platform/core/last_error.h"
#include "platform/files/file.h"
#include "platform/files/file_info.h"
#include "platform/files/module.h"
#include "platform/processes/os_version.h"
#include "platform/registry/registry.h"

namespace Velqa::Tarvex {

namespace {

// The service's own log, for the lines that are not the engine's.
const Logging::Logger g_fileLog("Tarvex");

constexpr std::uint16_t kX86 = 0;
constexpr std::uint16_t kX64 = 9;
constexpr std::uint16_t kArm64 = 12;
constexpr std::uint16_t kUnknown = 0xFFFF;
constexpr std::uint32_t kNotSupported = 50;
constexpr std::uint32_t kOldWinVersion = 120;

constexpr char kClassId[] = "00000001-3DCC-4B48-A82E-E2071FE58E05";
constexpr wchar_t kClassKey[] = L"Software\\Classes\\CLSID\\{%hs}";
constexpr wchar_t kServerKey[] = L"Software\\Classes\\CLSID\\{%hs}\\InProcServer32";
constexpr wchar_t kProvidersKey[] = L"Software\\Microsoft\\AMSI\\Providers\\{%hs}";
constexpr const wchar_t* kFixedKeys[] = {
    L"SOFTWARE\\Classes\\VelqaAmsiLib.IVelqaAntimalwareProvider",
    L"SOFTWARE\\Classes\\VelqaAmsiLib.IVelqaAntimalwareProvider.1",
    L"SOFTWARE\\Classes\\TypeLib\\{F5944B0A-5EFD-4AE4-86B3-37DEDE1AB9EB}",
    L"SOFTWARE\\Classes\\Interface\\{B7F0A0A8-0364-4F1C-A3C7-C53E2563B317}",
};

// Puts the class id into one of the key templates through %hs, so kClassKey becomes
// "Software\\Classes\\CLSID\\{" plus the id plus "}"; the buffer holds 260 wide characters.
std::wstring KeyPath(const wchar_t* format) {
  wchar_t buffer[260];
  std::swprintf(buffer, 260, format, kClassId);
  return buffer;
}

// Converts a PE machine value into the architecture numbering that the system-information fallback
// returns, so both paths of QueryArchitecture can be compared with the same constants.
std::uint16_t ArchitectureOfMachine(USHORT machine) {
  switch (machine) {
    case IMAGE_FILE_MACHINE_I386: return kX86;
    case IMAGE_FILE_MACHINE_AMD64: return kX64;
    case IMAGE_FILE_MACHINE_ARM64: return kArm64;
    default: return kUnknown;
  }
}

// The native (or this process's) architecture: IsWow64Process2 first, the
// system information second.
std::uint16_t QueryArchitecture(bool native) {
  // Returns kUnknown if kernel32 cannot be found. IsWow64Process2 is looked up at run time so that
  // systems without it use the system-information path instead.
  HMODULE kernel32 = GetModuleHandleW(L"kernel32");
  if (!kernel32) return kUnknown;
  using IsWow64Process2Function = BOOL (*)(HANDLE, USHORT*, USHORT*);
  if (auto query = reinterpret_cast<IsWow64Process2Function>(
          reinterpret_cast<void*>(GetProcAddress(kernel32, "IsWow64Process2")))) {
    USHORT processMachine = 0, nativeMachine = 0;
    if (query(GetCurrentProcess(), &processMachine, &nativeMachine)) {
      if (native) return ArchitectureOfMachine(nativeMachine);
      // An unknown process machine means the process is not running under WOW64, so its
      // architecture is the native one.
      return ArchitectureOfMachine(processMachine == IMAGE_FILE_MACHINE_UNKNOWN ? nativeMachine : processMachine);
    }
  }
  SYSTEM_INFO info{};
  if (native)
    GetNativeSystemInfo(&info);
  else
    GetSystemInfo(&info);
  // Returns the raw wProcessorArchitecture, so the kX86, kX64 and kArm64 values must match that
  // field's numbering.
  return info.u.s.wProcessorArchitecture;
}

// Reads the build number through RtlGetVersion and returns 0 if ntdll, the function or the call is
// unavailable.
DWORD WindowsBuild() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return 0;
  using RtlGetVersionFunction = NTSTATUS (*)(PRTL_OSVERSIONINFOW);
  auto query = reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (!query) return 0;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  return query(&info) == 0 ? info.dwBuildNumber : 0;
}

bool EntryExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring ExecutableFolder() { return GetModuleDirectory(nullptr); }

// Creates or opens the HKLM key in the given registry view and writes a REG_SZ value, where a null
// name means the default value. Returns 0 on success, otherwise the Win32 status.
std::uint32_t WriteValue(const std::wstring& keyPath, const wchar_t* name, const std::wstring& data, DWORD view) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_WRITE | view, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return static_cast<std::uint32_t>(status);
  // The size is in bytes and counts the terminating null with 2-byte characters, so "Both" takes
  // (4+1)*2 = 10 bytes.
  status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * 2));
  RegCloseKey(key);
  return static_cast<std::uint32_t>(status);
}

// Deletes a key and all its subkeys by opening its parent and removing the leaf. Trailing
// separators are trimmed first, so "A\\B\\C\\" gives parent "A\\B" and leaf "C". A path without a
// separator has an empty parent, so the leaf is deleted directly under HKEY_LOCAL_MACHINE.
std::uint32_t DeleteKeyTree(const std::wstring& keyPath, DWORD view) {
  if (keyPath.empty()) return ERROR_INVALID_PARAMETER;
  std::wstring path = keyPath;
  while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  const std::size_t cut = path.find_last_of(L"\\/");
  const std::wstring parent = cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
  const std::wstring leaf = cut == std::wstring::npos ? path : path.substr(cut + 1);
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, parent.c_str(), 0, KEY_WRITE | view, &key);
  if (status != ERROR_SUCCESS) return static_cast<std::uint32_t>(status);
  status = RegDeleteTreeW(key, leaf.c_str());
  RegCloseKey(key);
  return static_cast<std::uint32_t>(status);
}

// Requires Windows 10 and a valid view for the candidate's architecture. It writes the class name,
// the in-process server path, the threading model and the provider entry in that order, and stops
// at the first failed write with its status.
std::uint32_t RegisterCandidate(const AmsiProviderCandidate& candidate, std::wstring displayName) {
  if (!IsWindowsVersionOrGreater(10, 0, 0)) return kOldWinVersion;
  if (displayName.empty()) displayName = L"Velqa";
  DWORD view = 0;
  if (const std::uint32_t result = CheckArchitectureView(candidate.architecture, view)) return result;
  if (auto r = WriteValue(KeyPath(kClassKey), nullptr, displayName, view)) return r;
  if (auto r = WriteValue(KeyPath(kServerKey), nullptr, candidate.path, view)) return r;
  if (auto r = WriteValue(KeyPath(kServerKey), L"ThreadingModel", L"Both", view)) return r;
  return WriteValue(KeyPath(kProvidersKey), nullptr, displayName, view);
}

// Deletes the class and provider trees plus the fixed interface and type-library keys. The result
// is 0 when the class tree was removed and the providers result otherwise; failures on the fixed
// keys are not reported.
std::uint32_t UnregisterCandidate(const AmsiProviderCandidate& candidate) {
  if (!IsWindowsVersionOrGreater(10, 0, 0)) return kOldWinVersion;
  DWORD view = 0;
  if (const std::uint32_t result = CheckArchitectureView(candidate.architecture, view)) return result;
  const std::uint32_t classResult = DeleteKeyTree(KeyPath(kClassKey), view);
  const std::uint32_t providersResult = DeleteKeyTree(KeyPath(kProvidersKey), view);
  for (const wchar_t* key : kFixedKeys) DeleteKeyTree(key, view);
  return classResult == 0 ? 0 : providersResult;
}

// Logs each candidate's result in hex, as a warning when it is nonzero and as information when it
// is 0.
void LogResults(const Logging::Logger& log, const std::vector<AmsiProviderCandidate>& candidates, const char* what) {
  for (const auto& candidate : candidates) {
    const auto level = candidate.result ? Logging::LogSeverity::Warning : Logging::LogSeverity::Information;
    Logging::Log(log, level, "{} \"{}\" returned {:#x}", what, PathToUtf8(candidate.path), candidate.result);
  }
}

// Builds the JSON text that Start hands to the plug-in as startJson: data, log and temp
// directories, unique id, WSC app name and install date.
std::string BuildStartJson() {
  Json::Value start(Json::objectValue);
  start["dataDirectory"] = PathToUtf8(GetAmsiDataDirectory());
  start["logsDirectory"] = PathToUtf8(GetDataDirectory(L"logs"));
  start["tempDirectory"] = PathToUtf8(GetProgramDataTempDirectory());
  start["uniqueId"] = GetUniqueId(true);
  start["wscAppName"] = GetWscAppName();
  start["installDate"] = GetInstallDateText();
  return JsonToString(start);
}

// The plug-in's context handle, or null with the reason in the last error.
void* LoadAndStartPlugin(const Amsi::AmsiPluginStartRecord* record) {
  if (!record) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Looks for the library in the "amsi" subfolder of the executable's folder first, then in that
  // folder itself.
  const std::wstring folder = ExecutableFolder();
  HMODULE module = LoadLibraryW((folder + L"amsi\\" + L"vqamsitvx.dll").c_str());
  if (!module) module = LoadLibraryW((folder + L"vqamsitvx.dll").c_str());
  if (!module) return nullptr;
  auto initialize = reinterpret_cast<Amsi::Initialize2Function>(
      reinterpret_cast<void*>(GetProcAddress(module, Amsi::kInitialize2)));
  // Saves the error code before FreeLibrary and restores it afterwards, so the caller reads the
  // lookup failure and not a code from the unload.
  if (!initialize) {
    const DWORD error = GetLastError();
    FreeLibrary(module);
    SetLastError(error);
    return nullptr;
  }
  void* context = initialize(record);
  // Clears the last error on success, so a caller that checks it after a non-null context never
  // reads an old code.
  const DWORD error = context ? 0 : GetLastError();
  SetLastError(error);
  return context;
}

}  // namespace

// Chooses the registry view for an architecture and leaves viewFlag unchanged on refusal. An
// unknown architecture becomes this process's architecture. x86 uses the 32-bit view and x64 or
// ARM64 the 64-bit view. For example, a Win32 candidate on an ARM64 machine gets KEY_WOW64_32KEY
// and 0.
std::uint32_t CheckArchitectureView(std::uint16_t architecture, DWORD& viewFlag) {
  const std::uint16_t native = QueryArchitecture(true);
  if (architecture == kUnknown) architecture = QueryArchitecture(false);
  DWORD flag = 0;
  if (architecture == kX86)
    flag = KEY_WOW64_32KEY;
  else if (architecture == kX64 || architecture == kArm64)
    flag = KEY_WOW64_64KEY;
  else
    return kNotSupported;
  // Rejects combinations the machine cannot run: any 64-bit candidate on x86, ARM64 on x64, and
  // x64 on ARM64.
  if (native == kX86 && architecture != kX86) return kNotSupported;
  if (native == kX64 && architecture == kArm64) return kNotSupported;
  if (native == kArm64 && architecture == kX64) return kNotSupported;
  viewFlag = flag;
  return 0;
}

std::vector<AmsiProviderCandidate> BuildAmsiProviderCandidates() {
  const std::uint16_t native = QueryArchitecture(true);
  const std::uint16_t process = QueryArchitecture(false);
  // Win32 is always a candidate, and at most one 64-bit candidate is added to match the native
  // architecture.
  std::vector<AmsiProviderCandidate> candidates{{"Win32", kX86, {}, 0}};
  if (native == kX64) candidates.push_back({"x64", kX64, {}, 0});
  // If WindowsBuild fails it returns 0, which selects the "ARM64" folder the same way as any build
  // below 22000.
  if (native == kArm64) candidates.push_back({WindowsBuild() < 22000 ? "ARM64" : "ARM64X", kArm64, {}, 0});
  const std::wstring folder = ExecutableFolder();
  for (auto& candidate : candidates) {
    const std::wstring name = Utf8ToWide(candidate.folder);
    std::vector<std::wstring> places{folder + L"amsi\\" + name + L"\\vqamsi.dll", folder + name + L"\\vqamsi.dll"};
    // Only the candidate that matches this process's architecture may use the bare vqamsi.dll in
    // the executable's folder. For an x64 process on x64, the x64 candidate checks amsi\\x64, then
    // x64, then the folder itself, while Win32 checks only its two subfolders.
    if (candidate.architecture == process) places.push_back(folder + L"vqamsi.dll");
    for (const auto& place : places) {
      // The first existing place wins. If none exists, the path stays empty and
      // RegisterAmsiProvider records ERROR_MOD_NOT_FOUND for that candidate.
      if (EntryExists(place)) {
        candidate.path = place;
        break;
      }
    }
  }
  return candidates;
}

AmsiEngine::AmsiEngine(const FileOperations::FileOperationsTableV2& fileOperations)
    : m_log("Amsi"), m_fileOperations(fileOperations) {}

// Stop returns at once when nothing is loaded, so destroying an engine that never started is
// harmless.
AmsiEngine::~AmsiEngine() { Stop(); }

// The context is set exactly while the holder is, and reading it takes no lock,
// so a status callback that asks from inside Start or Stop cannot deadlock.
bool AmsiEngine::IsLoaded() const { return m_context.load() != nullptr; }

void AmsiEngine::SetStatusCallback(StatusCallback callback) {
  std::lock_guard guard(m_callbackLock);
  m_onStatus = std::move(callback);
}

void AmsiEngine::SetAlertCallback(AlertCallback callback) {
  std::lock_guard guard(m_callbackLock);
  m_onAlert = std::move(callback);
}

// Copies the callback under the lock and calls it outside the lock, so the callback can replace
// itself through SetStatusCallback without deadlocking.
void AmsiEngine::NotifyStatus(ProtectionStatus status) {
  StatusCallback callback;
  {
    std::lock_guard guard(m_callbackLock);
    callback = m_onStatus;
  }
  if (callback) callback(status);
}

void AmsiEngine::FireAlert(const AmsiAlert& alert) {
  AlertCallback callback;
  {
    std::lock_guard guard(m_callbackLock);
    callback = m_onAlert;
  }
  if (callback) callback(alert);
}

void AmsiEngine::Start() {
  std::lock_guard guard(m_engineLock);
  // A second Start while the plug-in is loaded does nothing.
  if (m_holder) return;
  Logging::Log(m_log, Logging::LogSeverity::Information, "Engine start");
  const auto loader = DiObjects::Get<CoreSdk::CoreSdkLoader>();
  if (!loader) throw std::runtime_error("missing coresdk");
  if (!DiObjects::Get<IRealTimeProtectionService>()) {
    Logging::LogError(m_log, "Rtp service is not available. Cannot start Amsi.");
    ThrowTvxError("Rtp service is not available. Cannot start Amsi", 40033);
  }
  if (!IsRtpPermanentEnabled()) {
    Logging::LogWarning(m_log, "Real-time scanning is permanently disabled. Skip Amsi start.");
    ThrowTvxError("Real-time scanning is permanently disabled. Cannot start Amsi", 40034);
  }
  // Registration failures are only logged and do not stop the start.
  RegisterAmsiProvider(Utf8ToWide(GetWscAppName()));
  const std::string startJson = BuildStartJson();

  const Logging::LogCallbacksV2 logCallbacks = Logging::GetLogCallbacksV2();
  Amsi::RemediationCallbackRecord remediation{};
  // Without a remediation wrapper, the record stays zeroed and the plug-in gets null callbacks.
  if (const auto wrapper = DiObjects::Get<RemediationWrapper>()) {
    remediation.genericContext = wrapper.get();
    remediation.genericCallback = reinterpret_cast<void*>(&RemediationGenericCallback);
    remediation.malwareContext = wrapper.get();
    remediation.malwareCallback = reinterpret_cast<void*>(&RemediationMalwareCallback);
  } else {
    Logging::LogWarning(g_fileLog, "Can't create RemediationGenericCallback, remediation doesn't exist.");
    Logging::LogWarning(g_fileLog, "Can't create RemediationMalwareCallback, remediation doesn't exist.");
  }
  // The record points to locals such as logCallbacks, remediation and startJson, which stay alive
  // only until Start returns.
  Amsi::AmsiPluginStartRecord record{};
  record.size = sizeof record;
  record.logCallbacks = &logCallbacks;
  record.telemetryCallbacks = GetTelemetryCallbacks();
  record.remediationCallbacks = &remediation;
  record.fileOperations = &m_fileOperations;
  record.callback = &AmsiPluginCallback;
  record.callbackContext = this;
  record.coreInitializer = loader->InitializeParameters();
  record.reserved = nullptr;
  record.startJson = startJson.c_str();

  void* context = LoadAndStartPlugin(&record);
  if (!context) throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category());
  // The holder is set before the context, which matches IsLoaded's rule that a non-null context
  // means a holder exists.
  m_holder.reset(new AmsiPluginHolder{context});
  m_context.store(context);
  Logging::Log(m_log, Logging::LogSeverity::Information, "'{}' loaded successfully", Amsi::kPluginFile);

  // Settings are pushed only after the context is stored, so the configurator sees a loaded
  // plug-in; this step is skipped if the registered configurator is not an
  // AmsiConfiguratorService.
  if (const auto configurator =
          std::dynamic_pointer_cast<AmsiConfiguratorService>(DiObjects::Get<IAmsiConfiguratorService>()))
    configurator->ApplyAmsiSettings();
  NotifyStatus(1);
}

void AmsiEngine::Stop() {
  std::lock_guard guard(m_engineLock);
  if (!m_holder) return;
  try {
    Logging::Log(m_log, Logging::LogSeverity::Information, "Engine stopping");
    // Callbacks arriving from here on find no context and answer 6.
    m_closing.store(true);
    // The context is cleared before the holder is released, so IsLoaded reports false while the
    // plug-in is being torn down.
    m_context.store(nullptr);
    // Sets m_closing back to false when the try block ends, including when the holder release
    // throws.
    OnScopeExit reopened([this] { m_closing.store(false); });
    m_holder.reset();
    Logging::Log(m_log, Logging::LogSeverity::Information, "'{}' unloaded successfully", Amsi::kPluginFile);
    NotifyStatus(0);
  } catch (const std::exception& e) {
    Logging::LogWarning(m_log, "Failed to stop the engine: {}", e.what());
  }
}

bool AmsiEngine::ReloadLocalEngine() {
  std::lock_guard guard(m_engineLock);
  try {
    // Having no engine counts as success, but a holder without a context does not.
    if (!m_holder) return true;
    if (!m_holder->context) return false;
    // Finds the plug-in module that is already loaded by its file name, without loading it again,
    // and calls its action export with the reload code; a return of 0 means success.
    HMODULE module = GetModuleHandleA(Amsi::kPluginFile);
    if (!module) return false;
    auto action =
        reinterpret_cast<Amsi::ActionFunction>(reinterpret_cast<void*>(GetProcAddress(module, Amsi::kAction)));
    if (!action) return GetLastError() == 0;
    return action(m_holder->context, Amsi::kActionReloadLocalEngine, 0, 0) == 0;
  } catch (const std::exception& e) {
    Logging::LogWarning(m_log, "Failed to reload local engine: {}", e.what());
    return false;
  }
}

void AmsiEngine::RegisterAmsiProvider(const std::wstring& displayName) {
  auto candidates = BuildAmsiProviderCandidates();
  for (auto& candidate : candidates)
    candidate.result = candidate.path.empty() ? ERROR_MOD_NOT_FOUND : RegisterCandidate(candidate, displayName);
  LogResults(m_log, candidates, "Register");
}

void AmsiEngine::UnregisterAmsiProvider() {
  auto candidates = BuildAmsiProviderCandidates();
  // Unregistration runs for every candidate, even ones with no DLL path, because it only deletes
  // registry keys.
  for (auto& candidate : candidates) candidate.result = UnregisterCandidate(candidate);
  LogResults(m_log, candidates, "Unregister");
}

// Returns null when no engine is registered or when the registered engine is not an AmsiEngine.
std::shared_ptr<AmsiEngine> FindEngine() {
  return std::dynamic_pointer_cast<AmsiEngine>(DiObjects::Get<IAmsiEngine>());
}

}  // namespace Velqa::Tarvex
