/*
 * Runs the "amsi" pipe service on top of the one registered AmsiEngine. The constructor gives the
 * engine status and alert callbacks that reach this service only through a weak pointer to its
 * Publisher, so they go quiet once the service is gone. SetProtectionEnabled is the single path
 * that switches the engine, and it is reached from Start, from Stop and from the pipe methods.
 * After a real change it stores "Amsi.Enabled" and asks the configurator to announce the new
 * configuration. StartAmsiEngineIfEnabled applies the stored switch when the host starts.
 */
#include "amsi/amsi_service.h"

#include <system_error>

#include <fmt/format.h>

#include "amsi/amsi_configurator_service.h"
#include "amsi/amsi_engine.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "platform/core/last_error.h"
#include "platform/core/win_errors.h"
#include "service/request_check.h"

namespace Velqa::Tarvex {

namespace {

// This key is read with a default of true, and it is written only after the engine has actually
// changed state.
constexpr char kEnabledKey[] = "Amsi.Enabled";

// The cast yields null when nothing is registered under IAmsiConfiguratorService, or when another
// implementation is registered there. Each caller then skips the configurator step.
std::shared_ptr<AmsiConfiguratorService> FindConfigurator() {
  return std::dynamic_pointer_cast<AmsiConfiguratorService>(DiObjects::Get<IAmsiConfiguratorService>());
}

}  // namespace

// The sink is copied under the lock and called after the lock is released. The lock is therefore
// never held while the sink runs, so a sink that calls SetEventCallback does not block on it.
void AmsiService::Publisher::Publish(const std::string& event, const Json::Value& payload) {
  Messaging::EventSink copy;
  {
    std::lock_guard guard(lock);
    copy = sink;
  }
  // The engine's callbacks run inside its start and stop; a service that is
  // gone or not yet registered publishes nothing.
  if (copy) copy("amsi", event, payload);
}

// Without a registered engine no callbacks are installed. IsActive then answers false and
// SetProtectionEnabled does nothing.
AmsiService::AmsiService() {
  const auto engine = FindEngine();
  if (!engine) return;
  // The engine keeps the callbacks but holds no ownership of the Publisher. The service's shared
  // pointer is the only owner, so the callbacks become no-ops once the service is destroyed.
  std::weak_ptr<Publisher> publisher = m_publisher;
  engine->SetStatusCallback([publisher](ProtectionStatus status) {
    if (const auto alive = publisher.lock()) {
      Json::Value payload(Json::objectValue);
      // The status is sent as unsigned, so a negative status such as -1 arrives as 4294967295.
      payload["data"] = Json::UInt(static_cast<std::uint32_t>(status));
      alive->Publish("StatusChanged", payload);
    }
  });
  engine->SetAlertCallback([publisher](AmsiAlert alert) {
    if (const auto alive = publisher.lock()) {
      Json::Value payload(Json::objectValue);
      payload["data"] = AmsiAlertToJson(alert);
      alive->Publish("AmsiAlertEvent", payload);
    }
  });
}

// A callback that locked its weak pointer just before destruction still holds the Publisher alive.
// Clearing the sink under the lock makes its Publish send nothing.
AmsiService::~AmsiService() {
  std::lock_guard guard(m_publisher->lock);
  m_publisher->sink = nullptr;
}

const std::string& AmsiService::GetName() const {
  static const std::string name = "amsi";
  return name;
}

void AmsiService::SetEventCallback(Messaging::EventSink sink) {
  std::lock_guard guard(m_publisher->lock);
  m_publisher->sink = std::move(sink);
}

bool AmsiService::IsEnabledSetting() { return GetAppSettingsStorage().Get(kEnabledKey, true); }

bool AmsiService::IsActive() {
  const auto engine = FindEngine();
  return engine && engine->IsLoaded();
}

// An engine already in the requested state returns early, so the setting is not rewritten and
// nothing is announced. Start reports failure by throwing, and the throw skips both the storing
// and the announcement.
void AmsiService::SetProtectionEnabled(bool enable) {
  const auto engine = FindEngine();
  if (!engine || enable == engine->IsLoaded()) return;
  if (enable)
    engine->Start();
  else
    engine->Stop();
  GetAppSettingsStorage().Set(kEnabledKey, enable);
  if (const auto configurator = FindConfigurator()) configurator->PublishConfigurationChanged();
}

// The parameters are ignored. Method names are compared case-sensitively.
Json::Value AmsiService::HandleMessage(const std::string& method, const Json::Value& /*parameters*/,
                                       std::uint32_t clientPid, bool replayed) {
  if (method == "Start") {
    SetProtectionEnabled(true);
    return Json::Value();
  }
  if (method == "Stop") {
    // Only Stop goes through the request check, under the action "configuration.change". Start and
    // IsActive are not checked.
    RunRequestCheck(securityChecker, &Messaging::IRequestSecurityChecker::CheckSecureAction, clientPid,
                    "configuration.change", replayed);
    SetProtectionEnabled(false);
    return Json::Value();
  }
  if (method == "IsActive") {
    Json::Value answer(Json::objectValue);
    answer["result"] = IsActive();
    return answer;
  }
  // Any other name, including a different letter case of a known one, raises a Win32-category
  // system_error.
  throw std::system_error(std::error_code(ERROR_PROC_NOT_FOUND, Platform::Win32Category()),
                          fmt::format("Method not found ({}).", method));
}

// The service argument is not used; everything is reached through FindEngine and FindConfigurator.
void StartAmsiEngineIfEnabled(const std::shared_ptr<IAmsiService>& /*service*/) {
  if (!AmsiService::IsEnabledSetting()) return;
  const auto engine = FindEngine();
  if (!engine) return;
  // Calling Start here would leave a running engine alone, so the stored settings are pushed
  // through the configurator instead.
  if (engine->IsLoaded()) {
    // Started by real-time protection before the configurator existed.
    if (const auto configurator = FindConfigurator()) configurator->ApplyAmsiSettings();
    return;
  }
  engine->Start();
}

}  // namespace Velqa::Tarvex
