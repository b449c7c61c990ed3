/*
 * Serves the "updater" pipe service by turning method calls into updater starts and queries, and
 * republishing the updater's progress and result as events. The constructor installs two callbacks
 * that capture `this` on the shared updater, and the destructor clears them, so the updater keeps
 * no callback into a destroyed service. A start request passes through refusals in a fixed order:
 * no updater, reboot needed, self shutdown pending, and finally any exception the updater throws.
 */
#include "update/updater_service.h"

#include <system_error>

#include "common/date_time.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "common/product_settings.h"
#include "fileprotection/scanner.h"
#include "platform/core/last_error.h"
#include "service/request_check.h"
#include "update/updater.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");
const std::string kName = "updater";

}  // namespace

UpdaterService::UpdaterService(std::wstring serviceName, std::shared_ptr<Updater> updater)
    : m_serviceName(std::move(serviceName)), m_updater(std::move(updater)) {
  if (m_updater) {
    // Each progress report becomes a "StatusChanged" event whose "data" object carries currentStep
    // and totalSteps.
    m_updater->SetStatusCallback([this](const UpdateStatus& status) {
      Json::Value payload(Json::objectValue);
      payload["data"]["currentStep"] = status.currentStep;
      payload["data"]["totalSteps"] = status.totalSteps;
      m_eventSink(kName, "StatusChanged", payload);
    });
    m_updater->SetResultCallback([this](const UpdateResult& result) {
      // Finished scanner instances are dropped only after a successful update. The null check
      // matters because the scanner is fetched after this callback is installed and may be absent.
      if (result == UpdateResult::Success && m_scanner) m_scanner->RemoveFinishedInstances();
      Json::Value payload(Json::objectValue);
      payload["data"] = static_cast<Json::UInt>(result);
      m_eventSink(kName, "UpdateFinished", payload);
    });
  }
  // Either lookup may yield an empty pointer; each use below checks for that.
  m_realTimeProtection = DiObjects::Get<IRealTimeProtectionService>();
  m_scanner = DiObjects::Get<Scanner>();
}

UpdaterService::~UpdaterService() {
  if (!m_updater) return;
  m_updater->SetStatusCallback({});
  m_updater->SetResultCallback({});
}

const std::string& UpdaterService::GetName() const { return kName; }

Json::Value UpdaterService::HandleMessage(const std::string& method, const Json::Value& parameters,
                                          std::uint32_t clientPid, bool replayed) {
  Json::Value reply(Json::objectValue);
  if (method == "IsUpdateRunning") {
    reply["result"] = IsUpdateRunning();
  } else if (method == "StartUpdate") {
    const Json::Value& force = parameters["forceUpdate"];
    const Json::Value& server = parameters["downloadServer"];
    // With jsoncpp, a missing "forceUpdate" reads as false and a missing "downloadServer" as an
    // empty string, which means the default server.
    const bool forceUpdate = force.asBool();
    const std::string downloadServer = server.asString();
    // Where program code comes from is the guarded "UpdateServerUrl" setting's
    // choice; naming another server needs the right to change it.
    if (!downloadServer.empty() && downloadServer != GetUpdateServerUrl())
      RunRequestCheck(securityChecker, &Messaging::IRequestSecurityChecker::CheckSecureAction, clientPid,
                      "configuration.change", replayed);
    reply["result"] = StartUpdateRequest(downloadServer, forceUpdate);
  } else if (method == "LastSuccessfulUpdate") {
    reply["result"] = LastSuccessfulUpdate();
  } else {
    // Any other method name fails as ERROR_PROC_NOT_FOUND rather than returning an empty reply.
    throw std::system_error(std::error_code(ERROR_PROC_NOT_FOUND, Platform::Win32Category()),
                            "Method not found (" + method + ").");
  }
  return reply;
}

// Without an updater, no update can be running.
bool UpdaterService::IsUpdateRunning() { return m_updater && m_updater->IsUpdateRunning(); }

bool UpdaterService::StartUpdateRequest(const std::string& server, bool force) {
  if (!m_updater) {
    Logging::LogError(g_log, "Update could not be started! Internal error 'No updater registered'");
    return false;
  }
  // Without a real-time protection service, the reboot check is skipped.
  if (m_realTimeProtection && m_realTimeProtection->IsRebootNeeded()) {
    Logging::LogError(g_log, "Update could not be started! Control error 'System reboot is needed'");
    return false;
  }
  if (m_updater->IsSelfShutdownPending()) {
    Logging::LogError(g_log,
                      "Update could not be started! Service is currently doing self shutdown after previous update");
    return false;
  }
  // A throwing start is logged and reported as false. No "UpdateFinished" event follows from here.
  try {
    m_updater->StartUpdate(server, m_serviceName, force);
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Update failed! {}", e.what());
    return false;
  }
  return true;
}

std::string UpdaterService::LastSuccessfulUpdate() {
  // If no update has ever been recorded, a default DateTime is formatted instead.
  return GetAppSettingsStorage().Get("LastUpdateInfo", DateTime{}).ToIsoString();
}

}  // namespace Velqa::Tarvex
