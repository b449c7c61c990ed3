#pragma once
// The "updater" pipe service: starts updates, answers whether one runs and
// when the last one succeeded, and publishes the updater's progress and result.

#include <memory>
#include <string>

#include "service/host_services.h"

namespace Velqa::Tarvex {

class Updater;
class Scanner;

class UpdaterService : public IUpdaterService {
 public:
  // Hands the updater its two callbacks; `updater` must not be empty.
  UpdaterService(std::wstring serviceName, std::shared_ptr<Updater> updater);
  // Takes the callbacks back first.
  ~UpdaterService() override;

  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override;
  void SetEventCallback(Messaging::EventSink sink) override { m_eventSink = std::move(sink); }

  bool IsUpdateRunning();
  // False for a refusal, which is logged; a start the updater refuses answers
  // true and ends in "UpdateFinished".
  bool StartUpdateRequest(const std::string& server, bool force);
  void StartUpdate(const std::string& server, bool force) override { StartUpdateRequest(server, force); }
  std::string LastSuccessfulUpdate();

 private:
  Messaging::EventSink m_eventSink;
  std::wstring m_serviceName;
  std::shared_ptr<Updater> m_updater;
  std::shared_ptr<IRealTimeProtectionService> m_realTimeProtection;
  std::shared_ptr<Scanner> m_scanner;
};

}  // namespace Velqa::Tarvex
