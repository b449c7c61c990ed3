/*
 * Runs one trace session for a reporter and uploads its ".etl" file on a timer. StartTrace moves
 * the state from Idle to Tracing, registers an AutoLogger when the reporter is persistent, and
 * starts the session under a PathModificationGuard. The threadpool timer created by
 * StartPeriodicUpload calls CheckAndUploadIfNeeded on each tick. That call either tears everything
 * down once the cohort test fails, or calls DoUpload. DoUpload moves the state from Tracing to
 * Uploading, then flushes, counts, stops, sends, deletes and restarts the session. The time of the
 * last upload is kept in the app settings, in seconds.
 */
#include "health/etl_log_reporter.h"

#include <algorithm>
#include <stdexcept>

#include <json/json.h>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "common/os_info.h"
#include "common/product_settings.h"
#include "common/string_utils.h"
#include "health/auto_logger.h"
#include "platform/core/clock.h"
#include "platform/core/last_error.h"
#include "platform/files/file.h"
#include "platform/files/file_info.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

// The path kind given to every protect and unprotect call, so release always names the same
// protection that was requested.
constexpr std::int32_t kFileSystemPath = 2;
constexpr std::uint32_t kReportsCategory = 5;
constexpr std::uint32_t kReportsErrorSubcategory = 1;
// Converts between the 100 ns ticks used in memory and the whole seconds kept in settings.
constexpr std::uint64_t kTicksPerSecond = 10000000;

// Any failure to read attributes counts as absent, including access errors, not only "not found".
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring BareFileName(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Gives the current time in the same 100 ns-since-1970 unit as GetLastUploadTime, so the two can
// be subtracted.
std::uint64_t Now() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return Platform::TicksFromFileTime(now) - Platform::kUnixEpochTicks;
}

// Each folder of the path above the root, the path itself first.
std::vector<std::wstring> PathAndParents(const std::wstring& path) {
  std::vector<std::wstring> parts;
  std::wstring current = path;
  // For example, "C:\data\logs\x.etl" yields itself, "C:\data\logs" and "C:\data", then stops at
  // "C:". A share path stops at "\\server".
  while (!current.empty()) {
    while (current.size() > 1 && (current.back() == L'\\' || current.back() == L'/')) current.pop_back();
    const size_t slash = current.find_last_of(L"\\/");
    // "C:" or "\\server": the root, which is not checked.
    if (slash == std::wstring::npos || current.find_first_not_of(L"\\/") > slash) break;
    if (current.size() == 2 && current[1] == L':') break;
    parts.push_back(current);
    current.resize(slash);
  }
  return parts;
}

// Runs once per event replayed by ProcessTrace. UserContext is the address of the counter that
// CountEvents put in the log file's Context.
void WINAPI CountRecord(PEVENT_RECORD record) { ++*static_cast<std::uint64_t*>(record->UserContext); }

std::string UploadMetadata(const std::string& name) {
  // Members in a fixed order, which a JSON object of the library would sort.
  Json::StreamWriterBuilder writer;
  // With no indentation, each value is written as one quoted and escaped JSON string, with no line
  // breaks to disturb the hand-built object.
  writer["indentation"] = "";
  const auto text = [&](const std::string& value) { return Json::writeString(writer, Json::Value(value)); };
  return "{\"version\":1,\"module_name\":\"tarvex\",\"module_version\":" + text(GetOwnVersion("0.0.0.0")) +
         ",\"reason\":" + text(name + " ETL upload") + ",\"count\":1,\"type\":1}";
}

// Copies the session settings out of the reporter config. The constructor can call this on
// m_config in its initializer list because m_config is declared before m_trace.
EtlTraceConfig TraceConfigOf(const EtlLogReporterConfig& config) {
  EtlTraceConfig trace;
  trace.sessionName = config.sessionName;
  trace.guid = config.sessionGuid;
  trace.logFile = config.etlFilePath;
  trace.flushTimerSeconds = config.flushTimerSeconds;
  trace.maximumFileSizeMb = config.maximumFileSizeMb;
  trace.mode = config.fileMode;
  trace.bufferSizeKb = config.bufferSizeKb;
  trace.minimumBuffers = config.minimumBuffers;
  trace.maximumBuffers = config.maximumBuffers;
  return trace;
}

}  // namespace

// Requests protection for the whole path first, then checks the path and each parent folder for a
// reparse point. A constructor that throws gets no destructor call, so the protection is released
// here before throwing.
PathModificationGuard::PathModificationGuard(const std::wstring& path) : m_path(PathToUtf8(path)) {
  auto rtp = DiObjects::Get<IRealtimeProtectionSDK>();
  if (!rtp) throw std::runtime_error("RTP client unavailable, cannot protect: " + m_path);
  const DWORD status = rtp->ProtectPathFromModification(kFileSystemPath, m_path, {}, 0);
  if (status != 0)
    throw std::runtime_error("Failed to protect path: " + m_path + " (error: " + std::to_string(status) + ")");
  // m_rtp is set only once protection succeeded, so the destructor releases only what was actually
  // granted.
  m_rtp = std::move(rtp);
  for (const auto& part : PathAndParents(path)) {
    const DWORD attributes = GetFileAttributesW(part.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      m_rtp->UnprotectPathFromModification(kFileSystemPath, m_path, {});
      throw std::runtime_error("Reparse point detected at: " + PathToUtf8(part));
    }
  }
}

PathModificationGuard::~PathModificationGuard() {
  if (m_rtp) m_rtp->UnprotectPathFromModification(kFileSystemPath, m_path, {});
}


EtlLogReporter::EtlLogReporter(EtlLogReporterConfig config, CohortTest isInCohort)
    : m_config(std::move(config)), m_trace(TraceConfigOf(m_config)), m_isInCohort(std::move(isInCohort)) {}

// Removes the timer first. Destroying it waits for a running tick, so no callback runs against a
// destroyed reporter.
EtlLogReporter::~EtlLogReporter() { StopPeriodicUpload(); }

void EtlLogReporter::StartTrace() {
  int expected = Idle;
  // A second StartTrace, or one made during an upload, throws without touching the session or the
  // state.
  if (!m_state.compare_exchange_strong(expected, Tracing))
    throw std::runtime_error(m_config.name + ": StartTrace called in invalid state (expected Idle)");
  try {
    // Registration comes before the session start. A failure throws into the catch below, which
    // resets the state to Idle.
    if (m_config.persistent && !EnsureAutoLoggerRegistration())
      throw std::runtime_error(m_config.name + ": AutoLogger registration failed, ETL tracing disabled");
    // A session that is already running is left as it is: EtlTrace::Start reports success for it
    // without starting anything.
    if (m_trace.IsRunning())
      Logging::Log(g_log, Logging::LogSeverity::Information, "{}: Trace session already running, reconnecting",
                   m_config.name);
    else
      Logging::Log(g_log, Logging::LogSeverity::Information, "{}: Starting trace session (persistent={})",
                   m_config.name, m_config.persistent);
    // Held until the end of the try block, so the file path cannot be changed while the session
    // opens its log file.
    PathModificationGuard guard(m_config.etlFilePath);
    m_trace.Start();
    // EtlTrace::Start logs its failures instead of throwing, so success is checked here by
    // querying the session.
    if (!m_trace.IsRunning()) throw std::runtime_error(m_config.name + ": Trace session failed to start");
    // Only a persistent reporter enables its configured providers here. A non-persistent one
    // starts with none until EnableProviders is called.
    if (m_config.persistent && !m_config.providers.empty()) {
      m_trace.EnableProviders(m_config.providers);
      // Remembered so that RestartTrace can enable the same providers again after an upload stops
      // the session.
      m_enabledProviders = m_config.providers;
    }
  } catch (...) {
    m_state = Idle;
    throw;
  }
}

void EtlLogReporter::StopTrace() {
  // A persistent reporter keeps its session, its state and its upload timer. Only
  // StopAndUnregister or leaving the cohort ends them.
  if (m_config.persistent) {
    Logging::LogDebug(g_log, "ETL: StopTrace called in persistent mode - session will keep running");
    return;
  }
  StopPeriodicUpload();
  StopTracing();
}

// Sets the state back to Idle even when stopping fails, so StartTrace can be called again.
void EtlLogReporter::StopTracing() {
  try {
    Logging::Log(g_log, Logging::LogSeverity::Information, "ETL: Stopping trace session");
    m_trace.Stop();
    m_enabledProviders.clear();
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "ETL: Failed to stop trace: {}", e.what());
  }
  m_state = Idle;
}

// The timer stops first so no tick can start an upload during teardown. Then the session stops,
// the registration is removed and the file is deleted. Any exception is logged, not passed on.
void EtlLogReporter::StopAndUnregister() {
  const std::string session = WideToUtf8(m_config.sessionName);
  try {
    Logging::Log(g_log, Logging::LogSeverity::Information, "ETL: Stopping trace session and unregistering AutoLogger");
    StopPeriodicUpload();
    StopTracing();
    if (m_config.persistent) AutoLogger::Unregister(session);
    DeleteEtlFile();
    Logging::Log(g_log, Logging::LogSeverity::Information,
                 "ETL: Trace session stopped and AutoLogger '{}' unregistered successfully", session);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "ETL: Failed to stop and unregister AutoLogger '{}': {}", session, e.what());
  }
}

void EtlLogReporter::EnableProviders(const std::vector<TraceProvider>& providers) {
  try {
    // Providers are ignored both while Idle and while an upload holds the Uploading state.
    if (m_state.load() != Tracing) {
      Logging::LogWarning(g_log, "ETL: EnableProviders called while not tracing, ignoring");
      return;
    }
    Logging::Log(g_log, Logging::LogSeverity::Information, "ETL: Enabling {} trace providers", providers.size());
    m_trace.EnableProviders(providers);
    if (&providers != &m_enabledProviders) m_enabledProviders = providers;
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "ETL: Failed to enable providers: {}", e.what());
  }
}

bool EtlLogReporter::IsTracing() { return m_trace.IsRunning(); }

// Does nothing when the file is absent. A failed delete is logged and leaves the file in place.
void EtlLogReporter::DeleteEtlFile() {
  try {
    const std::wstring& path = m_config.etlFilePath;
    if (!Exists(path)) return;
    Logging::Log(g_log, Logging::LogSeverity::Information, "{}: Deleting ETL file", m_config.name);
    if (!DeleteFileW(path.c_str()))
      Logging::LogWarning(g_log, "ETL: Failed to delete ETL file: {}", Platform::Win32ErrorText(GetLastError()));
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "ETL: Exception deleting log file: {}", e.what());
  }
}

// Keeps a registration whose stored version equals the configured one. For example, stored 3
// against configured 4 leads to unregistering and registering again. When nothing is registered,
// it registers straight away.
bool EtlLogReporter::EnsureAutoLoggerRegistration() {
  try {
    const std::string session = WideToUtf8(m_config.sessionName);
    if (AutoLogger::IsRegistered(session)) {
      const std::uint32_t stored = AutoLogger::GetConfigVersion(session);
      if (stored == m_config.autoLoggerConfigVersion) {
        Logging::LogDebug(g_log, "ETL: AutoLogger '{}' already registered with current config (version={})", session,
                          stored);
        return true;
      }
      Logging::Log(g_log, Logging::LogSeverity::Information,
                   "ETL: Config version changed ({} -> {}), re-registering AutoLogger '{}'", stored,
                   m_config.autoLoggerConfigVersion, session);
      // Stops the running session so that the following Start creates it with the new settings. A
      // session still running would be kept as it is.
      m_trace.Stop();
      AutoLogger::Unregister(session);
    }
    AutoLoggerConfig autoLogger;
    autoLogger.sessionName = session;
    autoLogger.sessionGuid = m_config.sessionGuid;
    autoLogger.logFilePath = m_config.etlFilePath;
    // Mode 1 is circular and every other value appends, the same rule EtlTrace uses for its own
    // mode.
    autoLogger.logFileMode = m_config.fileMode == 1 ? EVENT_TRACE_FILE_MODE_CIRCULAR : EVENT_TRACE_FILE_MODE_APPEND;
    autoLogger.maximumFileSize = m_config.maximumFileSizeMb;
    autoLogger.bufferSize = m_config.bufferSizeKb;
    autoLogger.minimumBuffers = m_config.minimumBuffers;
    autoLogger.maximumBuffers = m_config.maximumBuffers;
    autoLogger.flushTimer = m_config.flushTimerSeconds;
    autoLogger.configVersion = m_config.autoLoggerConfigVersion;
    autoLogger.providers = m_config.providers;
    return AutoLogger::Register(autoLogger);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "ETL: Failed to ensure AutoLogger registration: {}", e.what());
    return false;
  }
}

// Brings the session back after DoUpload stopped it. A persistent reporter whose AutoLogger has
// been unregistered, for example after leaving the cohort, is not restarted.
void EtlLogReporter::RestartTrace() {
  const std::string session = WideToUtf8(m_config.sessionName);
  try {
    if (m_config.persistent && !AutoLogger::IsRegistered(session)) {
      Logging::Log(g_log, Logging::LogSeverity::Information,
                   "ETL: AutoLogger unregistered, not restarting trace session '{}'", session);
      return;
    }
    Logging::LogDebug(g_log, "ETL: Restarting trace session '{}'", session);
    PathModificationGuard guard(m_config.etlFilePath);
    m_trace.Start();
    // A copy: enabling replaces the list it is given.
    const std::vector<TraceProvider> providers =
        m_config.persistent && !m_config.providers.empty() ? m_config.providers : m_enabledProviders;
    if (!providers.empty()) m_trace.EnableProviders(providers);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "ETL: Failed to restart trace session '{}': {}", session, e.what());
  }
}

// ---- Periodic upload ----

std::string EtlLogReporter::LastUploadKey() const { return "EtlReporter." + m_config.name + ".LastUploadTime"; }

std::uint64_t EtlLogReporter::GetLastUploadTime() const {
  // A stored 0 means never and stays 0. Otherwise seconds become ticks, so 100 stored seconds
  // return 1000000000.
  const std::uint64_t seconds = GetAppSettingsStorage().Get(LastUploadKey(), std::uint64_t{0});
  return seconds == 0 ? 0 : seconds * kTicksPerSecond;
}

void EtlLogReporter::SetLastUploadTime(std::uint64_t time) {
  // The integer division drops any part of a second, so a time read back can be up to one second
  // earlier.
  GetAppSettingsStorage().Set(LastUploadKey(), time / kTicksPerSecond);
}

void EtlLogReporter::StartPeriodicUpload() {
  const std::string session = WideToUtf8(m_config.sessionName);
  try {
    constexpr std::uint64_t kLongestPeriod = 0xFFFFFFFF;
    // The period is in milliseconds and must fit the DWORD the timer takes. Comparing before
    // multiplying avoids overflow. For example, 3600 s gives 3600000 ms. Anything above 4294967 s
    // is clamped, and 0 s becomes 1 ms.
    const std::uint64_t period = m_config.uploadIntervalSeconds > kLongestPeriod / 1000
                                     ? kLongestPeriod
                                     : std::max<std::uint64_t>(m_config.uploadIntervalSeconds * 1000, 1);
    // Stays 0, so the first tick fires at once, when no upload has been recorded or the last one
    // is at least a period old.
    std::uint64_t delay = 0;
    const std::uint64_t last = GetLastUploadTime();
    if (last > 0) {
      const std::uint64_t now = Now();
      // A last upload in the future waits a full period.
      if (last > now)
        delay = period;
      else if (const std::uint64_t elapsed = (now - last) / 10000; elapsed < period)
        delay = period - elapsed;
    }
    Logging::Log(g_log, Logging::LogSeverity::Information,
                 "ETL: Starting periodic upload timer (interval={}s, initialDelay={}ms) for '{}'",
                 m_config.uploadIntervalSeconds, delay, session);
    // Cleared before arming, so a timer started again after an earlier cohort exit does its work.
    m_timerDisarmed = false;
    std::unique_ptr<ThreadpoolTimer, ThreadpoolTimerDeleter> timer(new ThreadpoolTimer(
        static_cast<DWORD>(delay), static_cast<DWORD>(period), [this](PTP_CALLBACK_INSTANCE) { CheckAndUploadIfNeeded(); },
        nullptr, true));
    std::unique_ptr<ThreadpoolTimer, ThreadpoolTimerDeleter> previous;
    {
      std::lock_guard lock(m_timerMutex);
      // The old timer is swapped out under the lock and destroyed once the lock is released, at
      // the end of the try block. Its wait for a running tick therefore never holds the mutex.
      previous = std::exchange(m_timer, std::move(timer));
    }
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "ETL: Failed to start periodic upload for '{}': {}", session, e.what());
  }
}

void EtlLogReporter::StopPeriodicUpload() {
  const std::string session = WideToUtf8(m_config.sessionName);
  try {
    std::unique_ptr<ThreadpoolTimer, ThreadpoolTimerDeleter> timer;
    {
      std::lock_guard lock(m_timerMutex);
      timer = std::move(m_timer);
    }
    // A reporter without a timer returns here without logging.
    if (!timer) return;
    Logging::Log(g_log, Logging::LogSeverity::Information, "ETL: Stopping periodic upload timer for '{}'", session);
    // Destroying disarms it and waits for a running callback, unless this is one.
    timer.reset();
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "ETL: Failed to stop periodic upload for '{}': {}", session, e.what());
  }
}

bool EtlLogReporter::IsFeatureEnabled() {
  // A missing cohort test or limit function counts as disabled. The limit is evaluated again on
  // every tick.
  if (!m_isInCohort || !m_config.cohortLimit) return false;
  return m_isInCohort(m_config.campaignBaseName, m_config.cohortLimit());
}

void EtlLogReporter::CheckAndUploadIfNeeded() {
  // After a cohort exit, the timer stays armed but each of its ticks returns here.
  if (m_timerDisarmed) return;
  try {
    if (!IsFeatureEnabled()) {
      Logging::Log(g_log, Logging::LogSeverity::Information, "ETL: Feature disabled dynamically, shutting down");
      StopTracing();
      // Unregisters the AutoLogger so the session does not start again at the next boot.
      // RestartTrace also checks this registration.
      if (m_config.persistent) AutoLogger::Unregister(WideToUtf8(m_config.sessionName));
      DeleteEtlFile();
      m_timerDisarmed = true;
      return;
    }
    Logging::LogDebug(g_log, "ETL: Checking upload conditions");
    // Only checks that the file exists. The event count in DoUpload decides whether it is big
    // enough to send.
    if (Exists(m_config.etlFilePath))
      DoUpload("Periodic upload");
    else
      Logging::LogDebug(g_log, "ETL: File '{}' not ready for upload (missing or too small)",
                        PathToUtf8(m_config.etlFilePath));
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "ETL: Exception in CheckAndUploadIfNeeded: {}", e.what());
  }
}

// Opens the file as a trace consumer, and ProcessTrace replays every event through CountRecord.
// Failure to open or process returns 0, which DoUpload compares against the upload minimum.
std::uint64_t EtlLogReporter::CountEvents() {
  const std::string path = PathToUtf8(m_config.etlFilePath);
  std::uint64_t count = 0;
  // Copied because LogFileName is a non-const pointer, and it must stay valid until OpenTraceW
  // returns.
  std::wstring name = m_config.etlFilePath;
  EVENT_TRACE_LOGFILEW logfile{};
  logfile.LogFileName = name.data();
  logfile.ProcessTraceMode = PROCESS_TRACE_MODE_EVENT_RECORD;
  logfile.EventRecordCallback = CountRecord;
  logfile.Context = &count;
  TRACEHANDLE handle = OpenTraceW(&logfile);
  if (handle == INVALID_PROCESSTRACE_HANDLE) {
    Logging::LogWarning(g_log, "ETL: Failed to open ETL file '{}' for counting. Error: {}", path, GetLastError());
    return 0;
  }
  const ULONG status = ProcessTrace(&handle, 1, nullptr, nullptr);
  // Closed before the status is checked, so the handle is released on both outcomes.
  CloseTrace(handle);
  // A cancelled replay still returns the events counted up to that point.
  if (status == ERROR_SUCCESS || status == ERROR_CANCELLED) return count;
  Logging::LogWarning(g_log, "ETL: Failed to process ETL file '{}'. Error: {}", path, status);
  return 0;
}

bool EtlLogReporter::SendReport(ITelemetrySdkAdapter& adapter, std::uint64_t count) {
  // Released, whatever happens, when it goes out of scope.
  Telemetry::TelemetryReport report(kReportsCategory, kReportsErrorSubcategory);
  // Each of the three steps returns a nonzero code on failure, and the first failure ends the send
  // with false.
  if (const auto code = adapter.AddData(report, UploadMetadata(m_config.name), "tvx_error.json")) {
    Logging::LogWarning(g_log, "{}: Failed to add metadata to report. Error: {}", m_config.name, code);
    return false;
  }
  if (const auto code = adapter.AddArchiveSource(report, "logs.tar.zst", m_config.etlFilePath,
                                                 BareFileName(m_config.etlFilePath),
                                                 static_cast<std::int32_t>(Telemetry::AttachmentKind::Generic), false,
                                                 0)) {
    Logging::LogWarning(g_log, "{}: Failed to add ETL file to report. Error: {}", m_config.name, code);
    return false;
  }
  if (const auto code = adapter.SubmitSync(report)) {
    Logging::LogWarning(g_log, "{}: Failed to submit telemetry report. Error: {}", m_config.name, code);
    return false;
  }
  Logging::Log(g_log, Logging::LogSeverity::Information, "{}: ETL file uploaded successfully ({} events)",
               m_config.name, count);
  return true;
}

void EtlLogReporter::DoUpload(const std::string& reason) {
  int expected = Tracing;
  // Claiming Tracing makes a concurrent upload skip, and a StartTrace during this time fails
  // because it needs Idle.
  if (!m_state.compare_exchange_strong(expected, Uploading)) {
    Logging::LogWarning(g_log, "ETL: DoUpload called while not tracing, skipping");
    return;
  }
  bool stopped = false;
  try {
    if (!IsTelemetryEnabled()) {
      Logging::LogDebug(g_log, "ETL: Telemetry disabled, skipping upload");
    } else if (!Exists(m_config.etlFilePath)) {
      Logging::LogDebug(g_log, "ETL: No ETL file to upload");
    } else if (const auto adapter = DiObjects::Get<ITelemetrySdkAdapter>(); !adapter) {
      Logging::LogWarning(g_log, "ETL: Telemetry adapter not available");
    } else {
      Logging::Log(g_log, Logging::LogSeverity::Information, "{}: Checking ETL file for upload. Reason: {}",
                   m_config.name, reason);
      // Writes buffered events into the file before counting, so the count reflects what would be
      // sent.
      m_trace.Flush();
      const std::uint64_t count = CountEvents();
      Logging::Log(g_log, Logging::LogSeverity::Information, "{}: ETL file contains {} events", m_config.name, count);
      if (count < m_config.minimumEventsForUpload) {
        Logging::Log(g_log, Logging::LogSeverity::Information, "{}: Not enough events ({} < {}), skipping upload",
                     m_config.name, count, m_config.minimumEventsForUpload);
      } else {
        // The session stops before the file is attached and deleted, so it is not written during
        // the send.
        m_trace.Stop();
        stopped = true;
        PathModificationGuard guard(m_config.etlFilePath);
        if (SendReport(*adapter, count)) {
          // The time is recorded and the file deleted only after a successful send. On failure the
          // file stays for the next tick.
          SetLastUploadTime(Now());
          DeleteEtlFile();
        }
      }
    }
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "ETL: Exception during upload: {}", e.what());
  }
  // Runs whenever the session was stopped above, including after an exception in the send.
  if (stopped) RestartTrace();
  // The state follows whether the session really runs. If the restart failed, the state becomes
  // Idle and later uploads skip until StartTrace.
  m_state.exchange(m_trace.IsRunning() ? Tracing : Idle);
}

// Works from names alone, so it can remove what an earlier run left without a reporter object.
void CleanupEtlTrace(const std::string& label, const std::wstring& sessionName, const GUID& sessionGuid,
                     const std::wstring& logFilePath) {
  try {
    Logging::Log(g_log, Logging::LogSeverity::Information, "ETL {}: Cleaning up trace resources", label);
    StopTraceSession(sessionName, sessionGuid);
    const std::string session = WideToUtf8(sessionName);
    if (AutoLogger::IsRegistered(session)) AutoLogger::Unregister(session);
    // An empty path means there is no file to look for.
    if (logFilePath.empty() || !Exists(logFilePath)) return;
    Logging::Log(g_log, Logging::LogSeverity::Information, "ETL {}: Deleting orphaned ETL file", label);
    if (!DeleteFileW(logFilePath.c_str())) {
      const DWORD error = GetLastError();
      // A file that is already gone is not reported as a failure.
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
        Logging::LogWarning(g_log, "ETL {}: Failed to delete orphaned ETL file: {} ({})", label,
                            Platform::Win32ErrorText(error), error);
    }
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "ETL {}: Cleanup failed: {}", label, e.what());
  }
}

}  // namespace Velqa::Tarvex
