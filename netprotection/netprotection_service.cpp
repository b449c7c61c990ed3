/*
 * Exposes the network-protection wrapper as a messaging service. Named methods are dispatched
 * through a table that can require a security check first, and status and verdict events go out
 * through the registered sink. For a TLS handshake callback, a numbered promise is stored in a
 * sharded map and the event is published. The module's thread then waits up to the callback
 * time-out until SetOnTlsHandshakeResult fulfils that promise. HTTP requests are only announced,
 * and the verdict is passed to the wrapper later, so the callback returns at once. The free
 * callbacks find the service through DiObjects and turn every exception into their default answer.
 */
#include "netprotection/netprotection_service.h"

#include <chrono>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "netprotection/netprotection_wrapper.h"
#include "platform/core/last_error.h"
#include "platform/core/win_errors.h"
#include "service/request_check.h"

namespace Velqa::Tarvex {

namespace {

namespace Cb = NetProtection::CallbackDefinition;

const Logging::Logger g_log("NetProtection", "Service");
const std::string kName = "netprotection";
const std::string kOperation = "configuration.change";
// Error code of the system_error the constructor throws when no wrapper is registered.
constexpr int kCoreComponentMissing = 1243;  // ERROR_SERVICE_NOT_FOUND

// Looked up anew on every call; null when nothing is registered or the registered object is not a
// NetProtectionWrapper.
std::shared_ptr<NetProtectionWrapper> Wrapper() {
  return std::dynamic_pointer_cast<NetProtectionWrapper>(DiObjects::Get<INetProtectionWrapper>());
}

// A null pointer becomes an empty string, so a missing field in a module record never breaks the
// JSON.
std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

// 1 and 2 reach the module unchanged; every other value means "no decision".
Cb::ActionOnDetection ToModuleAction(FilterAction action) {
  return action == 1 || action == 2 ? static_cast<Cb::ActionOnDetection>(action) : 0;
}

// The members both verdict events share, from either record.
template <typename Info>
void AddConnection(Json::Value& data, const Info& info) {
  data["pid"] = Json::UInt64(info.processId);
  data["sessionId"] = Json::UInt64(info.sessionId);
  data["processPath"] = Text(info.processPath);
  data["userGuidStr"] = Text(info.userGuid);
  data["direction"] = info.direction;
  data["ipFamily"] = info.ipFamily;
  data["destinationPort"] = static_cast<int>(info.destinationPort);
  data["ianaProtocol"] = static_cast<int>(info.ianaProtocol);
}

// Nests a value under "data", e.g. a status value v becomes {"data": v}, which is the shape every
// event of this service has.
Json::Value Data(Json::Value data) {
  Json::Value payload(Json::objectValue);
  payload["data"] = std::move(data);
  return payload;
}

struct Method {
  std::string_view name;
  RequestCheck check;  // null: none
  // Gets the service and the raw request parameters; what it returns is the reply.
  Json::Value (*run)(NetProtectionService& service, const Json::Value& parameters);
};

constexpr RequestCheck kSecure = &Messaging::IRequestSecurityChecker::CheckSecureAction;
constexpr RequestCheck kAdmin = &Messaging::IRequestSecurityChecker::CheckAdminAction;

// Searched in order by exact name. The two verdict answers need an administrator check,
// StopProtection a secure-action check, and StartProtection and IsActive none.
const Method kMethods[] = {
    {"StartProtection", nullptr,
     [](NetProtectionService& s, const Json::Value&) {
       s.StartProtection();
       return Json::Value();
     }},
    {"StopProtection", kSecure,
     [](NetProtectionService& s, const Json::Value&) {
       s.StopProtection();
       return Json::Value();
     }},
    {"IsActive", nullptr,
     [](NetProtectionService& s, const Json::Value&) {
       Json::Value result(Json::objectValue);
       result["result"] = s.IsActive();
       return result;
     }},
    {"SetOnTlsHandshakeResult", kAdmin,
     [](NetProtectionService& s, const Json::Value& p) {
       const auto answer = ReadTlsVerdictAnswer(p);
       s.SetOnTlsHandshakeResult(answer.tag, answer.action);
       return Json::Value();
     }},
    {"SetOnHttpRequestResult", kAdmin,
     [](NetProtectionService& s, const Json::Value& p) {
       const auto answer = ReadHttpVerdictAnswer(p);
       s.SetOnHttpRequestResult(answer.connectionId, answer.requestId, answer.action);
       return Json::Value();
     }},
};

}  // namespace

// Absent members read as 0, so a reply without "action" counts as action 0.
TlsVerdictAnswer ReadTlsVerdictAnswer(const Json::Value& parameters) {
  const Json::Value& p = parameters;
  return {p["tag"].asUInt64(), p["action"].asInt()};
}

HttpVerdictAnswer ReadHttpVerdictAnswer(const Json::Value& parameters) {
  const Json::Value& p = parameters;
  // The answer names the connection "connectId"; the event calls it "connectionId".
  return {p["connectId"].asUInt64(), p["requestId"].asUInt64(), p["action"].asInt()};
}

// Returns null when the service is not registered; the module callbacks handle that case
// themselves.
std::shared_ptr<NetProtectionService> FindNetProtectionService() {
  return std::dynamic_pointer_cast<NetProtectionService>(DiObjects::Get<INetProtectionService>());
}

NetProtectionService::NetProtectionService() {
  const auto wrapper = Wrapper();
  if (!wrapper)
    throw std::system_error(kCoreComponentMissing, Platform::Win32Category(),
                            "NetProtection service cannot be created: NetProtection core component is not available");
  // The time-out defaults to 1000 ms when the setting is absent.
  m_callbackTimeout = GetAppSettingsStorage().Get("NetworkProtection.CallbackTimeout", std::uint32_t{1000});
  // The handler captures this, which is why the destructor unregisters it before the service goes
  // away.
  wrapper->RegisterStatusChangedHandler([this](ProtectionStatus status) {
    Publish("StatusChanged", Data(Json::Value(status)));
  });
}

NetProtectionService::~NetProtectionService() {
  if (const auto wrapper = Wrapper()) wrapper->UnregisterStatusChangedHandler();
}

const std::string& NetProtectionService::GetName() const { return kName; }

void NetProtectionService::SetEventCallback(Messaging::EventSink sink) { m_sink = std::move(sink); }

Json::Value NetProtectionService::HandleMessage(const std::string& method, const Json::Value& parameters,
                                                std::uint32_t clientPid, bool replayed) {
  // The first entry whose name matches wins, and its check runs before its body.
  for (const auto& entry : kMethods) {
    if (method != entry.name) continue;
    if (entry.check) RunRequestCheck(securityChecker, entry.check, clientPid, kOperation, replayed);
    return entry.run(*this, parameters);
  }
  // An unknown method name is reported as ERROR_PROC_NOT_FOUND with the name in the message.
  throw std::system_error(ERROR_PROC_NOT_FOUND, Platform::Win32Category(), fmt::format("Method not found ({}).", method));
}

void NetProtectionService::OnSubscribe(std::uint32_t clientPid, const std::string& eventName) {
  // The verdict events carry what users browse, and their answers steer the module.
  if (eventName == "OnTlsHandshake" || eventName == "OnHttpRequest")
    RunRequestCheck(securityChecker, &Messaging::IRequestSecurityChecker::RequireAdministrator, clientPid, eventName,
                    false);
}

// The sink's return value is treated as the number of receivers; the verdict paths rely on it
// being above zero.
int NetProtectionService::Publish(const std::string& event, const Json::Value& payload) {
  // Before the registration nobody can have subscribed.
  if (!m_sink) return 0;
  return m_sink(kName, event, payload);
}

void NetProtectionService::StartProtection() {
  const auto wrapper = Wrapper();
  if (!wrapper) {
    Logging::LogError(g_log, "NetProtectionWrapper is not available. NetProtection cannot be started.");
    return;
  }
  // Start, stop and IsActive are serialized on this lock so that m_started and the wrapper state
  // change together.
  std::lock_guard guard(m_protectionLock);
  JsonStorage& settings = GetAppSettingsStorage();
  // The setting is written only when it is not already true.
  if (!settings.Get("NetworkProtection.IsEnabled", true)) settings.Set("NetworkProtection.IsEnabled", true);
  // Only the first start calls Start. StopProtection never clears m_started, so a later start only
  // reactivates the wrapper.
  if (m_started) {
    wrapper->SetActive(true);
  } else {
    wrapper->Start();
    m_started = true;
  }
}

void NetProtectionService::StopProtection() {
  const auto wrapper = Wrapper();
  if (!wrapper) return;
  std::lock_guard guard(m_protectionLock);
  // The wrapper is only deactivated and not stopped, and the disabled state is persisted.
  GetAppSettingsStorage().Set("NetworkProtection.IsEnabled", false);
  wrapper->SetActive(false);
}

bool NetProtectionService::IsActive() {
  const auto wrapper = Wrapper();
  if (!wrapper) return false;
  std::lock_guard guard(m_protectionLock);
  return wrapper->IsActive();
}

void NetProtectionService::SetCallbackTimeout(std::uint32_t milliseconds) { m_callbackTimeout = milliseconds; }

void NetProtectionService::SetOnTlsHandshakeResult(std::uint64_t tag, FilterAction action) {
  // The promise is copied out under the shard lock and fulfilled after the lock is released. An
  // unknown tag, for example one that timed out and was removed, is ignored.
  Promise promise;
  {
    Shard& shard = ShardOf(tag);
    std::lock_guard guard(shard.lock);
    if (const auto found = shard.entries.find(tag); found != shard.entries.end()) promise = found->second;
  }
  // A second answer before the callback took the first fails with the promise's error.
  if (promise) promise->set_value(action);
}

void NetProtectionService::SetOnHttpRequestResult(std::uint64_t connectionId, std::uint64_t requestId,
                                                  FilterAction action) {
  const auto wrapper = Wrapper();
  if (!wrapper) return;
  // Only 1 and 2 reach the module; any other answer is passed as 0.
  wrapper->SetHttpRequestAction(connectionId, requestId, ToModuleAction(action));
  Logging::LogDebug(g_log, "SetOnHttpRequestResult done. ConnectionId: {}, RequestId: {}", connectionId, requestId);
}

// Erasing a tag that is already gone does nothing, so every exit path of AwaitTlsVerdict can call
// this safely.
void NetProtectionService::RemoveVerdict(std::uint64_t tag) {
  Shard& shard = ShardOf(tag);
  std::lock_guard guard(shard.lock);
  shard.entries.erase(tag);
}

// Shards are locked one after another, so the sum is not a single consistent snapshot while
// verdicts come and go.
std::size_t NetProtectionService::PendingVerdicts() {
  std::size_t count = 0;
  for (auto& shard : m_shards) {
    std::lock_guard guard(shard.lock);
    count += shard.entries.size();
  }
  return count;
}

Cb::ActionOnDetection NetProtectionService::AwaitTlsVerdict(const Cb::NewTlsHandshakeInfo& info) {
  // Relaxed ordering is enough because the counter only has to hand out distinct tags.
  const std::uint64_t tag = m_nextTag.fetch_add(1, std::memory_order_relaxed);
  auto promise = std::make_shared<std::promise<FilterAction>>();
  std::future<FilterAction> answer = promise->get_future();
  {
    Shard& shard = ShardOf(tag);
    std::lock_guard guard(shard.lock);
    // The promise is stored before the event is published, so an answer that arrives while Publish
    // is still running already finds it.
    shard.entries[tag] = std::move(promise);
  }
  const std::string domain = Text(info.domain);
  int receivers = 0;
  // If building or publishing the event throws, the entry is removed first so it does not stay
  // behind in the shard.
  try {
    Json::Value data(Json::objectValue);
    data["tag"] = Json::UInt64(tag);
    data["connectionId"] = Json::UInt64(info.connectionId);
    data["domain"] = domain;
    AddConnection(data, info);
    receivers = Publish("OnTlsHandshake", Data(std::move(data)));
  } catch (...) {
    RemoveVerdict(tag);
    throw;
  }
  // With no subscriber there is nobody to answer, so 0 is returned at once instead of waiting out
  // the time-out.
  if (receivers <= 0) {
    RemoveVerdict(tag);
    return 0;
  }
  if (receivers > 1)
    Logging::LogWarning(g_log, "More than one subscriber for OnTlsHandshake event. Only the first received result is used.");
  Logging::LogDebug(g_log, "OnTlsHandshake event fired. Domain: {}", domain);
  // Read once: a new time-out applies to the waits that begin afterwards.
  const std::chrono::milliseconds timeout(m_callbackTimeout.load());
  // On time-out the entry is removed, so a late SetOnTlsHandshakeResult finds nothing and has no
  // effect.
  if (answer.wait_for(timeout) != std::future_status::ready) {
    Logging::LogDebug(g_log, "Received timeout in OnTlsHandshake. Domain: {}", domain);
    RemoveVerdict(tag);
    return 0;
  }
  // The future is ready at this point, so get() does not block.
  RemoveVerdict(tag);
  const FilterAction value = answer.get();
  Logging::LogDebug(g_log, "OnTlsHandshake returned {} for domain: {}", value, domain);
  // An answer such as 5 reaches the module as 0.
  return ToModuleAction(value);
}

Cb::ActionOnDetectionAsync NetProtectionService::AnnounceHttpRequest(const Cb::HttpRequestInfo& info) {
  const std::string url = Text(info.url);
  Json::Value data(Json::objectValue);
  data["connectionId"] = Json::UInt64(info.connectionId);
  data["requestId"] = Json::UInt64(info.requestId);
  data["url"] = url;
  AddConnection(data, info);
  const int receivers = Publish("OnHttpRequest", Data(std::move(data)));
  if (receivers <= 0) {
    // Answered twice, as the module expects: through the export and by the record.
    SetOnHttpRequestResult(info.connectionId, info.requestId, 0);
    // The same record the callback returns for a null info or a missing service.
    return {1, {}, 0};
  }
  if (receivers > 1)
    Logging::LogWarning(g_log, "More than one subscriber for OnHttpRequest event. Only the first received result is used.");
  Logging::LogDebug(g_log, "OnHttpRequest event fired. ConnectionId: {}, RequestId: {}, url: {}", info.connectionId,
                    info.requestId, url);
  // The verdict follows later, when the subscriber's SetOnHttpRequestResult passes it to the
  // wrapper.
  return {0, {}, 0};
}

namespace {

// No failure reaches the module: it is logged and the callback's default answered.
template <typename Answer, typename Body>
Answer Guarded(const char* callback, Answer fallback, Body body) noexcept {
  // Every exception is caught here, so nothing propagates through a noexcept function into the
  // module.
  try {
    return body();
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "{} failed: {}", callback, e.what());
  } catch (...) {
    Logging::LogError(g_log, "{} failed with an unknown error", callback);
  }
  return fallback;
}

}  // namespace

// A null record or any failure answers 0, and a missing service answers 2. Otherwise the module's
// thread blocks until a verdict arrives or the time-out expires.
Cb::ActionOnDetection NewTlsHandshakeCallback(const Cb::NewTlsHandshakeInfo* info) {
  return Guarded("NewTlsHandshakeCallback", Cb::ActionOnDetection{0}, [&]() -> Cb::ActionOnDetection {
    if (!info) {
      Logging::LogWarning(g_log, "Invalid parameter in NewTlsHandshakeCallback: TlsHandshakeInfo is null");
      return 0;
    }
    const auto service = FindNetProtectionService();
    if (!service) return 2;
    return service->AwaitTlsVerdict(*info);
  });
}

// Each fallback here, whether null record, missing service or exception, answers the module with
// the same {1, {}, 0} record.
Cb::ActionOnDetectionAsync HttpRequestCallback(const Cb::HttpRequestInfo* info) {
  return Guarded("HttpRequestCallback", Cb::ActionOnDetectionAsync{1, {}, 0}, [&]() -> Cb::ActionOnDetectionAsync {
    if (!info) {
      Logging::LogWarning(g_log, "Invalid parameter in HttpRequestCallback: HttpRequestInfo is null");
      return {1, {}, 0};
    }
    const auto service = FindNetProtectionService();
    if (!service) return {1, {}, 0};
    return service->AnnounceHttpRequest(*info);
  });
}

}  // namespace Velqa::Tarvex
