/*
 * Forwards path and process exclusion requests to the fileexclusion service and emits its own
 * ConfigurationChanged event when told of a change. Requests enter through HandleMessage, which
 * maps each method name to a lambda over the typed methods. Each typed method and the change
 * notification first pass through RequireFileExclusion, which logs a warning and fails the request
 * when no fileexclusion service was given. The event sink is written and read under its own mutex
 * and copied out before it is called.
 */
#include "caching/scanner_configurator_service.h"

#include <utility>

#include "caching/exclusion_requests.h"
#include "common/logging.h"
#include "platform/core/win_errors.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");
const std::string kName = "scannerconfigurator";
constexpr char kServiceNotAvailable[] = "File exclusion service feature not available";

}  // namespace

ScannerConfiguratorService::ScannerConfiguratorService(std::shared_ptr<FileExclusionService> fileExclusion)
    : m_fileExclusion(std::move(fileExclusion)) {}

// The fileexclusion service may outlive this one: it must not call it any more.
ScannerConfiguratorService::~ScannerConfiguratorService() {
  if (m_fileExclusion) m_fileExclusion->SetOnConfigurationChanged(nullptr);
}

const std::string& ScannerConfiguratorService::GetName() const { return kName; }

void ScannerConfiguratorService::SetEventCallback(Messaging::EventSink sink) {
  std::lock_guard lock(m_sinkMutex);
  m_eventSink = std::move(sink);
}

Json::Value ScannerConfiguratorService::HandleMessage(const std::string& method, const Json::Value& parameters,
                                                      std::uint32_t clientPid, bool replayed) {
  using Service = ScannerConfiguratorService;
  using P = const Json::Value&;
  // The second field is true for the four Add and Remove methods and false for the two getters.
  // The table is static and shared by every instance, so each lambda takes the service as a
  // parameter instead of capturing one. In the changing methods the comma operator runs the void
  // call and then yields an empty Json::Value as the answer.
  static const RequestMethod<Service> kMethods[] = {
      {"GetExcludedPaths", false, [](Service& s, P) { return ListResult(s.GetExcludedPaths()); }},
      {"AddExcludedPath", true, [](Service& s, P p) { return s.AddExcludedPath(StringParameter(p, "path")), Json::Value(); }},
      {"RemoveExcludedPath", true,
       [](Service& s, P p) { return s.RemoveExcludedPath(StringParameter(p, "path")), Json::Value(); }},
      {"GetExcludedProcesses", false, [](Service& s, P) { return ListResult(s.GetExcludedProcesses()); }},
      {"AddExcludedProcess", true,
       [](Service& s, P p) { return s.AddExcludedProcess(StringParameter(p, "process")), Json::Value(); }},
      {"RemoveExcludedProcess", true,
       [](Service& s, P p) { return s.RemoveExcludedProcess(StringParameter(p, "process")), Json::Value(); }},
  };
  return DispatchRequest(*this, kMethods, method, parameters, clientPid, replayed);
}

FileExclusionService& ScannerConfiguratorService::RequireFileExclusion() const {
  if (!m_fileExclusion) {
    Logging::LogWarning(g_log, kServiceNotAvailable);
    // ERROR_NOT_SUPPORTED is Windows error 50, the code the header promises when there is no
    // fileexclusion service.
    FailRequest(ERROR_NOT_SUPPORTED, kServiceNotAvailable);
  }
  return *m_fileExclusion;
}

std::vector<std::string> ScannerConfiguratorService::GetExcludedPaths() { return RequireFileExclusion().GetExcludedPaths(); }
void ScannerConfiguratorService::AddExcludedPath(const std::string& path) { RequireFileExclusion().AddExcludedPath(path); }
void ScannerConfiguratorService::RemoveExcludedPath(const std::string& path) {
  RequireFileExclusion().RemoveExcludedPath(path);
}
std::vector<std::string> ScannerConfiguratorService::GetExcludedProcesses() {
  return RequireFileExclusion().GetExcludedProcesses();
}
void ScannerConfiguratorService::AddExcludedProcess(const std::string& process) {
  RequireFileExclusion().AddExcludedProcess(process);
}
void ScannerConfiguratorService::RemoveExcludedProcess(const std::string& process) {
  RequireFileExclusion().RemoveExcludedProcess(process);
}

void ScannerConfiguratorService::OnConfigurationChanged() {
  // Called only for its check, so the missing-service warning and failure come before any event is
  // emitted.
  RequireFileExclusion();
  Messaging::EventSink sink;
  {
    std::lock_guard lock(m_sinkMutex);
    // Copied under the mutex and called outside it, so a concurrent SetEventCallback neither waits
    // on the call nor swaps the sink during it.
    sink = m_eventSink;
  }
  if (sink)
    sink(kName, "ConfigurationChanged", Json::Value());
  else
    Logging::LogDebug(g_log, "No event sink: {} does not announce ConfigurationChanged", kName);
}

}  // namespace Velqa::Tarvex
