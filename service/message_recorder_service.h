#pragma once
// The "messagerecorder" service: runs a batch of recorded requests for other
// internal services after one permission check for the whole batch.

#include <json/value.h>

#include <string>

#include "messaging/service.h"
#include "service/request_check.h"

namespace Velqa::Tarvex {

class MessageRecorderService : public Messaging::IService {
 public:
  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override;
  void SetEventCallback(Messaging::EventSink sink) override { m_eventSink = std::move(sink); }

  // Each replays the batch as the client that `batch` names has been checked for.
  bool SendCallsWithoutUacForTrustedClients(const Json::Value& calls, const ReplayContext& batch);
  bool SendCallsWithOnlyOneUac(const Json::Value& calls, const ReplayContext& batch);
  bool RunAsTrusted(const Json::Value& calls, const ReplayContext& batch);
  bool RunAsAdmin(const Json::Value& calls, const ReplayContext& batch);

  // Hands each call to the dispatcher as a replayed request on this thread;
  // a failed call is dropped and the next one runs. Always true.
  bool ReplayCalls(const Json::Value& calls, const ReplayContext& batch);

 private:
  Messaging::EventSink m_eventSink;  // kept, never called: the service sends no events
};

}  // namespace Velqa::Tarvex
