#pragma once
// The request side the two exclusion services share: parameters, results, errors.

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/win_errors.h"
#include "platform/core/win_types.h"
#include "service/request_check.h"

namespace Velqa::Tarvex {

// A parameter read as a text; an absent one reads as the empty text.
std::string StringParameter(const Json::Value& parameters, const char* name);
// {"result": value}.
Json::Value Result(Json::Value value);
// No result: null.
inline Json::Value None() { return Json::Value(); }
// {"result": [text, ...]}, or null for an empty list.
Json::Value ListResult(const std::vector<std::string>& texts);
// Throws a system error of the Win32 category; its text becomes the reply's.
[[noreturn]] void FailRequest(DWORD code, const std::string& text);

template <typename Service>
struct RequestMethod {
  const char* name;
  bool guarded;  // asks for "configuration.change" before anything else
  Json::Value (*run)(Service& service, const Json::Value& parameters);
};

// Runs the method of that name; any other name fails with 127.
template <typename Service, std::size_t N>
Json::Value DispatchRequest(Service& service, const RequestMethod<Service> (&methods)[N], const std::string& method,
                            const Json::Value& parameters, std::uint32_t clientPid, bool replayed) {
  for (const auto& entry : methods) {
    if (method != entry.name) continue;
    if (entry.guarded)
      RunRequestCheck(service.securityChecker, &Messaging::IRequestSecurityChecker::CheckSecureAction, clientPid,
                      "configuration.change", replayed);
    return entry.run(service, parameters);
  }
  FailRequest(ERROR_PROC_NOT_FOUND, "Method not found (" + method + ").");
}

}  // namespace Velqa::Tarvex
