/*
 * Builds and queues telemetry reports and sets up the objects they depend on.
 * CreateTelemetryLoggerObjects, under a setup lock, registers the event store's cache, the SDK
 * adapter and a TelemetryLogger; UninitializeTelemetryLogger clears them. ReportToTelemetrySdk
 * turns properties into a bounded JSON metadata object and enqueues the report on an asynchronous
 * sender. Each report carries a retry callback that hands undelivered counts back to the cache,
 * and Stop drains the sender before stopping it. For update-module events,
 * ApplyModuleReportCustomization runs internet and DNS checks and may downgrade the event to a
 * warning without logs.
 */
#include "telemetry/telemetry_logger.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <regex>

#include <sys/socket.h>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "common/product_settings.h"
#include "platform/net/dns.h"
#include "platform/net/network_list.h"
#include "telemetry/campaign.h"
#include "telemetry/event_log_export.h"
#include "telemetry/mixpanel_tracking_project.h"
#include "telemetry/sqlite_db.h"
#include "telemetry/telemetry_logger_cache.h"
#include "telemetry/telemetry_report_message.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

// At most 30 properties go into a report, each key cut to 50 bytes and each value to 500 by
// CutText.
constexpr std::size_t kMaxProperties = 30;
constexpr std::size_t kMaxKeyBytes = 50;
constexpr std::size_t kMaxValueBytes = 500;
// Kind 8 is the "update" entry of the module names used by ModuleNameOfKind.
constexpr std::uint32_t kUpdateModuleKind = 8;

std::string UtcText(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // gmtime_r fills UTC fields, so 0 seconds prints "1970-01-01T00:00:00Z".
  gmtime_r(&time, &parts);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The host of the update server URL; empty when it names none.
std::string UpdateHost() {
  // Case-insensitive; the capture stops at the first '/' or ':', leaving out any port or path.
  static const std::regex pattern("^https?://([^/:]+)", std::regex::icase);
  const std::string url = GetUpdateServerUrl();
  std::smatch match;
  return std::regex_search(url, match, pattern) ? match[1].str() : std::string();
}

// Runs the four DNS tests; true only when all of them succeed.
bool RunDnsTests(const ConnectivityDiagnostics& diagnostics, TelemetryProperties& properties) {
  try {
    const std::string domain = GetConfigStorage().Get("Telemetry.DnsTestDomain", std::string());
    const std::string server = GetConfigStorage().Get("Telemetry.DnsTestServer", std::string());
    const std::string host = UpdateHost();
    // Without all three names no test runs and the answer is false.
    if (domain.empty() || server.empty() || host.empty()) return false;
    // name refers to the locals above, which outlive the array.
    const struct {
      const char* key;
      const std::string& name;
      std::optional<std::string> server;
    } tests[] = {
        {"dns_test_microsoft_system", domain, std::nullopt},
        {"dns_test_microsoft_via_8888", domain, server},
        {"dns_test_download_server_system", host, std::nullopt},
        {"dns_test_download_server_via_8888", host, server},
    };
    bool allOk = true;
    for (const auto& test : tests) {
      const std::int32_t status = diagnostics.dnsTest(test.name, test.server);
      // Printed as unsigned, so a negative status shows as its 32-bit two's-complement value.
      properties.emplace_back(test.key, std::to_string(static_cast<std::uint32_t>(status)));
      // Every test still runs and is recorded after one fails.
      allOk = allOk && status == 0;
    }
    return allOk;
  } catch (const std::exception&) {
    return false;
  }
}

std::mutex g_setupMutex;

}  // namespace

TelemetryLogger::TelemetryLogger(ModuleReportCustomizer customizer)
    : m_sender(std::make_unique<AsyncTelemetrySender>(2)), m_customizer(std::move(customizer)) {
  m_sender->Start();
  m_running = true;
  Logging::LogDebug(g_log, "TelemetryLogger: Created");
}

TelemetryLogger::~TelemetryLogger() {
  Stop();
  Logging::LogDebug(g_log, "TelemetryLogger: Destroyed");
}

// Only raises the flag that queued reports read through IsStopped; unlike Stop, it does not drain
// the sender.
void TelemetryLogger::SetStopped() { m_stopped.exchange(true); }

void TelemetryLogger::Stop() {
  // m_running makes a second Stop, such as the destructor's after an explicit call, do nothing.
  if (!m_running) return;
  try {
    Logging::LogDebug(g_log, "TelemetrySdkAdapter: Stop and wait for remaining async events ...");
    m_running = false;
    // One more drain with the smaller argument when the first returns false; the sender is stopped
    // either way.
    if (!m_sender->Drain(10)) m_sender->Drain(5);
    m_sender->Stop();
    Logging::Log(g_log, Logging::LogSeverity::Information, "TelemetrySdkAdapter: Stopped");
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "TelemetrySdkAdapter: Exception while waiting on remaining async events <{}>", e.what());
  }
}

void TelemetryLogger::ReportToTelemetrySdk(const std::string& message, TelemetryLoggerSeverity severity,
                                           const std::string& module, const Version& version,
                                           const TelemetryProperties& properties, const TelemetryFiles& files,
                                           std::uint64_t count, bool withLogs) {
  auto adapter = DiObjects::Get<ITelemetrySdkAdapter>();
  if (!adapter) {
    Logging::LogError(g_log, "Can't report to telemetry, adapter is empty.");
    return;
  }
  Json::Value extra = BuildReportMetadata(properties, m_mixpanelId, m_cohortId, NowSeconds());
  const auto cache = DiObjects::Get<ITelemetryLoggerCache>();
  // Without a cache the hash is 0, and the retry callback passes that 0 on.
  const std::uint64_t hash = cache ? cache->GetEventHash(message, severity, module, version, properties) : 0;
  auto item = std::make_shared<TelemetryReportMessageSendable>(
      std::move(adapter), message, static_cast<std::uint32_t>(severity), module, version, std::move(extra), files,
      count, withLogs,
      [hash, count](std::int32_t code) {
        Logging::LogWarning(g_log, "Telemetry send failed with error code: {}, mark it for retry", code);
        if (const auto found = DiObjects::Get<ITelemetryLoggerCache>()) found->MarkForRetry(hash, count);
      },
      [this] { return IsStopped(); }, &IsRotatedServiceLogToSkip);
  m_sender->Enqueue(std::move(item), false);
}

std::string CutText(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Back over continuation bytes: a split character would leave invalid UTF-8.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // The result can be three bytes longer than limit because of the appended "...".
  return text.substr(0, end) + "...";
}

Json::Value BuildReportMetadata(const TelemetryProperties& properties, const std::string& mixpanelId,
                                std::int32_t cohortId, std::int64_t now) {
  Json::Value extra(Json::objectValue);
  std::size_t index = 0;
  for (const auto& [key, value] : properties) {
    // The 31st property stops the loop and records the limit instead of the property.
    if (++index > kMaxProperties) {
      extra["extra_truncated_at"] = std::to_string(kMaxProperties);
      break;
    }
    // Keys that become equal after cutting overwrite one another.
    extra[CutText(key, kMaxKeyBytes)] = CutText(value, kMaxValueBytes);
  }
  // Set after the properties, so these fixed keys win over a property of the same name.
  extra["mixpanel_id"] = mixpanelId;
  extra["partial_update_rollout_cohort_id"] = cohortId;
  extra["submitted_at"] = UtcText(now);
  return extra;
}

bool IsRotatedServiceLogToSkip(const std::string& path) {
  // Matches TarvexService.N.log and TarvexService2.N.log at the end of the path, in any case; the
  // unnumbered current file never matches.
  static const std::regex pattern(R"(TarvexService2?\.(\d+)\.log$)", std::regex::icase);
  std::smatch match;
  if (!std::regex_search(path, match, pattern)) return false;
  const std::string number = match[1].str();
  // A number too long to read is far beyond 3.
  return number.size() > 9 || std::stoul(number) >= 3;
}

bool IsErrorTelemetryActive() {
  // The setting counts as on when absent.
  return DiObjects::Get<ITelemetryService>() && IsTelemetryEnabled() &&
         GetAppSettingsStorage().Get("ErrorTelemetry.Active", true);
}

void InitializeTelemetryLogger() {
  // Read once per process and reused by any later initialization.
  static const std::string mixpanelId = MixpanelUserTracker::GetMixpanelId();
  TelemetryLoggerSettings settings;
  settings.mixpanelId = mixpanelId;
  settings.cohortId = static_cast<std::int32_t>(GetPartialUpdateRolloutCohortId());
  CreateTelemetryLoggerObjects(std::make_shared<TelemetrySdkAdapter>(), settings);
}

void CreateTelemetryLoggerObjects(std::shared_ptr<ITelemetrySdkAdapter> adapter,
                                  const TelemetryLoggerSettings& settings) {
  std::lock_guard lock(g_setupMutex);
  // A registered adapter means setup already ran; with error telemetry off, nothing is created.
  if (DiObjects::Get<ITelemetrySdkAdapter>() || !IsErrorTelemetryActive()) return;
  auto store = std::make_shared<SqLiteDb>(GetDataDirectory(L"settings") + L"\\state.db");
  auto cache = std::make_shared<TelemetryLoggerCache>(std::move(store));
  DiObjects::Register<ITelemetryLoggerCache>(std::move(cache));
  DiObjects::Register<ITelemetrySdkAdapter>(std::move(adapter));
  // An existing logger is kept, with its sender and queue, across a repeated setup.
  if (!DiObjects::Get<TelemetryLogger>()) {
    auto logger = std::make_shared<TelemetryLogger>(
        [](std::uint32_t kind, const std::string& message, TelemetryProperties& properties,
           TelemetryLoggerSeverity& severity, bool& withLogs) {
          ApplyModuleReportCustomization(kind, message, properties, severity, withLogs);
        });
    logger->SetMixpanelId(settings.mixpanelId);
    logger->SetCohortId(settings.cohortId);
    DiObjects::Register<TelemetryLogger>(logger);
    // The same object under both types, so either lookup reaches it.
    DiObjects::Register<ITelemetryLogger>(logger);
  }
}

void UninitializeTelemetryLogger() {
  std::lock_guard lock(g_setupMutex);
  // Holding the setup lock keeps the clearing from interleaving with CreateTelemetryLoggerObjects.
  DiObjects::Register<TelemetryLogger>(nullptr);
  DiObjects::Register<ITelemetryLogger>(nullptr);
  DiObjects::Register<ITelemetrySdkAdapter>(nullptr);
  DiObjects::Register<ITelemetryLoggerCache>(nullptr);
  DiObjects::Register<IEventLogExport>(nullptr);
}

void ApplyModuleReportCustomization(std::uint32_t moduleKind, const std::string&, TelemetryProperties& properties,
                                    TelemetryLoggerSeverity& severity, bool& withLogs) {
  // Binds the real checks; the overload below takes them as a parameter, so other checks can be
  // supplied.
  const ConnectivityDiagnostics diagnostics{&IsInternetAvailable, &DnsQueryTest};
  ApplyModuleReportCustomization(diagnostics, moduleKind, properties, severity, withLogs);
}

void ApplyModuleReportCustomization(const ConnectivityDiagnostics& diagnostics, std::uint32_t moduleKind,
                                    TelemetryProperties& properties, TelemetryLoggerSeverity& severity,
                                    bool& withLogs) {
  // Only the update module's events are changed.
  if (moduleKind != kUpdateModuleKind) return;
  const bool connected = diagnostics.internetTest();
  properties.emplace_back("internet_available", connected ? "true" : "false");
  const auto curl = std::find_if(properties.begin(), properties.end(),
                                 [](const auto& property) { return property.first == "curl_error_code"; });
  // Only a name-resolution failure goes on to the DNS tests.
  if (curl == properties.end() || curl->second != "CURLE_COULDNT_RESOLVE_HOST") return;
  const bool dnsOk = RunDnsTests(diagnostics, properties);
  // The machine's own failure: offline, or its resolvers answer.
  if (!connected || dnsOk) {
    severity = TelemetryLoggerSeverity::Warning;
    withLogs = false;
  }
}

bool IsInternetAvailable() {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // RPC_E_CHANGED_MODE means COM is already set up on this thread in another mode; the check still
  // runs, but that setup is not undone here.
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) return false;
  bool connected = false;
  INetworkListManager* manager = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                 reinterpret_cast<void**>(&manager)))) {
    VARIANT_BOOL answer = VARIANT_FALSE;
    // Both the call and its answer must succeed to count as connected.
    connected = SUCCEEDED(manager->get_IsConnectedToInternet(&answer)) && answer == VARIANT_TRUE;
    manager->Release();
  }
  // Balances only a successful CoInitializeEx, S_FALSE included.
  if (SUCCEEDED(init)) CoUninitialize();
  return connected;
}

std::int32_t DnsQueryTest(const std::string& host, const std::optional<std::string>& server) {
  DNS_ADDR_ARRAY servers{};
  // Bypassing the cache makes every test ask a server.
  DWORD options = DNS_QUERY_BYPASS_CACHE;
  if (server) {
    // Server text that cannot be parsed returns ERROR_INVALID_PARAMETER without a query.
    if (!Platform::ParseDnsServer(server->c_str(), servers.AddrArray[0])) return ERROR_INVALID_PARAMETER;
    // One IPv4 address in the array, and the option makes DnsQuery_A use it.
    servers.MaxCount = servers.AddrCount = 1;
    servers.Family = AF_INET;
    options |= DNS_QUERY_SERVER_ADDR_ARRAY;
  }
  PDNS_RECORDA records = nullptr;
  const DNS_STATUS status =
      DnsQuery_A(host.c_str(), DNS_TYPE_A, options, server ? &servers : nullptr, &records, nullptr);
  // Frees whatever records came back; the status alone is the result, with 0 meaning success.
  DnsRecordListFree(records, DnsFreeRecordList);
  return status;
}

}  // namespace Velqa::Tarvex
