/*
 * Reads the one-time install configuration JSON through a JsonStorage bound to the file path, and
 * pushes its settings into the product configuration, the application settings and the real-time
 * module. Load first deletes a left-over ".deleted" backup, then returns a configurator only when
 * the file exists. Validate and Parses check the file. ApplyPreloadConfiguration runs early.
 * ApplyConfiguration applies the protections and the quarantine migration and deletes the file
 * only at the end, so a run that stops early leaves the file for the next start. The rollout
 * helpers hash an installation id into one of 100 buckets to choose a setting value.
 */
#include "service/install_configurator.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include <json/reader.h>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/logging.h"
#include "common/path_normalization.h"
#include "common/product_settings.h"
#include "common/string_utils.h"
#include "common/telemetry_reporter.h"
#include "platform/core/clock.h"
#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/files/file.h"
#include "service/realtime_protection_sdk.h"

namespace fs = std::filesystem;

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

constexpr const wchar_t* kFileName = L"TvxInstall.config";
constexpr const wchar_t* kBackupSuffix = L".deleted";
constexpr int kRemoveAttempts = 6;
constexpr DWORD kRemovePauseMs = 200;
// Status from the real-time module that ApplyProtectedFolders and ApplyProtectedRegistryKeys treat
// like success, so re-running over an item that is already protected reports no error.
constexpr DWORD kAlreadyProtected = 52;
constexpr std::int32_t kRegistryKeyKind = 0;
constexpr std::int32_t kFolderKind = 2;
constexpr const char* kGatedEdition = "dwrk3.melnox";
// IsTestAutomationId compares the marker only when it has this length, so an unset marker never
// matches any id.
constexpr std::size_t kTestAutomationIdLength = 33;
// The FNV-1a 64-bit offset basis and prime used by RolloutBucket.
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// The decimal text of a module status, used in telemetry fields.
std::string RtpStatusText(DWORD status) { return std::to_string(status); }

// Whether the path exists; a failed query other than not-found throws, as `exists` does.
bool Exists(const std::wstring& path, DWORD& attributes) {
  // When this returns false, `attributes` holds INVALID_FILE_ATTRIBUTES, so callers read it only
  // after a true result.
  attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
  // Carries the Win32 code, for example access denied, so Load fails instead of treating an
  // unreadable path as missing.
  throw fs::filesystem_error("exists", fs::path(PathToUtf8(path)),
                             std::error_code(static_cast<int>(error), Platform::Win32Category()));
}

// The id of an installation that joins every rollout whatever its edition:
// "Rollout.TestAutomationId" of the product configuration, only when it has the
// marker's length, which no installation id has.
bool IsTestAutomationId(const std::string& uniqueId) {
  const std::string marker = GetConfigStorage().Get("Rollout.TestAutomationId", "");
  // Both conditions must hold: a marker of the wrong size matches no id, even an id with the same
  // text.
  return marker.size() == kTestAutomationIdLength && uniqueId == marker;
}

}  // namespace

InstallConfigurator::InstallConfigurator(std::wstring path) : m_path(std::move(path)) { m_storage.SetFilePath(m_path); }

std::shared_ptr<InstallConfigurator> InstallConfigurator::Load(const std::wstring& directory) {
  const std::wstring file = JoinPath(directory, kFileName);
  const std::wstring backup = file + kBackupSuffix;
  DWORD attributes = 0;
  if (Exists(backup, attributes)) {
    // The backup of a file that could not be deleted is often read-only; it goes all the same.
    SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_NORMAL);
    // `attributes` still holds the backup's value from the check above, so a directory of that
    // name goes through RemoveDirectoryW. Neither removal result is checked, and a failed removal
    // leaves the backup for the next Load.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
      RemoveDirectoryW(backup.c_str());
    else
      DeleteFileW(backup.c_str());
    Logging::LogDebug(g_log, "Cleaned install config backup {}", backup);
  }
  // A missing config gives null. The backup cleanup above has already run in either case.
  if (!Exists(file, attributes)) {
    Logging::LogDebug(g_log, "No install config exists at {}", file);
    return nullptr;
  }
  Logging::LogDebug(g_log, "Install config found at {}", file);
  auto configurator = std::make_shared<InstallConfigurator>(file);
  Logging::LogDebug(g_log, "Install config loaded");
  return configurator;
}

bool InstallConfigurator::Parses() const {
  // Opens with full sharing so the file can be read even while another process holds it open for
  // writing or deletion.
  HANDLE file = CreateFileW(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string text;
  char buffer[4096];
  DWORD read = 0;
  bool ok = true;
  while ((ok = ReadFile(file, buffer, sizeof buffer, &read, nullptr) != FALSE) && read > 0) text.append(buffer, read);
  CloseHandle(file);
  // A read error counts as not parsing, even when part of the text was read.
  if (!ok) return false;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value document;
  std::string errors;
  try {
    // Only the parse result matters; the parsed document and the error text are thrown away.
    return reader->parse(text.data(), text.data() + text.size(), &document, &errors);
  } catch (const Json::Exception&) {  // nested deeper than the reader goes
    return false;
  }
}

std::wstring InstallConfigurator::CanonicalizePath(const std::string& text) {
  try {
    const std::wstring wide = Utf8ToWideSimple(text);
    fs::path host;
    // A failed conversion is thrown with GetLastError, so it reaches the same handler as a failure
    // of canonical.
    if (!Platform::ToHostPath(wide, host))
      throw fs::filesystem_error("canonical", fs::path(text),
                                 std::error_code(static_cast<int>(GetLastError()), Platform::Win32Category()));
    // fs::canonical throws when the path does not exist, so a listed path that is missing on this
    // machine also gives an empty result.
    return Platform::ToWindowsPath(fs::canonical(host));
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "InstallConfig: Failed to canonicalize <{}>. Error <{}>", text, e.what());
    ReportTelemetryError("InstallConfig: Failed to canonicalize path", {{"Path", text}, {"exception", e.what()}});
    // Every failure is logged, reported as telemetry and returned as an empty string, which
    // GetPaths takes as its error signal.
    return {};
  }
}

std::set<std::wstring> InstallConfigurator::GetPaths(const std::string& key) {
  std::set<std::wstring> paths;
  try {
    // Each entry is canonicalized on its own. The set sorts the results and drops duplicates, so
    // two spellings of one folder become one path.
    for (const std::string& text : m_storage.Get(key, std::vector<std::string>{})) {
      std::wstring canonical = CanonicalizePath(text);
      // A failed entry sets m_error, but the remaining entries are still collected. The flag is
      // never cleared here, so it stays set until Validate resets it.
      if (canonical.empty())
        m_error = true;
      else
        paths.insert(std::move(canonical));
    }
  } catch (const std::exception& e) {
    // A failure while reading the list returns the paths collected before it, and also sets the
    // flag.
    m_error = true;
    Logging::LogError(g_log, "InstallConfig: Failed to get value from config file. Error <{}>", e.what());
    ReportTelemetryError("InstallConfig: Failed to get value.", {{"exception", e.what()}});
  }
  return paths;
}

std::set<std::string> InstallConfigurator::GetRegistryKeys(const std::string& key) {
  // Registry keys are taken as written, with no canonicalization or existence check. A read
  // failure propagates to the caller; the set only removes duplicates.
  const std::vector<std::string> keys = m_storage.Get(key, std::vector<std::string>{});
  return {keys.begin(), keys.end()};
}

bool InstallConfigurator::Validate() {
  for (const char* key : {"TrustedProcesses", "ProtectedFolders"}) {
    // Reset before each key so that a flag left by an earlier GetPaths call does not fail this
    // check. The first key with an unresolved entry ends validation.
    m_error = false;
    GetPaths(key);
    if (m_error) return false;
  }
  // Reached only when both path lists resolved completely.
  return ValidateQuarantineSourcePath();
}

void InstallConfigurator::ApplyPreloadConfiguration() {
  try {
    // Copied even when absent, so a config without "ProductType" writes the empty default into the
    // product configuration, which IsGatedEdition later reads.
    GetConfigStorage().Set("ProductType", m_storage.Get("ProductType", ""));
    SetDisableHttp2(m_storage.Get("Http2Disabled", false));
    for (const char* key : {"Core.FalsePositiveCloud.Endpoint", "Core.ProtectionCloud.Endpoint", "Core.UrlCloud.Endpoint"}) {
      const std::string endpoint = m_storage.Get(key, "");
      // A missing or empty endpoint leaves the existing setting unchanged.
      if (!endpoint.empty()) GetConfigStorage().Set(key, endpoint);
    }
    for (const char* key : {"ExcludedPaths", "ExcludedProcesses", "ExcludedHashes"}) {
      const std::vector<std::string> list = m_storage.Get(key, std::vector<std::string>{});
      // A missing or empty list keeps the stored exclusions; a non-empty list replaces the list
      // stored under the same key.
      if (list.empty()) continue;
      for (const std::string& entry : list)
        Logging::Log(g_log, Logging::LogSeverity::Information, "InstallConfig: Apply exclusion list {}. Path <{}>", key,
                     entry);
      GetAppSettingsStorage().SetStringList(key, list);
    }
  } catch (const std::exception& e) {
    // Any exception stops the remaining steps and is only logged, with no telemetry report.
    Logging::LogError(g_log, "InstallConfig: Failed to apply pre-load installation configuration. Error <{}>",
                      e.what());
  }
}

void InstallConfigurator::ApplyConfiguration() {
  Logging::Log(g_log, Logging::LogSeverity::Information, "InstallConfig: Applying installation configuration from <{}>",
               m_path);
  try {
    // Without the registered module nothing is applied and the file is kept, so the whole
    // configuration can still be applied at a later start.
    const auto module = DiObjects::Get<IRealtimeProtectionSDK>();
    if (!module) {
      Logging::LogError(g_log, "InstallConfig: Failed to apply config because no RtpSdk was registered");
      return;
    }
    // Module errors inside these three steps are logged per item and do not stop the run. An
    // exception from reading the file or from MigrateQuarantine skips RemoveConfigFile, so the
    // file is kept.
    ApplyTrustedProcesses(*module);
    ApplyProtectedFolders(*module);
    ApplyProtectedRegistryKeys(*module);
    MigrateQuarantine();
    // Runs last, so the file is removed only after every step before it has returned.
    RemoveConfigFile();
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "InstallConfig: Failed to apply config. Error <{}>", e.what());
    ReportTelemetryError("InstallConfig: Failed to apply config.", {{"exception", e.what()}});
  }
}

void InstallConfigurator::ApplyTrustedProcesses(IRealtimeProtectionSDK& module) {
  std::vector<std::string> known;
  known.reserve(5);
  // A failed listing is reported but does not stop the method. `known` then holds whatever the
  // module returned, possibly nothing, and the paths that match nothing are all added.
  if (const DWORD status = module.ListPersistentTrustedProcesses(known); status != 0) {
    Logging::LogError(g_log, "InstallConfig: Failed query paths already known to persistent trusted processes. Error <{}>",
                      status);
    ReportTelemetryError("InstallConfig: Failed query paths already known to persistent trusted processes",
                         {{"RtpSdk error code", RtpStatusText(status)}});
  }
  for (const std::wstring& path : GetPaths("TrustedProcesses")) {
    // Compared in normalized form against the module's list, while the add below sends the
    // canonical text instead.
    const std::string form = PathToUtf8(NormalizePath(path));
    if (const auto found = std::find(known.begin(), known.end(), form); found != known.end()) {
      Logging::LogDebug(g_log, "{}",
                        "InstallConfig: Skip adding path to persistent trusted processes because already known " +
                            *found);
      continue;
    }
    const std::string text = PathToUtf8(path);
    Logging::Log(g_log, Logging::LogSeverity::Information,
                 "InstallConfig: Adding path to persistent trusted processes. Path <{}>", text);
    // A failed add is reported, and the loop goes on with the next path.
    if (const DWORD status = module.AddPersistentTrustedProcess(text); status != 0) {
      Logging::LogError(g_log, "InstallConfig: Failed adding path to persistent trusted processes. Error <{}>", status);
      ReportTelemetryError("InstallConfig: Failed adding path to persistent trusted processes",
                           {{"RtpSdk error code", RtpStatusText(status)}});
    }
  }
}

void InstallConfigurator::ApplyProtectedFolders(IRealtimeProtectionSDK& module) {
  for (const std::wstring& path : GetPaths("ProtectedFolders")) {
    const std::string text = PathToUtf8(path);
    Logging::Log(g_log, Logging::LogSeverity::Information, "InstallConfig: Protecting path. Path <{}>", text);
    const DWORD status = module.ProtectPathFromModification(kFolderKind, text, {}, 1);
    // The already-protected status counts as success, so re-applying the same list reports
    // nothing.
    if (status != 0 && status != kAlreadyProtected) {
      Logging::LogError(g_log, "InstallConfig: Failed to protect path [{}]. Error <{}>", text, status);
      ReportTelemetryError("InstallConfig: Failed adding path to persistent ACLs",
                           {{"RtpSdk error code", RtpStatusText(status)}});
    }
  }
}

void InstallConfigurator::ApplyProtectedRegistryKeys(IRealtimeProtectionSDK& module) {
  for (const std::string& key : GetRegistryKeys("ProtectedRegistryKeys")) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "InstallConfig: Protecting registry key. Key <{}>", key);
    // Registry keys use kind 0 in the same module call that folders make with kind 2; the other
    // arguments are the same.
    const DWORD status = module.ProtectPathFromModification(kRegistryKeyKind, key, {}, 1);
    if (status != 0 && status != kAlreadyProtected) {
      Logging::LogError(g_log, "InstallConfig: Failed to protect registry key [{}]. Error <{}>", key, status);
      ReportTelemetryError("InstallConfig: Failed to add key to persistent registry keys",
                           {{"RtpSdk error code", RtpStatusText(status)}});
    }
  }
}

void InstallConfigurator::RemoveConfigFile() {
  DWORD attributes = 0;
  // A file that is already gone needs no removal. Exists still throws for other query failures.
  if (!Exists(m_path, attributes)) return;
  DWORD error = 0;
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    // The pause comes before every attempt except the first, so six attempts wait five times, 1000
    // ms before Platform scaling.
    if (attempt > 0) Sleep(Platform::ScaledMilliseconds(kRemovePauseMs));
    if (DeleteFileW(m_path.c_str())) return;
    error = GetLastError();
  }
  Logging::LogWarning(g_log, "InstallConfig: Failed to remove config file. Error <{}>",
                      Platform::Win32Category().message(static_cast<int>(error)));
  // Under the backup name, the next Load finds no config to apply and deletes the backup instead.
  const std::wstring backup = m_path + kBackupSuffix;
  if (!MoveFileExW(m_path.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING))
    throw fs::filesystem_error("rename", fs::path(PathToUtf8(m_path)), fs::path(PathToUtf8(backup)),
                               std::error_code(static_cast<int>(GetLastError()), Platform::Win32Category()));
}

std::uint64_t RolloutBucket(const std::string& uniqueId, const std::string& rolloutName) {
  std::uint64_t hash = kFnvOffsetBasis;
  // The id's bytes are hashed first and the name's bytes right after, with no separator, so ("ab",
  // "c") and ("a", "bc") fall in the same bucket. A different rollout name reshuffles the same id.
  for (const std::string* text : {&uniqueId, &rolloutName})
    for (const unsigned char byte : *text) {
      hash ^= byte;
      hash *= kFnvPrime;
    }
  // The modulo gives 0 to 99. With percent 30, buckets 0 to 29 are inside the rollout, which is 30
  // of 100.
  return hash % 100;
}

bool IsGatedEdition() { return GetConfigStorage().Get("ProductType", "") == kGatedEdition; }

void ApplyStagedRollout(const std::string& uniqueId, const std::function<std::uint32_t()>& percentage,
                        const std::string& rolloutName, const std::string& key, const std::string& inValue,
                        const std::string& outValue) {
  try {
    // Every other installation has the key removed, so a value written by an earlier rollout does
    // not outlive it.
    if (!IsGatedEdition() && !IsTestAutomationId(uniqueId)) {
      GetAppSettingsStorage().Remove(key);
      return;
    }
    // Fetched only for installations in the rollout. Percent 0 puts none inside; 100 or more puts
    // all inside.
    const std::uint32_t percent = percentage();
    const std::uint64_t bucket = RolloutBucket(uniqueId, rolloutName);
    const std::string& value = bucket < percent ? inValue : outValue;
    GetAppSettingsStorage().Set(key, value);
    Logging::Log(g_log, Logging::LogSeverity::Information, "{} rollout: {}='{}' (bucket={}, rollout={}%)", rolloutName,
                 key, value, bucket, percent);
  } catch (const std::exception& e) {
    // A failure in the percentage callback or in the settings store is only logged.
    Logging::LogError(g_log, "{} rollout: failed to update AppSettings: {}", rolloutName, e.what());
  }
}

void DecideMessengerType(const std::string& uniqueId) {
  // Installations inside the rollout get "sync"; the rest of the gated set gets "async".
  ApplyStagedRollout(uniqueId, &GetSyncPipeRolloutPercent, "SyncPipeMessenger", "MessengerType", "sync", "async");
}

}  // namespace Velqa::Tarvex
