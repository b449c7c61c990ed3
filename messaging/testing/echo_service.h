#pragma once
// The "echo" service of the test and benchmark servers: "Echo" and "EchoAsync"
// answer with their parameters, "Publish" sends the event named by "event"
// with "data" and answers how many connections took it.

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "messaging/service.h"
#include "platform/core/last_error.h"

namespace Messaging::Testing {

class EchoService : public IService {
 public:
  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t,
                            bool) override {
    if (method == "Echo" || method == "EchoAsync") return parameters;
    if (method == "Publish") return m_sink(GetName(), parameters["event"].asString(), parameters["data"]);
    throw std::system_error(127, Platform::Win32Category(), fmt::format("Method not found ({}).", method));
  }
  const std::string& GetName() const override {
    static const std::string name = "echo";
    return name;
  }
  void SetEventCallback(EventSink sink) override { m_sink = std::move(sink); }

 private:
  EventSink m_sink;
};

}  // namespace Messaging::Testing
