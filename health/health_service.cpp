/*
 * Runs the health monitor. A thread-pool timer fires a pass 30 minutes after Start and then
 * hourly; each pass reports application crash dumps from the WER dump folder and kernel minidumps
 * from the Windows Minidump folder as telemetry. Each report carries a JSON summary, the dump, the
 * service's logs and masked copies of its two settings files. A crash dump is deleted once
 * reported or when over 30 days old. A kernel dump is kept but gets a "tvx_health" stream saying
 * what was done, which keeps later passes from taking it again. Dumps skipped while telemetry or
 * crash reporting is off stay for later passes.
 */
#include "health/health_service.h"

#include <json/writer.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "common/data_folders.h"
#include "common/date_time.h"
#include "common/di_objects.h"
#include "common/logging.h"
#include "common/masked_settings_copy.h"
#include "common/os_info.h"
#include "common/product_settings.h"
#include "common/string_utils.h"
#include "common/text_forms.h"
#include "health/bsod_reports.h"
#include "health/file_utilities.h"
#include "health/local_dumps.h"
#include "platform/core/clock.h"
#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/files/file.h"
#include "service/configuration_service.h"
#include "telemetry/campaign.h"
#include "telemetry_sdk/core/telemetry_report.h"

namespace fs = std::filesystem;

namespace Velqa::Tarvex {
namespace {

using Logging::LogSeverity;
using Report = Telemetry::Library::TelemetryReport;
using Telemetry::DataType;
using Telemetry::ErrorCode;

const Logging::Logger g_log("Tarvex");

constexpr char kProductId[] = "tvx-sdk";
// 1800000 ms is 30 minutes before the first pass, and 3600000 ms is an hour between passes.
constexpr DWORD kFirstPassMs = 1800000;
constexpr DWORD kPassPeriodMs = 3600000;
constexpr Health::Duration kCrashAgeLimit{25920000000000};  // 30 days
constexpr Health::Duration kBsodAgeLimit{6048000000000};    // 7 days
// 0x4000000 bytes is 64 MiB, the largest dump sent; kernel dumps of 8192 bytes or less are not
// sent; 0x500000 bytes (5 MiB) is the cap passed for each log and settings attachment.
constexpr std::uint64_t kSizeLimit = 0x4000000;
constexpr std::uint64_t kTooSmall = 8192;
constexpr std::uint64_t kAttachmentLimit = 0x500000;
constexpr std::uint32_t kSubmitTimeoutMs = 120000;
constexpr std::int32_t kCrashDumpCategory = 2;
constexpr std::uint32_t kDumpApplication = 1;
constexpr std::uint32_t kDumpDrivers = 2;
constexpr wchar_t kMarkStream[] = L"tvx_health";
// 600000 ms: a kernel dump met in the first 10 minutes after boot is waited for.
constexpr ULONGLONG kBootWindowMs = 600000;
constexpr auto kAccessLogPause = std::chrono::seconds(5);

std::optional<std::uint64_t> FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  // The size is built from its two 32-bit halves; nullopt when the attributes cannot be read,
  // which callers treat as over the size limit.
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::string Utf8(const std::wstring& text) { return Platform::ToUtf8(text); }

std::string ElapsedSince(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return FormatDuration(static_cast<std::uint64_t>(elapsed.count()));
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["commentStyle"] = "None";
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  // Compact output, with no comments, and non-ASCII text kept as raw UTF-8.
  return Json::writeString(writer, value);
}

// Whether the configuration service says crash reports are off; reports go on without one.
bool CrashReportingOff() {
  const auto configuration = DiObjects::Get<ConfigurationService>();
  return configuration && !configuration->GetCrashTelemetryEnabled();
}

// "2024-05-01T10:20:30.1234567Z" of 100-ns units since 1970.
std::string PreciseUtcText(std::int64_t units) {
  const std::time_t seconds = static_cast<std::time_t>(units / 10000000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // The fraction is the remainder in 100-ns units, padded to seven digits, so a remainder of 5
  // prints ".0000005Z".
  return fmt::format("{}.{:07}Z", text, units % 10000000);
}

using AddFailure = std::function<void(ErrorCode result, const std::string& name)>;

void AttachLogs(Report& report, const AddFailure& failed) {
  fs::path logs;
  if (!Platform::ToHostPath(GetLogsDirectory(), logs)) return;
  std::error_code ec;
  // Only the top level of the logs folder is read, and a listing error ends the loop quietly.
  for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
    // The folder is the service's own; a link in it is not followed all the same.
    if (!it->is_regular_file(ec) || it->is_symlink(ec) || it->path().extension() != ".log") continue;
    const std::wstring name = Platform::FromUtf8(it->path().filename().string());
    // Each log goes into the "logs.7z" archive under its own file name; a failed add goes to
    // `failed` and the rest are still tried.
    const ErrorCode result = report.AddArchiveSource(Platform::ToWindowsPath(it->path()).c_str(), "logs.7z",
                                                     name.c_str(), DataType::Logs, true, kAttachmentLimit, 0);
    if (result != ErrorCode::Success) failed(result, Utf8(name));
  }
}

// The two settings files go out as masked copies under their own names.
void AttachSettings(Report& report, bool onlyExisting, std::vector<std::unique_ptr<MaskedSettingsCopy>>& copies,
                    const AddFailure& failed) {
  for (const std::wstring& source :
       {JoinPath(GetModuleDirectory(nullptr), L"Tarvex.json"), JoinPath(GetSettingsDirectory(), L"AppSettings.json")}) {
    const DWORD attributes = GetFileAttributesW(source.c_str());
    const bool regular = attributes != INVALID_FILE_ATTRIBUTES &&
                         !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    // With onlyExisting, a missing file, a folder or a reparse point is skipped; without it, each
    // source gets a copy entry.
    if (onlyExisting && !regular) continue;
    // The copy goes into the caller's vector, so it outlives this call and stays until the report
    // has been submitted.
    copies.push_back(std::make_unique<MaskedSettingsCopy>(source));
    const std::wstring& copy = copies.back()->Path();
    // With no backslash, npos + 1 wraps to 0 and the whole path is the name.
    const size_t cut = source.find_last_of(L'\\');
    const std::wstring name = source.substr(cut + 1);
    // A missing file is handed over as it is named: the library then reports it missing.
    const std::wstring& attached = copy.empty() ? source : copy;
    const ErrorCode result = report.AddArchiveSource(attached.c_str(), "logs.7z", name.c_str(), DataType::JSON, true,
                                                     kAttachmentLimit, 0);
    if (result != ErrorCode::Success) failed(result, Utf8(source));
  }
}

void SubmitCrashReport(const Health::AppDumps::Dump& dump, bool sync) {
  Json::Value crash(Json::objectValue);
  crash["version"] = 3;
  crash["crash_filename"] = dump.fileName;
  crash["crash_tvx_version"] = dump.productVersion;
  crash["ppl_dumps_encrypted"] = IsWindowsBuild14393To18363();
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExW(dump.path.c_str(), GetFileExInfoStandard, &data)) {
    const ULONGLONG created = Platform::TicksFromFileTime(data.ftCreationTime);
    DateTime when;
    // This is the creation time in whole seconds since 1970; when the attributes cannot be read,
    // crash_date is left out.
    when.seconds = static_cast<std::int64_t>((created - Platform::kUnixEpochTicks) / 10000000);
    crash["crash_date"] = when.ToIsoString();
  }
  crash["crash_app_version"] = dump.appVersion;
  crash["crash_module_name"] = dump.moduleName;
  crash["crash_module_version"] = dump.moduleVersion;
  crash["crash_exception_code"] = dump.exceptionCode;
  crash["crash_fault_offset"] = Json::UInt64(dump.faultOffset);
  crash["crash_app_uptime"] = Json::UInt64(dump.appUptime);
  crash["partial_update_rollout_cohort_id"] = GetPartialUpdateRolloutCohortId();
  const std::string text = CompactJson(crash);

  Report report(kCrashDumpCategory, kDumpApplication);
  // crash.json and the dump are required, so failing to add either throws; a failed log or
  // settings attachment only logs a warning and the report goes out without it.
  if (report.AddData(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), DataType::JSON, "crash.json",
                     nullptr, false, 0, 0) != ErrorCode::Success)
    throw std::runtime_error("failed to build telemetry report (crash.json)");
  if (report.AddArchiveSource(dump.path.c_str(), "crash.dmp.7z", L"crash.dmp", DataType::Dump, false, 0, 0) !=
      ErrorCode::Success)
    throw std::runtime_error("failed to build telemetry report (crash.dmp)");
  const AddFailure warn = [](ErrorCode, const std::string& name) {
    Logging::LogWarning(g_log, "Health monitor failed to include '{}' in the telemetry report.", name);
  };
  AttachLogs(report, warn);
  std::vector<std::unique_ptr<MaskedSettingsCopy>> copies;
  AttachSettings(report, false, copies, warn);
  // A synchronous submit waits at most 120000 ms (two minutes).
  if (sync) {
    if (report.InternalSync(nullptr, kSubmitTimeoutMs) != ErrorCode::Success)
      throw std::runtime_error("failed to submit (sync) telemetry report");
  } else if (report.SubmitAsync() != ErrorCode::Success) {
    throw std::runtime_error("failed to submit (async) telemetry report");
  }
}

void SubmitBsodReport(const Health::Kernel::DumpSummary& summary, std::optional<std::uint64_t> size,
                      Health::Duration age, bool sync) {
  Json::Value crash(Json::objectValue);
  crash["version"] = 2;
  crash["health_bsod_path"] = WideToUtf8(summary.path);
  // An unknown size is sent as the largest uint64 value.
  crash["health_bsod_size"] = Json::UInt64(size.value_or(std::numeric_limits<std::uint64_t>::max()));
  crash["health_bsod_time"] = PreciseUtcText(Health::GetLastWriteTime(summary.path).count());
  crash["health_bsod_age"] = Health::FormatAge(age);
  if (!summary.parseError.empty()) crash["health_bsod_parse_error"] = summary.parseError;
  crash["health_bsod_exception_code"] = summary.exceptionCode;
  crash["health_bsod_bugcheck_code"] = summary.bugCheckCode;
  crash["health_bsod_drivers_loaded"] = Json::UInt64(summary.loadedDrivers.size());
  crash["health_bsod_drivers_unloaded"] = Json::UInt64(summary.unloadedDrivers.size());
  crash["partial_update_rollout_cohort_id"] = GetPartialUpdateRolloutCohortId();
  const std::string text = CompactJson(crash);

  Report report(kCrashDumpCategory, kDumpDrivers);
  auto check = [](ErrorCode result, const char* name) {
    if (result != ErrorCode::Success)
      throw std::runtime_error(fmt::format("error {} adding '{}' to telemetry report", static_cast<int>(result), name));
  };
  check(report.AddData(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), DataType::JSON, "crash.json",
                       nullptr, false, 0, 0),
        "crash.json");
  check(report.AddArchiveSource(summary.path.c_str(), "crash.dmp.7z", L"crash.dmp", DataType::Dump, false, 0, 0),
        "crash.dmp");
  const AddFailure warn = [](ErrorCode result, const std::string& name) {
    Logging::LogWarning(g_log, "Health monitor encountered error {} adding '{}' to telemetry report",
                        static_cast<int>(result), name);
  };
  AttachLogs(report, warn);
  std::vector<std::unique_ptr<MaskedSettingsCopy>> copies;
  // Unlike crash reports, only settings files that exist as regular files are attached here.
  AttachSettings(report, true, copies, warn);
  const ErrorCode result = sync ? report.InternalSync(nullptr, kSubmitTimeoutMs) : report.SubmitAsync();
  if (result != ErrorCode::Success)
    throw std::runtime_error(
        fmt::format("error {} ({}) sending the telemetry report", static_cast<int>(result), sync ? "sync" : "async"));
}

}  // namespace

HealthService::HealthService() = default;

HealthService::~HealthService() { Stop(); }

Json::Value HealthService::HandleMessage(const std::string& method, const Json::Value&, std::uint32_t, bool) {
  // The service takes no messages: every method name is answered with ERROR_PROC_NOT_FOUND
  // carrying that name.
  throw std::system_error(static_cast<int>(ERROR_PROC_NOT_FOUND), Platform::Win32Category(), method);
}

void HealthService::ConfigureHealthMonitor() {
  try {
    const std::string version = GetOwnVersion("0.0.0.0");
    const std::wstring wer = GetWerDumpDirectory();
    Health::EnumerateOptions options;
    options.recursive = true;
    options.includeFiles = true;
    // Searched case-insensitively in full paths, this leaves out any .exe whose path has "unins"
    // followed by at least one character before it.
    options.excludePattern = L"unins.+\\.exe";
    // Each folder walk stops after 1024 executables.
    options.maxFiles = 1024;
    Health::AppDumps::ConfigureLocalDumps(wer, JoinPath(GetModuleDirectory(nullptr), L"*.exe"), options, version,
                                          kProductId, 0, 1, 0);
    Health::AppDumps::ConfigureLocalDumps(wer, JoinPath(GetCoreSdkDirectory(), L"*.exe"), options, version,
                                          kProductId, 0, 1, 0);
    Logging::LogDebug(g_log, "Health monitor successfully configured.");
  } catch (const std::exception& error) {
    Logging::LogWarning(g_log, "Health monitor configuration has failed. Error: {}", error.what());
  }
}

void HealthService::ReportAllCrashes(bool sync) {
  try {
    const auto dumps = Health::AppDumps::Gather(GetWerDumpDirectory(), [](const std::wstring& path) {
      // Dumps that carry an "ignored" stream are filtered out.
      return !Health::HasFileStream(path, L"ignored");
    });
    // An exception from one dump, such as unreadable attributes in ReportCrash, ends the pass for
    // the dumps after it.
    for (const auto& dump : dumps) ReportCrash(dump, sync);
  } catch (const std::exception& error) {
    Logging::LogWarning(g_log, "Health monitor exception: {}", error.what());
  }
}

void HealthService::ReportCrash(const Health::AppDumps::Dump& dump, bool sync) {
  const auto start = std::chrono::steady_clock::now();
  // GetFileAge throws when the attributes cannot be read, which leaves ReportCrash before any log
  // line.
  const Health::Duration age = Health::GetFileAge(dump.path);
  const std::optional<std::uint64_t> size = FileSize(dump.path);
  std::string outcome;
  LogSeverity level = LogSeverity::Debug;
  bool remove = false;
  // Checks run in this order and the first that applies decides. Only a report sent, or an age
  // over 30 days, removes the dump; every skip or failed submit keeps it for the next pass.
  if (age > kCrashAgeLimit) {
    outcome = "discarded (age limit)", level = LogSeverity::Information, remove = true;
  } else if (!size || *size > kSizeLimit) {
    outcome = "skipped (size limit)";
  } else if (!IsTelemetryEnabled()) {
    outcome = "skipped (global reporting is off)";
  } else if (CrashReportingOff()) {
    outcome = "skipped (reporting is off)";
  } else {
    try {
      SubmitCrashReport(dump, sync);
      outcome = "reported", level = LogSeverity::Information, remove = true;
    } catch (const std::exception& error) {
      outcome = error.what(), level = LogSeverity::Warning;
    }
  }
  Logging::Log(g_log, level, "Health monitor has {} '{}' in {}. Exception:{:#x}, Size:{}, Age:{}",
               outcome.empty() ? std::string("n/a") : outcome, Utf8(dump.path), ElapsedSince(start),
               dump.exceptionCode, FormatByteSize(size.value_or(std::numeric_limits<std::uint64_t>::max())),
               Health::FormatAge(age));
  if (remove) Health::AppDumps::RemoveDump(dump.path, GetWerDumpDirectory());
}

void HealthService::ReportAllBsods(bool sync) {
  try {
    for (const std::wstring& folder : {JoinPath(Health::GetWindowsDirectory(), L"Minidump")}) {
      std::uint64_t seen = 0, ignored = 0;
      // This is shared by every file of the folder, so sharing-violation warnings come at most
      // once per 5 seconds across that folder's pass.
      std::optional<std::chrono::steady_clock::time_point> lastSharingLine;
      const auto filter = [&](const std::wstring& path) {
        ++seen;
        const Health::Duration age = Health::GetFileAge(path);
        const std::optional<std::uint64_t> size = FileSize(path);
        // Only a dump at most 7 days old, with a known size up to 64 MiB and no "tvx_health"
        // stream, is waited for.
        const bool fresh = age <= kBsodAgeLimit && size && *size <= kSizeLimit;
        if (fresh && !Health::HasFileStream(path, kMarkStream)) {
          // Soon after boot the system may still be writing the dump: wait for it.
          const bool booting = GetTickCount64() < kBootWindowMs;
          // During the boot window the wait lasts up to 300 s in 0.5 s steps (3000000000 and
          // 5000000 units); later, a timeout of 0 gives a single try.
          const DWORD result = Health::WaitForFileAccess(
              path, {ERROR_SHARING_VIOLATION}, booting ? Health::Duration(3000000000) : Health::Duration(0),
              Health::Duration(5000000),
              [&](DWORD error) {
                const auto now = std::chrono::steady_clock::now();
                if (error == ERROR_SHARING_VIOLATION) {
                  if (lastSharingLine && now - *lastSharingLine < kAccessLogPause) return true;
                  lastSharingLine = now;
                }
                Logging::LogWarning(g_log, "Health monitor is attempting to access '{}' with result {:#x}",
                                    Utf8(path), error);
                // Returning true keeps the wait going; errors other than sharing violations are
                // always logged.
                return true;
              },
              FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ);
          // A dump that cannot be opened is passed over without counting as ignored, and it is
          // tried again next pass.
          if (result != ERROR_SUCCESS) return false;
          if (*size > kTooSmall) return true;
        }
        // Stale, oversized, already marked and too small dumps all count as ignored.
        ++ignored;
        return false;
      };
      const auto report = [&](const Health::Kernel::DumpSummary& summary) {
        try {
          ReportBsod(summary, sync);
        } catch (const std::exception& error) {
          Logging::LogWarning(g_log, "Health monitor failed to report '{}': {}", Utf8(summary.path), error.what());
        }
      };
      // Both callbacks report, so a dump that fails analysis is still sent, with its parse error
      // in the JSON.
      Health::Kernel::Gather(
          folder, filter, [&](Health::Kernel::DumpFile&, Health::Kernel::DumpSummary& summary) { report(summary); },
          [&](Health::Kernel::DumpSummary& summary) {
            Logging::LogWarning(g_log, "Health monitor failed to analyze '{}': {}", Utf8(summary.path),
                                summary.parseError);
            report(summary);
          });
      // The counts cover every file the filter saw, so dumps that could not be opened are in the
      // seen count but not in the ignored count.
      Logging::LogDebug(g_log, "Health monitor has ignored {}/{} memory dumps in '{}'", ignored, seen, Utf8(folder));
    }
  } catch (const std::exception& error) {
    Logging::LogWarning(g_log, "Health monitor exception: {}", error.what());
  }
}

void HealthService::ReportBsod(const Health::Kernel::DumpSummary& summary, bool sync) {
  const auto start = std::chrono::steady_clock::now();
  const Health::Duration age = Health::GetFileAge(summary.path);
  const std::optional<std::uint64_t> size = FileSize(summary.path);
  std::string outcome;
  LogSeverity level = LogSeverity::Debug;
  bool reported = false;
  // The first matching case decides. An age discard leaves no mark, since the filter already
  // passes over old dumps. Each ignore and each report marks the file, while size skips,
  // reporting-off skips and failed submits leave it unmarked for later passes.
  if (age > kBsodAgeLimit) {
    outcome = "discarded (age limit)";
  } else if (!size || *size > kSizeLimit) {
    outcome = "skipped (size limit)", level = LogSeverity::Warning;
  } else if (*size <= kTooSmall) {
    outcome = "skipped (too small)", level = LogSeverity::Warning;
  } else if (!IsTelemetryEnabled()) {
    outcome = "skipped (global reporting is off)";
  } else if (CrashReportingOff()) {
    outcome = "skipped (reporting is off)";
  } else if (const auto [name, reportable] = Health::Kernel::LookupIgnoredBugCheck(summary.bugCheckCode);
             !reportable) {
    Health::WriteFileStream(summary.path, kMarkStream, "ignored/bugcheck");
    outcome = "skipped (" + name + ")", level = LogSeverity::Information;
  } else if (!summary.loadedDrivers.empty() && !Health::Kernel::HasProductDriver(summary.loadedDrivers) &&
             !Health::Kernel::HasProductDriver(summary.unloadedDrivers)) {
    Health::WriteFileStream(summary.path, kMarkStream, "ignored/drivers");
    outcome = "skipped (no relevant drivers)", level = LogSeverity::Information;
  } else {
    try {
      SubmitBsodReport(summary, size, age, sync);
      outcome = sync ? "(sync) reported" : "(async) reported", level = LogSeverity::Information, reported = true;
    } catch (const std::exception& error) {
      outcome = std::string("failed (") + error.what() + ")", level = LogSeverity::Warning;
    }
  }
  Logging::Log(g_log, level, "Health monitor has {} '{}' in {}. BugCheck:{:#x}, Exception:{:#x}, Size:{}, Age:{}",
               outcome, Utf8(summary.path), ElapsedSince(start), summary.bugCheckCode, summary.exceptionCode,
               FormatByteSize(size.value_or(std::numeric_limits<std::uint64_t>::max())), Health::FormatAge(age));
  // The "reported" mark keeps later passes from taking this dump again.
  if (reported) Health::WriteFileStream(summary.path, kMarkStream, "reported");
}

void HealthService::Start() {
  // A second Start while the timer exists does nothing.
  if (m_timer) return;
  m_timer.reset(new ThreadpoolTimer(
      kFirstPassMs, kPassPeriodMs,
      [this](PTP_CALLBACK_INSTANCE) {
        // Both passes submit asynchronously from the timer callback, crashes before kernel dumps.
        ReportAllCrashes(false);
        ReportAllBsods(false);
      },
      nullptr, true));
  Logging::LogDebug(g_log, "Health monitor has started.");
}

void HealthService::Stop() {
  if (!m_timer) return;
  // m_timer is emptied before the timer object is destroyed, so Start can create a new one
  // afterwards and a second Stop returns at once.
  auto timer = std::move(m_timer);
  timer.reset();
  Logging::LogDebug(g_log, "Health monitor has stopped.");
}

void HealthService::UninstallHealthMonitor() {
  try {
    // The product's local dump settings go first; then the whole WER dump folder is deleted, with
    // its errors ignored.
    Health::AppDumps::RemoveLocalDumps(kProductId);
    fs::path wer;
    if (Platform::ToHostPath(GetWerDumpDirectory(), wer)) {
      std::error_code ignored;
      fs::remove_all(wer, ignored);
    }
    Logging::LogDebug(g_log, "Health monitor successfully uninstalled.");
  } catch (const std::exception& error) {
    Logging::LogWarning(g_log, "Failed to uninstall the health monitor: {}", error.what());
  }
}

}  // namespace Velqa::Tarvex
