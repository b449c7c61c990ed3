/*
 * Loads the category settings from an encrypted Lua script beside the executable and applies them
 * as per-report policy. Load compares the file's size and last-write time and reloads only when
 * they changed. Reloads happen both at construction and on later calls. CheckReportPolicy applies
 * a category's sampling, daily count, send interval, size and age limits in that order, using the
 * transfer indicator's history. QueryTransferLimits reports how long those limits still hold a key
 * back. GetTelemetrySampleId keeps a per-machine id from 1 to 1000 in the registry.
 */
#include "telemetry_sdk/core/telemetry_config.h"

#include <exception>

#include "common/container_file.h"
#include "common/json_storage.h"
#include "platform/core/clock.h"
#include "platform/core/handles.h"
#include "platform/core/last_error.h"
#include "platform/files/file.h"
#include "platform/files/find_file.h"
#include "telemetry_sdk/core/crypto.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/registry_names.h"
#include "telemetry_sdk/core/utils.h"

namespace Velqa::Telemetry {
namespace {

// FILETIME counts 100-ns ticks: 3600 s × 10^7.
constexpr double kTicksPerHour = 36000000000.0;

// Format is year/month/day hours:minutes:seconds.milliseconds in the local time zone. Returns
// empty if either conversion fails.
std::string LocalTimeText(const FILETIME& time) {
  SYSTEMTIME universal{};
  SYSTEMTIME local{};
  if (!FileTimeToSystemTime(&time, &universal) || !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local))
    return {};
  return Utils::Format("%04d/%02d/%02d %02d:%02d:%02d.%03d", local.wYear, local.wMonth, local.wDay, local.wHour,
                       local.wMinute, local.wSecond, local.wMilliseconds);
}

}  // namespace

DWORD GetTelemetrySampleId() {
  auto valid = [](DWORD id) { return id >= 1 && id <= 1000; };
  DWORD id = Utils::ReadRegistryDword(kTelemetryKeyPath, kSampleIdValue);
  // A missing or out-of-range id is replaced. Example: a random value of 4321 gives 4321 % 1000 +
  // 1 = 322. If random generation fails, the id becomes 1.
  if (!valid(id)) {
    std::uint32_t random = 0;
    if (!GenerateRandomBytes(&random, sizeof random)) random = 0;
    id = Utils::WriteRegistryDword(kTelemetryKeyPath, kSampleIdValue, random % 1000 + 1);
  }
  // The value returned by the registry write is checked again. An id still outside 1 to 1000 is
  // logged and returned unchanged.
  if (!valid(id)) LogMessage(L"[e] [GetTelemetrySampleId] Failed to generate sample id.");
  return id;
}

TelemetryConfig::TelemetryConfig(TransferIndicator& transfers) : m_transfers(transfers) {
  try {
    m_executablePath = Utils::GetExecutablePath(0);
    std::wstring folder = m_executablePath;
    // Example: "C:\App\x.exe" gives the folder "C:\App", then "C:\App\" plus the script name. With
    // no separator the folder is empty and the path starts with a backslash.
    const std::size_t slash = folder.find_last_of(L"\\/");
    folder.resize(slash == std::wstring::npos ? 0 : slash);
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    m_scriptPath = folder + L"\\" + kScriptFileName;
  } catch (const std::exception& e) {
    LogMessage(L"[w] TelemetryConfig: %S", e.what());
  } catch (...) {
    LogMessage(L"[w] TelemetryConfig: Unknown exception");
  }
  // Runs even when building the path threw, in which case the script path may be empty.
  Load();
}

TelemetryConfig::~TelemetryConfig() {
  // The Lua wrapper is released before the container.
  LogMessage(L"[i] [Uninit] Destroying the lua wrapper");
  m_lua.reset();
  LogMessage(L"[i] [Uninit] Destroying the rdf script");
  m_container.reset();
}

void TelemetryConfig::Load() {
  // Logs under "Init" for the first load and "Config" for reloads, depending on whether a
  // container exists yet.
  const wchar_t* area = m_container ? L"Config" : L"Init";
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(m_scriptPath.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // Defaults are restored only once, when a previously seen file disappears. Later passes with
    // no file return silently.
    if (m_lastWrite != 0) {
      m_lastWrite = 0;
      m_loaded = false;
      m_settings.clear();
      maxPendingReportsPerCategory = kDefaultMaxPendingReportsPerCategory;
      maxTotalPendingReports = kDefaultMaxTotalPendingReports;
      maxTotalPendingSizeBytes = kDefaultMaxTotalPendingSizeBytes;
      LogMessage(L"[i] [%s] %S not present, settings = %zu", area, "tamlox.rdf", m_settings.size());
    }
    return;
  }
  FindClose(search);
  const std::uint64_t size = (std::uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow;
  const std::uint64_t lastWrite = Platform::TicksFromFileTime(found.ftLastWriteTime);
  // An empty file or an unchanged last-write time keeps the current settings.
  if (size == 0 || lastWrite == m_lastWrite) return;
  // From here a failure waits for the next change of the file.
  m_loaded = false;
  m_lastWrite = lastWrite;
  try {
    m_container = std::make_shared<EncryptedContainer::ContainerFile>(Utils::ToNarrowString(m_scriptPath));
    const std::string version = m_container->GetValue("Version");
    JsonStorage& configuration = GetConfigStorage();
    const std::string primary = configuration.Get(kScriptPublicKeySetting, std::string());
    const std::string secondary = configuration.Get(kScriptPublicKeyFallbackSetting, std::string());
    const std::vector<unsigned char> content = m_container->GetData(primary, secondary, false);
    m_script.assign(content.begin(), content.end());
    // On this failure and the Lua failure below, the earlier settings stay in place while
    // `m_loaded` is false.
    if (m_script.empty()) {
      LogMessage(L"[e] [%s] Failed to load %S, settings = %zu, [%d]", area, "tamlox.rdf", m_settings.size(), -1);
      return;
    }
    m_lua = std::make_shared<LuaWrapper>(m_script);
    if (const int status = m_lua->MakeLuaState(); status != 0) {
      LogMessage(L"[e] [%s] Failed to load %S, settings = %zu, [%d]", area, "tamlox.rdf", m_settings.size(), status);
      return;
    }
    m_lua->GetSettings(m_settings);
    m_lua->GetRemoteSettings(maxPendingReportsPerCategory, maxTotalPendingReports, maxTotalPendingSizeBytes);
    m_loaded = true;
    LogMessage(L"[i] [%s] Loaded %S, settings = %zu, size = %llu bytes, version = %S, created = %S, modified = %S",
               area, "tamlox.rdf", m_settings.size(), static_cast<unsigned long long>(size), version.c_str(),
               LocalTimeText(found.ftCreationTime).c_str(), LocalTimeText(found.ftLastWriteTime).c_str());
  } catch (const std::exception& e) {
    LogMessage(L"[e] [Config] Initialization failed: %S", e.what());
  }
}

ErrorCode TelemetryConfig::CheckReportPolicy(const ReportManifest& report, const GUID& id) {
  const ReportKey key{static_cast<std::uint32_t>(report.category), static_cast<std::uint8_t>(report.subcategory)};
  const auto found = m_settings.find(key);
  if (found == m_settings.end()) return ErrorCode::Success;
  const CategorySettings& limits = found->second;

  // A non-zero sampling value admits only machines whose sample id is no larger. Example: sampling
  // 250 refuses id 300 and admits id 200.
  const auto sample = static_cast<std::uint16_t>(GetTelemetrySampleId());
  if (limits.sampling != 0 && limits.sampling < sample) return ErrorCode::ExceededSampling;

  if (limits.maxReportsPerDay != 0) {
    // Old transfers are pruned first, and the data file is saved only if something was removed.
    // The count may equal the limit; only a count above it is refused.
    if (m_transfers.Prune() != 0) m_transfers.SaveDataFile();
    if (m_transfers.Count(key) > limits.maxReportsPerDay) return ErrorCode::ExceededMaxReportsPerDay;
  }

  if (limits.sendIntervalSec != 0) {
    // With no earlier transfer, `since` stays kNothingToWait. A newest time in the future counts
    // as 0.
    std::uint32_t since = static_cast<std::uint32_t>(kNothingToWait);
    if (const auto newest = m_transfers.Newest(key)) {
      const std::uint64_t now = NowMilliseconds();
      since = now < *newest ? 0 : static_cast<std::uint32_t>(now - *newest);
    }
    // Example: an interval of 60 s with the last transfer 30000 ms ago gives 30000 < 60000, so the
    // report is refused.
    if (since < std::uint64_t{limits.sendIntervalSec} * 1000) return ErrorCode::ExceededSendInterval;
  }

  if (limits.maxReportSize != 0) {
    std::uint64_t total = 0;
    for (const ReportSubmission& s : report.submissions) total += static_cast<std::uint64_t>(s.size);
    if (total > limits.maxReportSize) return ErrorCode::ExceededMaxReportSize;
  }

  if (!CheckReportAge(key, id)) return ErrorCode::ExceededNewerThanHours;
  return ErrorCode::Success;
}

bool TelemetryConfig::CheckReportAge(const ReportKey& key, const GUID& id) {
  const auto found = m_settings.find(key);
  if (found == m_settings.end()) return true;
  // If the folder cannot be opened or its time read, the age stays 0 and the check passes.
  double hours = 0;
  const std::wstring folder = Path::AppendDirectory(State().workingDirectory, id, false);
  HANDLE handle = CreateFileW(folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  FILETIME created{};
  if (handle != INVALID_HANDLE_VALUE && GetFileTime(handle, &created, nullptr, nullptr)) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    hours = (static_cast<double>(Platform::TicksFromFileTime(now)) -
             static_cast<double>(Platform::TicksFromFileTime(created))) /
            kTicksPerHour;
  } else if (const DWORD error = GetLastError(); error != 0) {
    LogMessage(L"[e] GetCreateDurationHours failed [%lu]", error);
  }
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  const std::uint16_t limit = found->second.newerThanHours;
  // A limit of 0 admits any age. Otherwise the age in hours must not exceed it.
  return limit == 0 || hours <= limit;
}

std::uint32_t TelemetryConfig::QueryTransferLimits(const ReportKey& key, std::int64_t* rateWait,
                                                   std::int64_t* intervalWait) {
  // With either output pointer missing, only the transfer count is returned. A key without
  // settings passes 0 for both limits.
  if (!rateWait || !intervalWait) return m_transfers.Count(key);
  const auto found = m_settings.find(key);
  const std::uint32_t daily = found == m_settings.end() ? 0 : found->second.maxReportsPerDay;
  const std::uint32_t interval = found == m_settings.end() ? 0 : found->second.sendIntervalSec;
  return m_transfers.GetTransferWaits(key, daily, interval, rateWait, intervalWait);
}

}  // namespace Velqa::Telemetry
