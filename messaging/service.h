#pragma once
// The interface of every internal service reachable over the pipe.

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "messaging/request_security_checker.h"

namespace Messaging {

// (service name, event name, data) -> how many connections took the event.
using EventSink = std::function<int(const std::string&, const std::string&, const Json::Value&)>;

class IService {
 public:
  virtual ~IService() = default;
  // Fails by throwing: a system error's code and text become the error reply.
  // `replayed` calls come from the message recorder and skip permission checks.
  virtual Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                                    bool replayed) = 0;
  virtual const std::string& GetName() const = 0;
  virtual void OnSubscribe(std::uint32_t /*clientPid*/, const std::string& /*eventName*/) {}
  // A subscription to the events of one instance ("scanner-1000"): a throw
  // refuses it, as for a request.
  virtual void OnInstanceSubscribe(std::uint32_t /*clientPid*/, const std::string& /*instanceId*/,
                                   const std::string& /*eventName*/) {}
  virtual void SetEventCallback(EventSink /*sink*/) {}

  // Set by the dispatcher when the service is registered.
  std::shared_ptr<IRequestSecurityChecker> securityChecker;
};

}  // namespace Messaging
