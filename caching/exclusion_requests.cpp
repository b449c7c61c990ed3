/*
 * Builds the JSON replies and Win32-category errors shared by the exclusion request handlers.
 */
#include "caching/exclusion_requests.h"

#include <system_error>
#include <utility>

#include "platform/core/last_error.h"

namespace Velqa::Tarvex {

std::string StringParameter(const Json::Value& parameters, const char* name) {
  return parameters.get(name, "").asString();
}

Json::Value Result(Json::Value value) {
  Json::Value answer(Json::objectValue);
  answer["result"] = std::move(value);
  return answer;
}

Json::Value ListResult(const std::vector<std::string>& texts) {
  // An empty list answers null, like None(), rather than an empty array.
  if (texts.empty()) return Json::Value();
  Json::Value list(Json::arrayValue);
  for (const auto& text : texts) list.append(text);
  Json::Value reply(Json::objectValue);
  reply["result"] = std::move(list);
  return reply;
}

void FailRequest(DWORD code, const std::string& text) {
  // The DWORD becomes the error_code's value, so the code can be read back from the caught
  // system_error.
  throw std::system_error(std::error_code(static_cast<int>(code), Platform::Win32Category()), text);
}

}  // namespace Velqa::Tarvex
