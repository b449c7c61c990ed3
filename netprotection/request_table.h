#pragma once
// The request table of the firewall's pipe services: each method's name,
// whether it asks for "configuration.change" first, and what it runs.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <json/value.h>

#include "platform/core/last_error.h"
#include "platform/core/win_errors.h"
#include "service/request_check.h"

namespace Velqa::Tarvex {

template <class Service>
struct RequestMethod {
  std::string_view name;
  bool check;
  Json::Value (*run)(Service& service, const Json::Value& parameters);
};

// The matching method, after its check; an unknown name fails with 127.
template <class Service, std::size_t N>
Json::Value DispatchRequest(const RequestMethod<Service> (&methods)[N], Service& service, const std::string& method,
                            const Json::Value& parameters, std::uint32_t clientPid, bool replayed) {
  for (const auto& entry : methods) {
    if (method != entry.name) continue;
    if (entry.check)
      RunRequestCheck(service.securityChecker, &Messaging::IRequestSecurityChecker::CheckSecureAction, clientPid,
                      "configuration.change", replayed);
    return entry.run(service, parameters);
  }
  throw std::system_error(std::error_code(ERROR_PROC_NOT_FOUND, Platform::Win32Category()),
                          fmt::format("Method not found ({}).", method));
}

}  // namespace Velqa::Tarvex
