/*
 * Serves on-demand scan requests that arrive as named methods with JSON parameters, each aimed at
 * a numbered scanner instance. HandleMessage checks the caller's right to the instance and to its
 * paths. StartScan then creates or reuses a ScanContext, whose binding to the scan module is built
 * with six static callbacks that take the session as context. Those callbacks run on the module's
 * threads, update the session's atomic counters and status, and publish events through the sink
 * set by SetEventCallback. Pause, resume and stop run on detached threads counted in m_tasks, and
 * the destructor waits for that count to reach zero before it clears the instance map.
 */
#include "fileprotection/scanner.h"

#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "common/telemetry_callbacks.h"
#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/logging.h"
#include "common/mixpanel_callbacks.h"
#include "common/string_utils.h"
#include "common/tvx_category.h"
#include "engine/core_sdk_loader.h"
#include "engine/threat_categories.h"
#include "fileprotection/remediation_callbacks.h"
#include "fileprotection/remediation_wrapper.h"
#include "platform/core/clock.h"
#include "platform/core/handles.h"
#include "platform/core/last_error.h"
#include "platform/security/account_access.h"
#include "service/request_check.h"
#include "service/update_uninstall_sync.h"

namespace Velqa::Tarvex {

using OnDemandScan::OnDemandScanCode;
using OnDemandScan::OnDemandScanWrapper;
using OnDemandScan::RuntimeChangeableOptionsWrapper;

// State of one scan instance, shared by the request threads that start and control it and the
// module threads that report into it. The counters and flags are atomics for that reason, and
// StartScan zeroes them before each start.
struct Scanner::ScanContext {
  // Each counter matches one result kind of FileScanFinished. scannedFiles counts every report, so
  // it exceeds the sum of the five kinds when the module reports any other kind.
  std::atomic<std::uint64_t> totalFiles{0}, scannedFiles{0}, cleanFiles{0}, detectedFiles{0}, excludedFiles{0},
      scanErrorFiles{0}, repairedEngineFiles{0}, successfulRemediations{0}, failedRemediations{0};
  // These flags stay set for the rest of one scan: RemediationFinished only ever sets them, and
  // StartScan clears them.
  std::atomic<bool> rebootNeeded{false}, restartOfRemediationAfterRebootNeeded{false}, rescueMediumNeeded{false};
  // The module instance. Callbacks get a raw pointer to this whole object, so each holder of the
  // shared_ptr (the instance map and RunAsync tasks) keeps the callbacks' target alive.
  std::shared_ptr<OnDemandScanWrapper> binding;
  // Where events are published; while it is null, Raise drops them.
  Scanner* scanner = nullptr;
  std::string sessionName;
  // idLength is the length of the instance id at the end of sessionName, read back by InstanceId.
  std::size_t prefixLength = 0, idLength = 0;
  mutable std::mutex profilesLock;
  std::vector<std::int32_t> profiles;
  // Last status reported by the module. It starts at 1, which is not an active value, so a fresh
  // session can be started.
  std::atomic<std::int32_t> status{1};
  // Guarded by the scanner's exclusive instance lock.
  std::optional<std::future<OnDemandScanCode>> pendingStop;

  // The module thread calls back into this session until its instance is
  // destroyed, so the instance goes before any member it may still read.
  ~ScanContext() { binding.reset(); }

  // For sessionName "scanner-12" and idLength 2 this gives "12". For the unnamed session
  // ("scanner", idLength 0) it gives an empty id.
  std::string InstanceId() const { return sessionName.substr(sessionName.size() - idLength, idLength); }
  // Statuses 0, 4 and 5 count as active and block a new start; StatusChanged treats 1, 2 and 3 as
  // finished.
  bool IsActive() const {
    const std::int32_t s = status;
    return s == 0 || s == 4 || s == 5;
  }
  // Reads the atomics one by one, so under concurrent callbacks the fields need not come from the
  // same instant.
  ScanSummary Summary() const {
    ScanSummary s;
    s.totalFiles = totalFiles;
    s.scannedFiles = scannedFiles;
    s.cleanFiles = cleanFiles;
    s.detectedFiles = detectedFiles;
    s.excludedFiles = excludedFiles;
    s.scanErrorFiles = scanErrorFiles;
    s.repairedEngineFiles = repairedEngineFiles;
    s.successfulRemediations = successfulRemediations;
    s.failedRemediations = failedRemediations;
    s.rebootNeeded = rebootNeeded;
    s.restartOfRemediationAfterRebootNeeded = restartOfRemediationAfterRebootNeeded;
    s.rescueMediumNeeded = rescueMediumNeeded;
    s.endStatus = status;
    return s;
  }
};

namespace {

// g_summaryLog carries the end-of-scan lines written by WriteScanSummary.
const Logging::Logger g_log("Tarvex");
const Logging::Logger g_summaryLog("Tarvex", "OnDemandSummary");
// Prefix of every instance and session name, e.g. "scanner-3".
const std::string kName = "scanner";
// Base wait for a control call before the client is left without an answer; it is passed through
// Platform::ScaledMilliseconds before use.
constexpr DWORD kControlWaitMilliseconds = 5000;

// Throws a system error in the Win32 category, so callers see exactly the code given here, e.g. a
// module result code or ERROR_INVALID_PARAMETER.
[[noreturn]] void Fail(const std::string& text, DWORD code) {
  ThrowSystemErrorWithCode(text, Platform::Win32Category(), static_cast<int>(code));
}


// Null text reads as empty before lowercasing; used for the SHA-256 strings of events.
std::string Lower(const char* text) { return StringToLowerCopy(TextOrEmpty(text)); }

// Every event payload is wrapped as {"data": value}.
Json::Value Data(Json::Value value) {
  Json::Value data(Json::objectValue);
  data["data"] = std::move(value);
  return data;
}

// A list parameter: absent reads empty; anything but an array fails like the reader's conversions.
const Json::Value& ListParameter(const Json::Value& parameters, const char* key) {
  const Json::Value& list = parameters[key];
  if (!list.isNull() && !list.isArray()) Json::throwLogicError(std::string("Value is not an array: ") + key);
  return list;
}

}  // namespace

// Runs one control call of the module on its own thread. The task keeps the
// whole session alive, not only its binding: the module goes on calling back
// with the session as context until its instance is destroyed.
std::future<OnDemandScanCode> Scanner::RunAsync(std::shared_ptr<ScanContext> session,
                                                OnDemandScanCode (OnDemandScanWrapper::*operation)()) {
  // The promise is shared so the detached thread can fulfil it after this function returns; the
  // caller waits on the returned future.
  auto promise = std::make_shared<std::promise<OnDemandScanCode>>();
  auto result = promise->get_future();
  {
    std::lock_guard guard(m_tasks->lock);
    // Counted before the thread starts, so the destructor's wait cannot miss a task that is about
    // to run.
    ++m_tasks->running;
  }
  // The thread holds its own copy of m_tasks, so the counter and condition variable stay valid for
  // it.
  std::thread([session = std::move(session), operation, promise, tasks = m_tasks]() mutable {
    try {
      // Any exception from the module call is stored and rethrown to whoever calls get on the
      // future.
      promise->set_value(((*session->binding).*operation)());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
    // The session is dropped before the count goes down, so once the destructor sees zero, no task
    // still holds a module instance.
    session.reset();
    std::lock_guard guard(tasks->lock);
    --tasks->running;
    tasks->ended.notify_all();
  }).detach();
  return result;
}

// The six callbacks the module calls on its own threads, the session as context.
// They touch only the session's atomics and raise events; nothing escapes them.
struct SessionCallbacks {
  using Session = Scanner::ScanContext;

  // Null contexts are ignored. Every exception is logged and swallowed, so none unwinds into the
  // module's thread.
  template <typename Body>
  static void Guard(void* context, Body body) {
    if (!context) return;
    try {
      body(*static_cast<Session*>(context));
    } catch (const std::exception& e) {
      Logging::LogError(g_log, "On-demand scan callback failed: {}", e.what());
    } catch (...) {
      Logging::LogError(g_log, "On-demand scan callback failed.");
    }
  }
  static void Raise(Session& session, const char* event, Json::Value data) {
    // Events carry the session name, e.g. "scanner-3", as their service name.
    if (session.scanner) session.scanner->Publish(session.sessionName, event, Data(std::move(data)));
  }

  static void TotalFiles(void* context, std::uint64_t total) {
    Guard(context, [&](Session& s) {
      // Stored rather than added, so a repeated report replaces the earlier total.
      s.totalFiles = total;
      Raise(s, "TotalAmountOfFilesToBeScannedCalculated", Json::UInt64(total));
    });
  }
  static void FileScanFinished(void* context, std::int32_t kind, const char* path) {
    Guard(context, [&](Session& s) {
      ++s.scannedFiles;
      // Result kinds 0 to 4 each have a counter. Other kinds only raise scannedFiles, and they are
      // still published with their number.
      switch (kind) {
        case 0: ++s.cleanFiles; break;
        case 1: ++s.detectedFiles; break;
        case 2: ++s.excludedFiles; break;
        case 3: ++s.scanErrorFiles; break;
        case 4: ++s.repairedEngineFiles; break;
        default: break;
      }
      Json::Value data(Json::objectValue);
      data["scanResult"] = kind;
      data["filePath"] = TextOrEmpty(path);
      Raise(s, "FileScanFinished", data);
    });
  }
  static void MalwareFound(void* context, const char* path, const char* name, const char* group,
                           const char* sha256) {
    Guard(context, [&](Session& s) {
      Json::Value data(Json::objectValue);
      data["filePath"] = TextOrEmpty(path);
      data["malwareName"] = TextOrEmpty(name);
      // The hash is lowercased, and null becomes empty.
      data["sha256"] = Lower(sha256);
      data["quarantineGroupId"] = TextOrEmpty(group);
      Raise(s, "MalwareFound", data);
    });
  }
  static void CurrentFile(void* context, const char* path) {
    Guard(context, [&](Session& s) { Raise(s, "CurrentScannedFileChanged", TextOrEmpty(path)); });
  }
  static void RemediationFinished(void* context, std::int32_t result, std::uint8_t reboot, std::uint8_t rescue,
                                  std::uint8_t configChanged, std::uint8_t restartAfterReboot, std::uint8_t generic,
                                  const char* path, const char* name, const char* group, const char* sha256) {
    Guard(context, [&](Session& s) {
      Logging::LogDebug(g_log, "Remediation for session id: {} was finished.", s.sessionName);
      // Generic remediations are left out of both counters. Otherwise result 0 counts as a success
      // and any other value as a failure.
      if (!generic) ++(result == 0 ? s.successfulRemediations : s.failedRemediations);
      if (reboot) s.rebootNeeded = true;
      if (restartAfterReboot) s.restartOfRemediationAfterRebootNeeded = true;
      if (rescue) s.rescueMediumNeeded = true;
      Json::Value data(Json::objectValue);
      data["filePath"] = TextOrEmpty(path);
      data["malwareName"] = TextOrEmpty(name);
      data["quarantineGroupId"] = TextOrEmpty(group);
      data["isGeneric"] = generic != 0;
      data["success"] = result == 0;
      data["rescueMediumNeeded"] = rescue != 0;
      data["rebootNeeded"] = reboot != 0;
      data["isRestartOfRemediationAfterRebootNeeded"] = restartAfterReboot != 0;
      data["configWasChanged"] = configChanged != 0;
      data["sha256"] = Lower(sha256);
      Raise(s, "RemediationFinished", data);
    });
  }
  static void StatusChanged(void* context, std::uint8_t status) {
    Guard(context, [&](Session& s) {
      // Status is stored before the summary is taken, so the summary's endStatus is this new
      // status.
      s.status = static_cast<std::int32_t>(status);
      const bool finished = status == 1 || status == 2 || status == 3;
      const ScanSummary summary = s.Summary();
      // Only statuses 1, 2 and 3 end a scan. For those, the summary goes to the log and a
      // ScanSessionFinished event follows the StatusChanged event.
      if (finished) Scanner::WriteScanSummary(summary);
      Logging::LogDebug(g_log, "Session status for id: {} was changed to {}", s.sessionName, status);
      Raise(s, "StatusChanged", static_cast<int>(status));
      if (!finished) return;
      Raise(s, "ScanSessionFinished", ScanSummaryToJson(summary));
      Logging::LogDebug(g_log, "Scan session for id: {} was finished, thread: {}", s.sessionName,
                        GetCurrentThreadId());
    });
  }
};

Json::Value ScanSessionInfoToJson(const ScanSessionInfo& info) {
  Json::Value json(Json::objectValue);
  json["sessionId"] = info.sessionId;
  json["scanStatus"] = info.status;
  json["isCurrentSession"] = info.isCurrentSession;
  WriteScanCounters(info.counters, json);
  // predefinedScanProfiles is left out entirely when the session has no profiles, rather than sent
  // as an empty array.
  if (!info.profiles.empty()) {
    Json::Value& list = json["predefinedScanProfiles"] = Json::Value(Json::arrayValue);
    for (auto id : info.profiles) list.append(id);
  }
  return json;
}

Scanner::Scanner(const FileOperations::FileOperationsTableV2& fileOperations, std::wstring sdkBinaryDirectory)
    : m_fileOperations(fileOperations), m_directory(std::move(sdkBinaryDirectory)) {
  // The log callbacks are kept as a context and an untyped pointer; they are cast back to
  // LogWriteFunction when a module instance is created.
  const Logging::LogCallbacksV2 log = Logging::GetLogCallbacksV2();
  m_logContext = log.writeContext;
  m_logWrite = reinterpret_cast<void*>(log.write);
  // Both remediation callbacks get the same RemediationWrapper as context. Without one they are
  // not assigned here, and each new module instance gets whatever these members hold.
  if (const auto remediation = DiObjects::Get<RemediationWrapper>()) {
    m_remediationGenericContext = remediation.get();
    m_remediationGeneric = &RemediationGenericCallback;
    m_remediationMalwareContext = remediation.get();
    m_remediationMalware = &RemediationMalwareCallback;
  } else {
    Logging::LogWarning(g_log, "Can't create RemediationGenericCallback, remediation doesn't exist.");
    Logging::LogWarning(g_log, "Can't create RemediationMalwareCallback, remediation doesn't exist.");
  }
}

// The order of steps matters: stop every instance, wait for background control threads to let go
// of their sessions, and only then clear the map, which destroys the sessions.
Scanner::~Scanner() {
  StopAllInstances();
  {
    // A stop that went on in the background still holds its session.
    std::unique_lock guard(m_tasks->lock);
    m_tasks->ended.wait(guard, [&] { return m_tasks->running == 0; });
  }
  std::unique_lock lock(m_instanceLock);
  m_instances.clear();
}

const std::string& Scanner::GetName() const { return kName; }

void Scanner::SetEventCallback(Messaging::EventSink sink) {
  std::lock_guard guard(m_sinkLock);
  m_sink = std::move(sink);
}

// The sink is copied under the lock and called outside it. A slow sink therefore does not block
// SetEventCallback, and module callbacks do not hold m_sinkLock while it runs.
void Scanner::Publish(const std::string& serviceName, const std::string& event, Json::Value data) {
  Messaging::EventSink sink;
  {
    std::lock_guard guard(m_sinkLock);
    sink = m_sink;
  }
  if (sink) sink(serviceName, event, data);
}

// The account that requested the instance passes. Any other caller, including one whose account
// cannot be read, must pass the administrator check.
void Scanner::RequireInstanceAccess(const std::string& instanceId, std::uint32_t clientPid, bool replayed) {
  // No client: the service's own calls.
  if (clientPid == 0) return;
  if (const auto account = Platform::AccountOfProcess(clientPid)) {
    std::lock_guard guard(m_ownersLock);
    const auto owner = m_owners.find(instanceId);
    // owner->second is the uid recorded by RequestInstance for this id.
    if (owner != m_owners.end() && owner->second == account->uid) return;
  }
  RunRequestCheck(securityChecker, &Messaging::IRequestSecurityChecker::RequireAdministrator, clientPid,
                  "configuration.change", replayed);
}

// Each path is checked with the client's account. The first path it can neither reach nor see as
// absent triggers one administrator check and ends the loop.
void Scanner::RequirePathAccess(const std::vector<std::string>& paths, std::uint32_t clientPid, bool replayed) {
  if (clientPid == 0) return;
  const auto account = Platform::AccountOfProcess(clientPid);
  for (const auto& path : paths) {
    // Without a readable account every path counts as access denied, so any non-empty list needs
    // an administrator; an empty list needs no check at all.
    const DWORD access =
        account ? Platform::AccountAccessToPath(*account, Utf8ToWide(path).c_str()) : ERROR_ACCESS_DENIED;
    // What the account itself sees missing is left to the module to report.
    if (access == ERROR_SUCCESS || access == ERROR_FILE_NOT_FOUND || access == ERROR_PATH_NOT_FOUND) continue;
    RunRequestCheck(securityChecker, &Messaging::IRequestSecurityChecker::RequireAdministrator, clientPid,
                    "configuration.change", replayed);
    return;  // an administrator scans whatever it names
  }
}

void Scanner::OnInstanceSubscribe(std::uint32_t clientPid, const std::string& instanceId, const std::string&) {
  RequireInstanceAccess(instanceId, clientPid, false);
}

// Routes a client request by method name. Every method except RequestInstance, GetOpenScanSessions
// and GetDefaultConfiguration first checks the caller's right to the named instance.
Json::Value Scanner::HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                                   bool replayed) {
  Json::Value result(Json::objectValue);
  if (method == "RequestInstance") {
    const std::string name = RequestInstance();
    if (const auto account = Platform::AccountOfProcess(clientPid)) {
      std::lock_guard guard(m_ownersLock);
      // The owner is keyed by the part after "scanner-", e.g. "4" for "scanner-4", which is the
      // instanceId later requests send. An unreadable account leaves the instance without an
      // owner, so only administrators pass for it.
      m_owners[name.substr(kName.size() + 1)] = account->uid;
    }
    result["result"] = name;
    return result;
  }
  // asString turns an absent instanceId into an empty id.
  const std::string id = parameters["instanceId"].asString();
  static const std::set<std::string> kInstanceMethods = {
      "ReleaseInstance", "Start", "StartCustomized", "Stop", "Pause", "Resume", "GetCurrentScanSession"};
  if (kInstanceMethods.count(method)) RequireInstanceAccess(id, clientPid, replayed);
  // The lists are parsed only by the methods that use them; a non-array or a wrongly typed item
  // throws from jsoncpp.
  const auto profiles = [&] {
    std::vector<std::int32_t> list;
    for (const auto& item : ListParameter(parameters, "predefinedScans")) list.push_back(item.asInt());
    return list;
  };
  const auto paths = [&] {
    std::vector<std::string> list;
    for (const auto& item : ListParameter(parameters, "paths")) list.push_back(item.asString());
    return list;
  };
  if (method == "ReleaseInstance") {
    // ReleaseInstance reports true in every case, so the owner entry is removed on every release.
    const bool released = ReleaseInstance(id);
    // A released instance has no owner left: requests of any account cannot grow the table.
    if (released) {
      std::lock_guard guard(m_ownersLock);
      m_owners.erase(id);
    }
    result["result"] = released;
    return result;
  }
  // Path access is checked before the scan starts; profiles get no per-account check.
  if (method == "Start") {
    const auto list = paths();
    RequirePathAccess(list, clientPid, replayed);
    Start(id, profiles(), list);
    return Json::Value();
  }
  if (method == "StartCustomized") {
    // The configuration is parsed before the access check, so a malformed one fails first.
    const auto configuration = ScanConfigurationFromJson(parameters["scanConfiguration"]);
    const auto list = paths();
    RequirePathAccess(list, clientPid, replayed);
    StartCustomized(id, profiles(), list, configuration);
    return Json::Value();
  }
  if (method == "Stop") {
    Stop(id);
    return Json::Value();
  }
  if (method == "Pause") {
    Pause(id);
    return Json::Value();
  }
  if (method == "Resume") {
    Resume(id);
    return Json::Value();
  }
  if (method == "GetOpenScanSessions") {
    // No instances at all yields a null result rather than an empty array. The id only marks which
    // entry is the current session.
    const auto sessions = GetOpenScanSessions(id);
    if (!sessions) return Json::Value();
    Json::Value& list = result["result"] = Json::Value(Json::arrayValue);
    for (const auto& session : *sessions) list.append(ScanSessionInfoToJson(session));
    return result;
  }
  if (method == "GetCurrentScanSession") {
    result["result"] = ScanSessionInfoToJson(GetCurrentScanSession(id));
    return result;
  }
  if (method == "GetDefaultConfiguration") {
    result["result"] = ScanConfigurationToJson(GetDefaultConfiguration());
    return result;
  }
  // Unknown methods fail with ERROR_PROC_NOT_FOUND.
  Fail(fmt::format("Method not found ({}).", method), ERROR_PROC_NOT_FOUND);
}

// Ids come from an atomic counter, so concurrent requests get distinct names.
std::string Scanner::RequestInstance() { return kName + "-" + std::to_string(m_nextInstance.fetch_add(1)); }

// Unknown ids also succeed. When no background stop is pending, the instance is stopped
// synchronously under the exclusive lock, and a failing stop is only logged.
bool Scanner::ReleaseInstance(const std::string& instanceId) {
  std::unique_lock lock(m_instanceLock);
  const auto found = m_instances.find(instanceId);
  if (found == m_instances.end()) return true;
  ScanContext& session = *found->second;
  if (!session.pendingStop) {
    try {
      const OnDemandScanCode code = session.binding->Stop();
      if (code != 0)
        Logging::LogWarning(g_log, "Scanner '{}': Call to Stop before release threw an exception: {}'", instanceId,
                            fmt::format(" Error Code: {}", code));
    } catch (const std::exception& e) {
      Logging::LogWarning(g_log, "Scanner '{}': Call to Stop before release threw an exception: {}'", instanceId,
                          e.what());
    }
  }
  // A stop still running keeps the module instance through its own reference.
  m_instances.erase(found);
  return true;
}

void Scanner::Start(const std::string& instanceId, const std::vector<std::int32_t>& profiles,
                    const std::vector<std::string>& paths) {
  // Starts with default-constructed module options.
  StartScan(instanceId, profiles, paths, OnDemandScanOptions{});
}

void Scanner::StartCustomized(const std::string& instanceId, const std::vector<std::int32_t>& profiles,
                              const std::vector<std::string>& paths, const ScanConfiguration& configuration) {
  // Converts the client's configuration to module options; everything else matches Start.
  StartScan(instanceId, profiles, paths, OptionsFromConfiguration(configuration));
}

// Checks run in this order: update/uninstall sync (fails with 170), empty request
// (ERROR_INVALID_PARAMETER), active session (1247) and null binding (1359). Only then are the
// counters and flags cleared and the module told to start.
void Scanner::StartScan(const std::string& instanceId, const std::vector<std::int32_t>& profiles,
                        const std::vector<std::string>& paths, OnDemandScanOptions options) {
  if (const auto sync = DiObjects::Get<UpdateUninstallSync>(); sync && !sync->CanStartScan()) {
    const std::string text = "Tried to start scanner while update or uninstall is in progress.";
    Logging::LogWarning(g_log, text);
    Fail(text, 170);
  }
  if (paths.empty() && profiles.empty()) {
    const std::string text = "Tried to start scanner with empty list of items.";
    Logging::LogWarning(g_log, text);
    Fail(text, ERROR_INVALID_PARAMETER);
  }
  // The service folders passed to the module are always replaced by the directory of the running
  // executable.
  options.serviceFolders = {PathToUtf8(GetModuleDirectory(nullptr))};
  // The instance lock is held only inside this call. The rest of the start runs without it, which
  // is why profiles take their own lock.
  const auto session = GetOrCreateScanContext(instanceId, options);
  if (session->IsActive()) {
    const std::string text = "Tried to start an already running or preparing to pause or paused scanner.";
    Logging::LogWarning(g_log, text);
    Fail(text, 1247);
  }
  if (!session->binding) Fail("Internal error in scanner initialization.", 1359);
  // Counts of an earlier scan on a reused session are cleared here, after the active check, so a
  // running scan keeps its counts.
  for (auto* counter : {&session->totalFiles, &session->scannedFiles, &session->cleanFiles, &session->detectedFiles,
                        &session->excludedFiles, &session->scanErrorFiles, &session->repairedEngineFiles,
                        &session->successfulRemediations, &session->failedRemediations})
    *counter = 0;
  session->rebootNeeded = false;
  session->restartOfRemediationAfterRebootNeeded = false;
  session->rescueMediumNeeded = false;
  {
    std::lock_guard guard(session->profilesLock);
    session->profiles = profiles;
  }
  // status is not changed here; it moves when the module calls StatusChanged.
  const OnDemandScanCode code = session->binding->Start(profiles, paths, {});
  if (code != 0) {
    const std::string text = fmt::format("Scan could not be started. Error Code: {}", code);
    Logging::LogError(g_log, text);
    Fail(text, code);
  }
}

// Returns the session for an id, reusing an existing one when it is active or when the new options
// can be applied to its module instance at runtime. Otherwise a new session and module instance
// replace the map entry.
std::shared_ptr<Scanner::ScanContext> Scanner::GetOrCreateScanContext(const std::string& instanceId,
                                                                      const OnDemandScanOptions& options) {
  std::unique_lock lock(m_instanceLock);
  if (const auto found = m_instances.find(instanceId); found != m_instances.end()) {
    // A running scan is left alone: neither its options nor its session change.
    if (found->second->IsActive()) return found->second;
    std::shared_ptr<RuntimeChangeableOptionsWrapper> wrapper;
    // If getting or applying the runtime options fails, the old session is not reused. It is
    // replaced below, which destroys it unless a control task still holds it.
    if (found->second->binding->GetRuntimeOptions(wrapper) != 0)
      Logging::LogWarning(g_log, "Failed to get interface for setting demand configuration.");
    else if (ApplyConfiguration(*wrapper, options) != 0)
      Logging::LogWarning(g_log, "Failed to set on demand configuration.");
    else
      return found->second;
  }
  auto session = std::make_shared<ScanContext>();
  session->scanner = this;
  // An empty id gives the session name "scanner"; id "3" gives "scanner-3".
  session->sessionName = instanceId.empty() ? kName : kName + "-" + instanceId;
  session->prefixLength = kName.size();
  session->idLength = instanceId.size();
  Logging::LogDebug(g_log, "Scan session for id: {} was created", session->sessionName);

  using namespace OnDemandScan;
  // The records below hold raw pointers into options, unpack and folders, which live only until
  // this function returns, so they are valid only during the binding's construction.
  const std::optional<std::string> unpack = options.unpackDirectory;
  std::vector<const char*> folders;
  for (const auto& folder : options.serviceFolders) folders.push_back(folder.c_str());
  OnDemandScanOptionsRecord optionsRecord{};
  optionsRecord.urlCacheSize = options.urlCacheSize;
  optionsRecord.archiveMaxSize = options.archiveMaxSize;
  optionsRecord.archiveTotalMaxSize = options.archiveTotalMaxSize;
  optionsRecord.archiveMaxRecursion = options.archiveMaxRecursion;
  optionsRecord.archiveMaxRatio = options.archiveMaxRatio;
  optionsRecord.archiveMaxCount = options.archiveMaxCount;
  // Empty lists are passed as a null pointer with a zero count.
  optionsRecord.excludedArchiveTypes = options.excludedArchiveTypes.empty() ? nullptr : options.excludedArchiveTypes.data();
  optionsRecord.excludedArchiveTypeCount = options.excludedArchiveTypes.size();
  optionsRecord.unpackDirectory = unpack ? unpack->c_str() : nullptr;
  optionsRecord.serviceFolders = folders.empty() ? nullptr : folders.data();
  optionsRecord.serviceFolderCount = folders.size();
  optionsRecord.archiveScanEnabled = options.archiveScanEnabled;
  optionsRecord.engineRepairEnabled = options.engineRepairEnabled;
  optionsRecord.deleteDetectedFile = options.deleteDetectedFile;
  optionsRecord.quarantineBeforeDeletion = options.quarantineBeforeDeletion;
  optionsRecord.cleanupBeforeRemediation = options.cleanupBeforeRemediation;
  optionsRecord.fileScanType = options.fileScanType;
  optionsRecord.heuristicLevel = options.heuristicLevel;
  optionsRecord.archiveExclusionMode = options.archiveExclusionMode;
  optionsRecord.protectionCloudEnabled = options.protectionCloudEnabled;
  optionsRecord.urlCloudEnabled = options.urlCloudEnabled;

  // Every callback gets the raw session pointer. It stays valid because the session owns the
  // binding and ~ScanContext destroys the binding first.
  void* context = session.get();
  OnDemandScanCreationRecord record{};
  record.totalFilesContext = context;
  record.totalFiles = &SessionCallbacks::TotalFiles;
  record.fileScanFinishedContext = context;
  record.fileScanFinished = &SessionCallbacks::FileScanFinished;
  record.malwareFoundContext = context;
  record.malwareFound = &SessionCallbacks::MalwareFound;
  record.currentFileContext = context;
  record.currentFile = &SessionCallbacks::CurrentFile;
  record.remediationFinishedContext = context;
  record.remediationFinished = &SessionCallbacks::RemediationFinished;
  record.statusChangedContext = context;
  record.statusChanged = &SessionCallbacks::StatusChanged;
  record.logContext = m_logContext;
  record.logWrite = reinterpret_cast<LogWriteFunction>(m_logWrite);
  record.remediationGenericContext = m_remediationGenericContext;
  record.remediationGeneric = m_remediationGeneric;
  record.remediationMalwareContext = m_remediationMalwareContext;
  record.remediationMalware = m_remediationMalware;
  // The path-protection callback is the only one passed without a context.
  record.isPathProtectedContext = nullptr;
  record.isPathProtected = &IsPathProtectedCallback;
  record.usageEvents = GetMixpanelCallbacks();
  record.telemetry = GetTelemetryCallbacks();
  record.fileOperations = &m_fileOperations;
  record.options = &optionsRecord;
  // Engine parameters are set only when a core SDK loader is registered.
  if (const auto loader = DiObjects::Get<CoreSdk::CoreSdkLoader>()) record.engineParameters = loader->InitializeParameters();

  // A module instance that cannot be made fails the request with the binding's own error.
  session->binding = std::make_shared<OnDemandScanWrapper>(m_directory, &record, 0, 0);
  // The session is stored only after its module instance exists, so a construction that throws
  // leaves the map as it was.
  m_instances[instanceId] = session;
  return session;
}

// The three tables are indexed by the Control value, in the order pause, resume, stop. The
// exclusive instance lock is held for the whole wait.
void Scanner::RunControl(const std::string& instanceId, Control control) {
  static constexpr const char* kVerbs[] = {"pause", "resume", "stop"};
  static constexpr const char* kGerunds[] = {"Pausing", "Resuming", "Stopping"};
  static constexpr const char* kFailures[] = {"Scan could not be paused.", "Scan could not be resumed.",
                                              "Scan could not be stopped."};
  static constexpr OnDemandScanCode (OnDemandScanWrapper::*kOperations[])() = {
      &OnDemandScanWrapper::Pause, &OnDemandScanWrapper::Resume, &OnDemandScanWrapper::Stop};
  const auto index = static_cast<std::size_t>(control);

  std::unique_lock lock(m_instanceLock);
  const auto found = m_instances.find(instanceId);
  if (found == m_instances.end()) {
    const std::string text = fmt::format("Can't {} unknown scanner instance: '{}'", kVerbs[index], instanceId);
    Logging::LogWarning(g_log, text);
    throw std::runtime_error(text);
  }
  ScanContext& session = *found->second;
  // The call runs on a separate thread so this request can stop waiting for it; the task holds its
  // own reference to the session.
  std::future<OnDemandScanCode> task = RunAsync(found->second, kOperations[index]);
  std::future<OnDemandScanCode>* pending = &task;
  if (control == Control::Stop) {
    // A new stop first waits out any earlier stop still pending, then becomes the pending one, so
    // each session has at most one background stop.
    if (session.pendingStop && session.pendingStop->valid()) session.pendingStop->wait();
    session.pendingStop = std::move(task);
    pending = &*session.pendingStop;
  }
  // If a stop has not finished after the scaled wait, it stays in pendingStop. ReleaseInstance
  // then skips its own stop, and the next Stop waits for it.
  if (pending->wait_for(std::chrono::milliseconds(Platform::ScaledMilliseconds(kControlWaitMilliseconds))) !=
      std::future_status::ready) {
    Logging::LogWarning(g_log, "{} the scanner with id {} takes too long. No response returned to the client.",
                        kGerunds[index], instanceId);
    // Pause and resume still wait for the module; a stop goes on in the background.
    if (control != Control::Stop) pending->wait();
    return;
  }
  // A non-zero module code becomes a system error with that code and the matching failure text.
  const OnDemandScanCode code = pending->get();
  // A stop that finished in time is no longer pending.
  if (control == Control::Stop) session.pendingStop.reset();
  if (code != 0) {
    Logging::LogError(g_log, "{} Error code: {}", kFailures[index], code);
    Fail(kFailures[index], code);
  }
}

void Scanner::Stop(const std::string& instanceId) { RunControl(instanceId, Control::Stop); }
void Scanner::Pause(const std::string& instanceId) { RunControl(instanceId, Control::Pause); }
void Scanner::Resume(const std::string& instanceId) { RunControl(instanceId, Control::Resume); }

// Copies one session for a client; isCurrentSession is true only for the session whose id equals
// requestId.
ScanSessionInfo Scanner::Info(const ScanContext& session, const std::string& requestId) const {
  ScanSessionInfo info;
  info.sessionId = session.InstanceId();
  info.status = session.status;
  info.isCurrentSession = info.sessionId == requestId;
  info.counters = session.Summary();
  // StartScan writes profiles outside the instance lock, so they are read under their own lock.
  std::lock_guard guard(session.profilesLock);
  info.profiles = session.profiles;
  return info;
}

std::optional<std::vector<ScanSessionInfo>> Scanner::GetOpenScanSessions(const std::string& instanceId) {
  std::shared_lock lock(m_instanceLock);
  // An empty map gives nullopt, which HandleMessage sends as a null result.
  if (m_instances.empty()) return std::nullopt;
  std::vector<ScanSessionInfo> sessions;
  for (const auto& [id, session] : m_instances) sessions.push_back(Info(*session, instanceId));
  return sessions;
}

ScanSessionInfo Scanner::GetCurrentScanSession(const std::string& instanceId) {
  std::shared_lock lock(m_instanceLock);
  const auto found = m_instances.find(instanceId);
  // An unknown id is logged at information level and yields a default ScanSessionInfo rather than
  // an error.
  if (found == m_instances.end()) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "Couldn't find current scanner session with ID: '{}'",
                 instanceId);
    return ScanSessionInfo{};
  }
  return Info(*found->second, instanceId);
}

ScanConfiguration Scanner::GetDefaultConfiguration() { return MakeDefaultScanConfiguration(); }

// Starts from the defaults of an empty OnDemandScanOptions and overlays the stored threat
// categories and the module's default archive exclusions.
ScanConfiguration Scanner::MakeDefaultScanConfiguration() {
  ScanConfiguration configuration = ConfigurationFromOptions(OnDemandScanOptions{});
  if (DiObjects::Get<CoreSdk::CoreSdkLoader>()) {
    std::string joined;
    // The stored choices alone, as stored; the engine's whole list is not a choice.
    for (const auto& category : CoreSdk::LoadStoredThreatCategories()) {
      if (!joined.empty()) joined += ",";
      // For example, stored categories x enabled and y disabled give "+x,-y". With no loader
      // registered, threatCategories keeps its default.
      joined += (category.enabled ? "+" : "-") + category.name;
    }
    configuration.threatCategories = joined;
  }
  std::vector<std::int32_t> types;
  // On failure the excluded archive types keep the default from OnDemandScanOptions.
  const OnDemandScanCode code = OnDemandScan::QueryDefaultArchiveExclusions(m_directory, types);
  if (code != 0)
    Logging::LogWarning(g_log, "Can't get default exclusion type list. Error <{}>", code);
  else
    configuration.excludedArchiveTypes = types;
  return configuration;
}

// A shared lock suffices, since only each session's status is read.
bool Scanner::HasActiveScan() {
  std::shared_lock lock(m_instanceLock);
  for (const auto& [id, session] : m_instances)
    if (session->IsActive()) return true;
  return false;
}

// Stops every instance synchronously while holding the exclusive lock, without the timeout used by
// Stop; the entries stay in the map.
void Scanner::StopAllInstances() {
  std::unique_lock lock(m_instanceLock);
  Logging::Log(g_log, Logging::LogSeverity::Information, "Trying to stop {} scan instances ...", m_instances.size());
  for (const auto& [id, session] : m_instances) {
    try {
      const OnDemandScanCode code = session->binding->Stop();
      if (code != 0) Logging::LogWarning(g_log, "Scanner call to Stop error before release Error Code: {}", code);
    } catch (const std::exception& e) {
      Logging::LogWarning(g_log, "Scanner '{}': call to Stop before release threw exception: {}'", id, e.what());
      // A stop that throws leaves that session's status as it was.
      continue;
    }
    if (session->IsActive()) {
      Logging::LogWarning(g_log, "Scan status was not correctly set, OnStatusChanged callback not called");
      // Forcing status 1 makes the session count as finished for HasActiveScan,
      // RemoveFinishedInstances and later starts, even if the module never reported it.
      session->status = 1;
    }
  }
}

void Scanner::RemoveFinishedInstances() {
  std::unique_lock lock(m_instanceLock);
  // Dropping the map's reference destroys a session and its module instance unless a control task
  // still holds it; entries in m_owners are not removed.
  std::erase_if(m_instances, [](const auto& entry) { return !entry.second->IsActive(); });
}

void Scanner::ReinitializeInstances() {
  std::unique_lock lock(m_instanceLock);
  // A failed reinitialization is logged, and the loop goes on to the next instance.
  for (const auto& [id, session] : m_instances)
    if (session->binding->Reinitialize() != 0) Logging::LogWarning(g_log, "Reinitialize OnDemand failed!");
}

// Pushes the options to a live module instance one setter at a time, in the order listed. The
// first non-zero code is returned, and the remaining setters are not called.
OnDemandScanCode Scanner::ApplyConfiguration(RuntimeChangeableOptionsWrapper& w, const OnDemandScanOptions& o) {
  // Without an unpack directory, the ProgramData temp directory is set.
  const std::wstring unpack =
      o.unpackDirectory ? Utf8ToWide(*o.unpackDirectory) : GetProgramDataTempDirectory();
  // The archive types to exclude are sent only when archiveExclusionMode is 2. Any other mode
  // makes that step succeed without a call.
  const std::function<OnDemandScanCode()> steps[] = {
      [&] { return w.SetIsProtectionCloudScanEnabled(o.protectionCloudEnabled); },
      [&] { return w.SetUrlCacheSize(o.urlCacheSize); },
      [&] { return w.SetIsArchiveScanEnabled(o.archiveScanEnabled); },
      [&] { return w.SetIsEngineRepairEnabled(o.engineRepairEnabled); },
      [&] { return w.SetIsUrlCloudScanEnabled(o.urlCloudEnabled); },
      [&] { return w.SetArchiveMaxSize(o.archiveMaxSize); },
      [&] { return w.SetArchiveTotalMaxSize(o.archiveTotalMaxSize); },
      [&] { return w.SetArchiveMaxRecursion(o.archiveMaxRecursion); },
      [&] { return w.SetArchiveMaxRatio(o.archiveMaxRatio); },
      [&] { return w.SetArchiveMaxCount(o.archiveMaxCount); },
      [&] { return w.SetHeuristicLevel(o.heuristicLevel); },
      [&] { return w.SetFileScanType(o.fileScanType); },
      [&] { return w.SetUnpackDirectory(unpack); },
      [&] { return w.SetDeleteDetectedFile(o.deleteDetectedFile); },
      [&] { return w.SetPerformSystemCleanupBeforeRemediation(o.cleanupBeforeRemediation); },
      [&] { return w.SetQuarantineDetectedFileBeforeDeletion(o.quarantineBeforeDeletion); },
      [&] { return w.SetArchiveExclusionMode(o.archiveExclusionMode); },
      [&] { return o.archiveExclusionMode == 2 ? w.SetArchivesToExcludeFromScan(o.excludedArchiveTypes) : 0u; },
  };
  for (const auto& step : steps)
    if (const OnDemandScanCode code = step(); code != 0) return code;
  return 0;
}

// Static because the module's StatusChanged callback calls it with a snapshot. Zero-valued
// optional lines are skipped, while the scanned and detected counts are always written.
void Scanner::WriteScanSummary(const ScanSummary& s) {
  using Logging::LogSeverity;
  const auto line = [](LogSeverity level, const char* text, std::uint64_t value) {
    Logging::Log(g_summaryLog, level, "{}{}", text, value);
  };
  if (s.totalFiles != 0) line(LogSeverity::Information, "Total amount of files to be scanned: ", s.totalFiles);
  line(LogSeverity::Information, "Scanned files: ", s.scannedFiles);
  line(LogSeverity::Information, "Detected files: ", s.detectedFiles);
  if (s.repairedEngineFiles != 0) line(LogSeverity::Information, "Repaired files: ", s.repairedEngineFiles);
  if (s.successfulRemediations != 0)
    line(LogSeverity::Information, "Successful remediation: ", s.successfulRemediations);
  if (s.failedRemediations != 0) line(LogSeverity::Warning, "Failed remediation: ", s.failedRemediations);
  // A needed rescue medium suppresses the reboot line, so at most one of the two is written.
  if (s.rescueMediumNeeded)
    Logging::Log(g_summaryLog, LogSeverity::Information, "A rescue medium is required to complete the remediation");
  else if (s.rebootNeeded)
    Logging::Log(g_summaryLog, LogSeverity::Information, "A system restart is required to complete the remediation");
  Logging::Log(g_summaryLog, LogSeverity::Information, "Scan end status: {}", s.endStatus);
}

}  // namespace Velqa::Tarvex
