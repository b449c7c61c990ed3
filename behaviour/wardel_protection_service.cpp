/*
 * Runs the behaviour-protection module as a service. The constructor fills a parameter set with
 * folders, API key headers, proxy settings, ids and callbacks, then creates and initializes the
 * module through a WardelProtectionCpp binding, and destroys the binding again if either step
 * fails. Named requests reach HandleMessage, which finds the entry in a fixed table, runs the
 * security check on guarded entries, and then calls Start, Stop, the permanent enable and disable,
 * or the alert-action accessors. Start and Stop run under m_stateLock, pair the module's start or
 * stop with the firewall sensor, and publish StatusChanged through the event sink. The update
 * hooks set module values and turn any exception into false, and alert telemetry reports are kept
 * per alert id under m_tableLock.
 */
#include "behaviour/wardel_protection_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <system_error>

#include "common/api_keys.h"
#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/json_text.h"
#include "common/logging.h"
#include "common/system_proxy.h"
#include "common/tvx_category.h"
#include "engine/core_sdk_loader.h"
#include "fileprotection/quarantine_service.h"
#include "fileprotection/realtime_protection_service.h"
#include "netprotection/firewall_engine.h"
#include "platform/core/clock.h"
#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "service/request_check.h"

namespace Velqa::Tarvex {
namespace {

using namespace WardelProtection;

const Logging::Logger g_log("WardelProtection");
const std::string kName = "wardelprotection";
const std::string kOperation = "configuration.change";
// Prefix joined with each cloud API key to form the header text that the option block points to.
constexpr char kKeyHeader[] = "X-VELQA-APIKEY: ";

// Codes passed to ThrowTvxError when StartLocked or the permanent enable and disable refuse to
// act.
constexpr int kRtpNotAvailable = 40033;
constexpr int kRtpPermanentlyDisabled = 40034;
constexpr int kUpdating = 40035;
constexpr int kPermanentlyDisabled = 40041;
// Compared with the result of SetValue(22, ...) in DoUpdate so that this case is logged as an
// error.
constexpr WardelProtection::Result kTimeout = 11;

// Seconds since `start`; for example, a start of 1000 ms and a current tick of 3500 ms give 2.5.
double Seconds(ULONGLONG start) { return static_cast<double>(GetTickCount64() - start) / 1000.0; }

// A missing setting counts as no update in progress.
bool IsUpdateInProgress() { return GetAppSettingsStorage().Get("Update.InProgress", false); }

// Null when nothing is registered, or when the registered object is not a FirewallEngine.
std::shared_ptr<FirewallEngine> FindFirewall() {
  return std::dynamic_pointer_cast<FirewallEngine>(DiObjects::Get<IFirewallEngine>());
}

std::shared_ptr<QuarantineService> FindQuarantine() {
  return std::dynamic_pointer_cast<QuarantineService>(DiObjects::Get<IQuarantineService>());
}

// Wraps a value under "data"; Data(1) gives {"data":1}.
Json::Value Data(Json::Value data) {
  Json::Value payload(Json::objectValue);
  payload["data"] = std::move(data);
  return payload;
}

Json::Value BoolResult(bool value) {
  Json::Value result(Json::objectValue);
  result["result"] = value;
  return result;
}

// Empty for any value other than 0 or 1, so the log line in SetAlertAction shows a blank name for
// such values.
std::string ActionName(std::int32_t action) {
  switch (action) {
    case 0: return "BlockAndRemediate";
    case 1: return "ReportOnly";
    default: return "";
  }
}

// Zero-fills a secret text before it is released.
void Wipe(std::string& text) {
  // Written through a volatile pointer so the compiler cannot drop the stores as dead writes
  // before clear().
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

// When `guarded` is true, HandleMessage runs the request security check before `run`.
struct Method {
  std::string_view name;
  bool guarded;
  Json::Value (*run)(WardelProtectionService& service, const Json::Value& parameters);
};

// Scanned in order by HandleMessage and the first matching name wins, so each name must appear
// only once.
const Method kMethods[] = {
    {"Start", false, [](WardelProtectionService& s, const Json::Value&) { s.Start(); return Json::Value(); }},
    {"Stop", true, [](WardelProtectionService& s, const Json::Value&) { s.Stop(); return Json::Value(); }},
    {"IsActive", false, [](WardelProtectionService& s, const Json::Value&) { return BoolResult(s.IsActive()); }},
    {"DisableProtectionPermanently", true,
     [](WardelProtectionService& s, const Json::Value&) {
       s.DisableProtectionPermanently();
       return Json::Value();
     }},
    {"EnableProtectionPermanently", false,
     [](WardelProtectionService& s, const Json::Value&) {
       s.EnableProtectionPermanently();
       return Json::Value();
     }},
    {"IsProtectionPermanentlyDisabled", false,
     [](WardelProtectionService& s, const Json::Value&) { return BoolResult(s.IsProtectionPermanentlyDisabled()); }},
    {"GetAlertAction", false,
     [](WardelProtectionService& s, const Json::Value&) {
       Json::Value result(Json::objectValue);
       result["result"] = s.GetAlertAction();
       return result;
     }},
    {"SetAlertAction", true,
     [](WardelProtectionService& s, const Json::Value& p) {
       // A missing value reads 0; one that does not convert fails with the reader's error.
       const Json::Value value = p.isObject() ? p["value"] : Json::Value();
       // The value is not range-checked here; GetAlertAction later reads anything other than 0 or
       // 1 as 0.
       s.SetAlertAction(value.asInt());
       return Json::Value();
     }},
};

// Everything the module's creation record points to, held until Create and
// Initialize returned, then the secrets are wiped.
struct CreationTexts {
  // The option block keeps raw c_str() pointers into these members, so a member must not change
  // after its pointer has been taken.
  std::string kpcHeader;
  std::string fpcHeader;
  std::string uniqueId;
  std::string productType;
  std::string serviceName;
  ProxySettings proxy;
  // Only the two key headers and the proxy password are zero-filled; the other members are
  // released without wiping.
  ~CreationTexts() {
    Wipe(kpcHeader);
    Wipe(fpcHeader);
    Wipe(proxy.password);
  }
};

// Lets the update hooks report failure without throwing: any exception is logged with `name` and
// becomes false.
template <typename Body>
bool Hook(const char* name, Body body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "[WardelProtection] Exception while {} the WardelProtectionService: {}", name, e.what());
  } catch (...) {
    Logging::LogError(g_log, "[WardelProtection] Exception while {} the WardelProtectionService: {}", name, "error");
  }
  return false;
}

// Forwards the log level to the module while the service lives.
class WardelValueForwarder : public IWardelValueSetter {
 public:
  // Holds a weak reference so the registered forwarder does not keep the service alive; after the
  // service is gone, SetValue does nothing.
  explicit WardelValueForwarder(std::weak_ptr<WardelProtectionService> service) : m_service(std::move(service)) {}
  void SetValue(std::uint32_t option, std::uint32_t value) override {
    if (const auto service = m_service.lock()) service->SetValue(option, value);
  }

 private:
  std::weak_ptr<WardelProtectionService> m_service;
};

}  // namespace

// Throws no_such_device when no CoreSdkLoader is registered, before any other work is done.
WardelProtectionService::WardelProtectionService(const std::wstring& serviceName) {
  if (!DiObjects::Get<CoreSdk::CoreSdkLoader>())
    throw std::system_error(std::make_error_code(std::errc::no_such_device));
  const ULONGLONG start = GetTickCount64();
  const std::wstring common = GetCommonDataDirectory();
  const std::wstring logs = GetLogsDirectory();
  // Only the common folder is checked; an empty logs folder still yields a logs path of "\".
  if (common.empty())
    throw std::system_error(ERROR_PATH_NOT_FOUND, Platform::Win32Category(), "ProgramDataCommon path is empty");

  // Every folder ends with a backslash; for example, a common folder "X" gives
  // "X\wardel_quarantine\".
  auto parameters = std::make_shared<MandatoryParametersCpp>();
  parameters->logsFolder = logs + L"\\";
  parameters->quarantineFolder = common + L"\\wardel_quarantine\\";
  parameters->tempFolder = common + L"\\wardel_temp\\";
  parameters->commonFolder = common + L"\\wardel_common\\";

  // Lives until the constructor returns or throws, which is after Create and Initialize; its
  // destructor then wipes the secrets.
  CreationTexts texts;
  OptionBlock& options = parameters->options;
  texts.serviceName = Platform::ToUtf8(serviceName);
  options.serviceName = texts.serviceName.c_str();
  options.option128 = 1;
  options.bytes132[0] = 1;
  {
    // A missing key is logged but is not fatal, and the header then holds only the prefix.
    std::string kpc = ReadCloudApiKey("Telemetry.KpcApiKey");
    std::string fpc = ReadCloudApiKey("Wardel.FpcApiKey");
    if (kpc.empty()) Logging::LogError(g_log, "[WardelProtection] failed to read KPC key");
    if (fpc.empty()) Logging::LogError(g_log, "[WardelProtection] failed to read FPC key");
    texts.kpcHeader = kKeyHeader + kpc;
    texts.fpcHeader = kKeyHeader + fpc;
    // The local key copies are wiped once they have been copied into the headers.
    Wipe(kpc);
    Wipe(fpc);
  }
  options.kpcHeader = texts.kpcHeader.c_str();
  options.fpcHeader = texts.fpcHeader.c_str();
  try {
    // The first read only decides whether a proxy is set; its password is wiped at once, and the
    // settings are read again into `texts`. If either read throws, the module is created without
    // proxy settings.
    ProxySettings probe = GetEffectiveProxySettings(WinHttp::ProtocolType::Https);
    const bool withProxy = !probe.server.empty();
    Wipe(probe.password);
    if (withProxy) {
      texts.proxy = GetEffectiveProxySettings(WinHttp::ProtocolType::Https);
      options.proxyServer = texts.proxy.server.c_str();
      // The port is narrowed to 32 bits for the option block.
      options.proxyPort = static_cast<std::uint32_t>(texts.proxy.port);
      options.proxyUser = texts.proxy.user.c_str();
      options.proxyPassword = texts.proxy.password.c_str();
      Logging::Log(g_log, Logging::LogSeverity::Information,
                   "[WardelProtection] ProxySettings used: server <{}> port <{}>", texts.proxy.server,
                   texts.proxy.port);
    }
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "[WardelProtection] Proxy settings cannot be read: {}", e.what());
  }
  texts.uniqueId = GetUniqueId(true);
  texts.productType = GetConfigStorage().Get("ProductType", "");
  options.uniqueId = texts.uniqueId.c_str();
  options.productType = texts.productType.c_str();
  // Sets only the first four bytes of bytes164; the rest keep their prior contents.
  const std::uint8_t first164[4] = {1, 0, 1, 1};
  std::memcpy(options.bytes164, first164, sizeof first164);

  auto& callbacks = parameters->callbacks;
  // The service itself is the callback context, and contextOnly, sevenValues and threeValues are
  // left empty.
  callbacks.context = this;
  callbacks.preAlert = &OnPreAlertCallback;
  callbacks.postAlert = &OnPostAlertCallback;
  callbacks.telemetryReport = &OnTelemetryReportCallback;
  callbacks.trustedInstaller = &TrustedInstallerCallback;
  callbacks.processSensor = &ProcessSensorCallback;
  callbacks.exclusionQuery = &ExclusionQueryCallback;

  // The module is loaded from the folder that GetModuleDirectory(nullptr) returns.
  m_binding = std::make_shared<WardelProtectionCpp>(GetModuleDirectory(nullptr));
  try {
    // A non-zero code becomes an exception; a 6 that comes with a thread last error becomes that
    // system error.
    ThrowIfWardelError(m_binding->Create(std::move(parameters)), "[WardelProtection] Load error");
    ThrowIfWardelError(m_binding->Initialize(), "[WardelProtection] Initialize error");
  } catch (...) {
    // The module must not call back into a service that never was.
    m_binding->Destroy();
    // Rethrows the original exception once the binding has been destroyed.
    throw;
  }
  Logging::Log(g_log, Logging::LogSeverity::Information, "[WardelProtection] Initialize success in {:.2f} sec",
               Seconds(start));
}

// Stops, uninitializes and destroys the module in that order and ignores their codes, so the
// module is gone before the alert reports are cleared.
WardelProtectionService::~WardelProtectionService() {
  if (m_binding) {
    try {
      m_binding->Stop();
      m_binding->Uninitialize();
      m_binding->Destroy();
    } catch (const std::exception& e) {
      Logging::LogError(g_log, "Exception while destruct Wardel protection service: {}", e.what());
    }
  }
  m_binding.reset();
  std::lock_guard lock(m_tableLock);
  m_alertReports.clear();
}

const std::string& WardelProtectionService::GetName() const { return kName; }

// Replaces the sink under m_sinkLock, which Publish also takes.
void WardelProtectionService::SetEventCallback(Messaging::EventSink sink) {
  std::lock_guard lock(m_sinkLock);
  m_sink = std::move(sink);
}

// Copies the sink under the lock and calls it after the lock is released, so a sink that calls
// SetEventCallback does not block on m_sinkLock; returns 0 when no sink is set.
int WardelProtectionService::Publish(const std::string& eventName, const Json::Value& payload) {
  Messaging::EventSink sink;
  {
    std::lock_guard lock(m_sinkLock);
    sink = m_sink;
  }
  return sink ? sink(kName, eventName, payload) : 0;
}

Json::Value WardelProtectionService::HandleMessage(const std::string& method, const Json::Value& parameters,
                                                   std::uint32_t clientPid, bool replayed) {
  for (const auto& entry : kMethods) {
    if (method != entry.name) continue;
    // The check runs only for guarded entries and only when a securityChecker is set.
    if (entry.guarded && securityChecker)
      RunRequestCheck(securityChecker, &Messaging::IRequestSecurityChecker::CheckSecureAction, clientPid, kOperation,
                      replayed);
    return entry.run(*this, parameters);
  }
  // An unknown method name fails with ERROR_PROC_NOT_FOUND and includes the name in the message.
  throw std::system_error(ERROR_PROC_NOT_FOUND, Platform::Win32Category(), fmt::format("Method not found ({}).", method));
}

// StartLocked expects m_stateLock to be held, which lets the permanent enable and disable reuse
// it.
void WardelProtectionService::Start() {
  std::lock_guard lock(m_stateLock);
  StartLocked();
}

// The checks run in order and the first failure throws; for example, a missing RTP service gives
// 40033 even when Wardel is also permanently disabled.
void WardelProtectionService::StartLocked() {
  if (!DiObjects::Get<IRealTimeProtectionService>()) {
    Logging::LogError(g_log, "Rtp service is not available. Cannot start Wardel.");
    ThrowTvxError("Rtp service is not available. Cannot start Wardel", kRtpNotAvailable);
  }
  if (!IsRtpPermanentEnabled()) {
    Logging::LogWarning(g_log, "Real-time scanning is permanently disabled. Skip Wardel start.");
    ThrowTvxError("Real-time scanning is permanently disabled. Cannot start Wardel", kRtpPermanentlyDisabled);
  }
  if (IsProtectionPermanentlyDisabled()) {
    Logging::LogWarning(g_log, "Wardel protection is permanently disabled. Skip Wardel start.");
    ThrowTvxError("Wardel protection is permanently disabled. Cannot start Wardel", kPermanentlyDisabled);
  }
  const ULONGLONG start = GetTickCount64();
  // A module start failure throws before m_running is set, the sensor is started or any event is
  // published.
  ThrowIfWardelError(m_binding->Start(), "[WardelProtection] Start error");
  m_running = true;
  // A sensor that fails to start does not fail Start; StartFirewallSensor only logs the error.
  StartFirewallSensor();
  Publish("StatusChanged", Data(1));
  Logging::Log(g_log, Logging::LogSeverity::Information, "[WardelProtection] Start success in {:.2f} sec",
               Seconds(start));
}

void WardelProtectionService::Stop() {
  std::lock_guard lock(m_stateLock);
  StopLocked();
}

void WardelProtectionService::StopLocked() {
  const ULONGLONG start = GetTickCount64();
  // The sensor stops before the module; if the module's Stop throws, m_running stays true while
  // the sensor is already stopped.
  StopFirewallSensor();
  ThrowIfWardelError(m_binding->Stop(), "[WardelProtection] Stop error");
  m_running = false;
  Publish("StatusChanged", Data(0));
  Logging::Log(g_log, Logging::LogSeverity::Information, "[WardelProtection] Stop success in {:.2f} sec",
               Seconds(start));
}

void WardelProtectionService::StartFirewallSensor() {
  const auto firewall = FindFirewall();
  if (!firewall) return;
  // Claimed before the call, so two callers never both start it.
  bool expected = false;
  if (!m_firewallSensor.compare_exchange_strong(expected, true)) return;
  // Starts at non-zero so that an exception from the sensor counts as a failure and releases the
  // claim.
  std::uint32_t result = 1;
  try {
    result = firewall->SensorStartMonitorAll();
  } catch (const std::exception& e) {
    Logging::LogDebug(g_log, "[WardelProtection] Firewall sensor cannot start: {}", e.what());
  }
  // Any non-zero result clears the claim, so a later start tries again.
  if (result != 0) m_firewallSensor = false;
}

void WardelProtectionService::StopFirewallSensor() {
  const auto firewall = FindFirewall();
  // exchange clears the flag, so the sensor is stopped only when a start had claimed it.
  if (!firewall || !m_firewallSensor.exchange(false)) return;
  try {
    firewall->SensorStopMonitorAll();
  } catch (const std::exception& e) {
    Logging::LogDebug(g_log, "[WardelProtection] Firewall sensor cannot stop: {}", e.what());
  }
}

// A missing setting counts as enabled.
bool WardelProtectionService::IsProtectionPermanentlyDisabled() {
  return !GetAppSettingsStorage().Get("Wardel.IsPermanentEnabled", true);
}

void WardelProtectionService::DisableProtectionPermanently() {
  std::lock_guard lock(m_stateLock);
  if (IsUpdateInProgress()) {
    Logging::LogWarning(g_log, "Tvx is updating. Wardel protection cannot be permanently disabled now. Try again later");
    ThrowTvxError("Tvx is updating. Wardel protection cannot be permanently disabled now.", kUpdating);
  }
  Logging::Log(g_log, Logging::LogSeverity::Information, "Disable Wardel protection permanently");
  // A running module is stopped even when the setting is already disabled; if StopLocked throws,
  // the setting is not written.
  if (m_running) StopLocked();
  if (IsProtectionPermanentlyDisabled()) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "Wardel protection is already permanently disabled");
    return;
  }
  GetAppSettingsStorage().Set("Wardel.IsPermanentEnabled", false);
  Logging::Log(g_log, Logging::LogSeverity::Information, "Wardel protection was disabled permanently");
}

void WardelProtectionService::EnableProtectionPermanently() {
  std::lock_guard lock(m_stateLock);
  Logging::Log(g_log, Logging::LogSeverity::Information, "Enable Wardel protection permanently");
  if (!IsProtectionPermanentlyDisabled()) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "Wardel protection is already permanently enabled");
    // When protection is already enabled, the call still starts the module if it is not running.
    if (!m_running) StartLocked();
    return;
  }
  if (IsUpdateInProgress()) {
    Logging::LogWarning(g_log, "Tvx is updating. Wardel protection cannot be permanently enabled now. Try again later");
    ThrowTvxError("Tvx is updating. Wardel protection cannot be permanently enabled now.", kUpdating);
  }
  GetAppSettingsStorage().Set("Wardel.IsPermanentEnabled", true);
  // The setting is written before the start, so it stays enabled even when StartLocked throws.
  StartLocked();
  Logging::Log(g_log, Logging::LogSeverity::Information, "Wardel protection was re-enabled permanently");
}

std::int32_t WardelProtectionService::GetAlertAction() {
  const std::int32_t action = GetAppSettingsStorage().Get("Wardel.AlertAction", std::int32_t{0});
  // For example, a stored 5 is logged and read as 0.
  if (action == 0 || action == 1) return action;
  Logging::LogWarning(g_log, "[WardelProtection] Invalid AlertAction value {}, falling back to BlockAndRemediate",
                      action);
  return 0;
}

void WardelProtectionService::SetAlertAction(std::int32_t action) {
  // Stored as given, with no check against 0 or 1.
  GetAppSettingsStorage().Set("Wardel.AlertAction", action);
  Logging::Log(g_log, Logging::LogSeverity::Information, "[WardelProtection] AlertAction changed to {}",
               ActionName(action));
}

void WardelProtectionService::SignalStopEvent() { m_binding->SignalStopEvent(); }

void WardelProtectionService::SetValue(std::uint32_t valueId, std::uint32_t value) {
  // The module's result code is discarded.
  m_binding->SetValue(valueId, value);
}

bool WardelProtectionService::InitUpdate() {
  return Hook("InitUpdate", [&] {
    // Returns true with no module call when there is no binding or the module is not running.
    if (!m_binding || !m_running) return true;
    const ULONGLONG start = GetTickCount64();
    // Any non-zero module code turns the hook's result to false.
    if (const WardelProtection::Result result = m_binding->SetValue(21, 1)) {
      Logging::Log(g_log, Logging::LogSeverity::Information, "[WardelProtection] InitUpdate error: {}", result);
      return false;
    }
    Logging::Log(g_log, Logging::LogSeverity::Information, "[WardelProtection] InitUpdate success in {:.2f} sec",
                 Seconds(start));
    return true;
  });
}

bool WardelProtectionService::DoUpdate() {
  return Hook("UpdateAndStop", [&] {
    if (!m_binding || !m_running) return true;
    const ULONGLONG start = GetTickCount64();
    // The result for value 23 is ignored; only the result for value 22 decides the outcome.
    m_binding->SetValue(23, 4294967295u);
    const WardelProtection::Result result = m_binding->SetValue(22, 30000);
    if (result == kTimeout) {
      Logging::LogError(g_log, "[WardelProtection] DoUpdate timeout error {} in {:.2f} sec", result, Seconds(start));
      return false;
    }
    if (result != 0) {
      Logging::Log(g_log, Logging::LogSeverity::Information, "[WardelProtection] DoUpdate error {} in {:.2f} sec",
                   result, Seconds(start));
      return false;
    }
    Logging::Log(g_log, Logging::LogSeverity::Information, "[WardelProtection] DoUpdate success in {:.2f} sec",
                 Seconds(start));
    return true;
  });
}

bool WardelProtectionService::Resume() {
  return Hook("AbortUpdate", [&] {
    if (!m_binding || !m_running) return true;
    const ULONGLONG start = GetTickCount64();
    // The module's result is ignored, so the hook returns true unless an exception is thrown.
    m_binding->SetValue(24, 1);
    Logging::Log(g_log, Logging::LogSeverity::Information, "[WardelProtection] Resume success in {:.2f} sec",
                 Seconds(start));
    return true;
  });
}

DWORD WardelProtectionService::DeleteAlert(std::uint32_t alertId) {
  // Takes its own reference so the binding stays alive for the whole call; without a binding the
  // answer is kNotInitialized.
  const auto binding = m_binding;
  if (!binding) return WardelProtection::kNotInitialized;
  const ULONGLONG start = GetTickCount64();
  const WardelProtection::Result result = binding->DeleteAlert(alertId, 0);
  if (result == 0) {
    // The quarantine service is notified only on success; alert 42 becomes "WardelAlert:42".
    if (const auto quarantine = FindQuarantine())
      quarantine->NotifyItemRemoved("WardelAlert:" + std::to_string(alertId));
    else
      Logging::LogWarning(g_log, "[WardelProtection] DeleteAlert could not get QuarantineService!");
  }
  Logging::Log(g_log, Logging::LogSeverity::Information, "[WardelProtection] DeleteAlert in {:.2f} sec",
               Seconds(start));
  return result;
}

DWORD WardelProtectionService::RollbackAlert(std::uint32_t alertId) {
  const auto binding = m_binding;
  if (!binding) return WardelProtection::kNotInitialized;
  const ULONGLONG start = GetTickCount64();
  const WardelProtection::Result result = binding->RollbackAlert(alertId);
  Logging::Log(g_log, Logging::LogSeverity::Information, "[WardelProtection] RollbackAlert in {:.2f} sec",
               Seconds(start));
  return result;
}

DWORD WardelProtectionService::GetQuarantineItems(std::vector<WardelAlertItem>& items) {
  const auto binding = m_binding;
  if (!binding) return WardelProtection::kNotInitialized;
  WardelProtection::QuarantineItem* array = nullptr;
  std::uint64_t count = 0;
  // On a module error `items` is left untouched and that code is returned.
  if (const WardelProtection::Result result = binding->GetQuarantineItems(0, array, count)) return result;
  items.clear();
  // A null array yields an empty list whatever the count is; null texts become empty strings
  // through ToWide.
  for (std::uint64_t i = 0; array && i < count; ++i)
    items.push_back({array[i].alertId, array[i].time, ToWide(array[i].path), ToWide(array[i].detectionName)});
  // The module's array is freed after its texts have been copied.
  binding->FreeQuarantineItems(array, count);
  return 0;
}

std::string WardelProtectionService::GetInfo(const std::string& request) {
  try {
    const auto [type, payload] = ReadInfoRequest(request);
    char* reply = nullptr;
    const WardelProtection::Result result = m_binding->GetInfo(type, payload.c_str(), reply);
    // A null reply gives an empty string and logs the code in hex, even when the code is 0.
    if (!reply) {
      Logging::LogError(g_log, "[WardelProtection] GetInfo failed error: 0x{:x}", result);
      return {};
    }
    std::string text(reply);
    // The reply is copied before it is freed, because it belongs to the module until Free is
    // called.
    m_binding->Free(reply);
    return text;
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "[WardelProtection] GetInfo failed: {}", e.what());
    return {};
  }
}

// A missing getInfoType reads as 0, and the payload is passed on as serialized JSON text.
std::pair<std::uint32_t, std::string> ReadInfoRequest(const std::string& request) {
  const Json::Value root = ParseJson(request, JsonKind::Object);
  const Json::Value& type = root["getInfoType"];
  return {type.isNull() ? 0u : static_cast<std::uint32_t>(type.asInt()), JsonToString(root["payload"])};
}

void WardelProtectionService::StoreAlertReport(std::uint32_t alertId,
                                               std::unique_ptr<Telemetry::ITelemetryReport> report) {
  // Declared before the lock so the replaced report is destroyed only after the lock has been
  // released.
  std::unique_ptr<Telemetry::ITelemetryReport> replaced;
  std::lock_guard lock(m_tableLock);
  auto& slot = m_alertReports[alertId];
  replaced = std::move(slot);
  slot = std::move(report);
}

// Removes the entry, so each stored report is handed out at most once; returns null when the id is
// unknown.
std::unique_ptr<Telemetry::ITelemetryReport> WardelProtectionService::TakeAlertReport(std::uint32_t alertId) {
  std::lock_guard lock(m_tableLock);
  const auto found = m_alertReports.find(alertId);
  if (found == m_alertReports.end()) return nullptr;
  auto report = std::move(found->second);
  m_alertReports.erase(found);
  return report;
}

bool WardelProtectionService::HasAlertReport(std::uint32_t alertId) {
  std::lock_guard lock(m_tableLock);
  return m_alertReports.count(alertId) != 0;
}

std::shared_ptr<WardelProtectionService> MakeWardelProtectionService(const std::wstring& serviceName) {
  // Must be owned by a shared_ptr so that the forwarder's weak reference can lock it.
  auto service = std::make_shared<WardelProtectionService>(serviceName);
  DiObjects::Register<IWardelValueSetter>(std::make_shared<WardelValueForwarder>(service));
  return service;
}

}  // namespace Velqa::Tarvex
