/*
 * Pulls typed values out of the service's JSON replies and events, giving nothing whenever a
 * member is missing, has the wrong type or is out of range.
 */
#include "modules/tarvexclient/replies.h"

#include <limits>

namespace TarvexClient {
namespace {

std::optional<std::uint32_t> Unsigned32(const Json::Value& value) {
  if (!value.isIntegral()) return std::nullopt;
  // Integers beyond the int64 range fail as well; 4294967295 passes, while 4294967296 and -1 do
  // not.
  if (value.isInt64() && value.asInt64() >= 0 && value.asInt64() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(value.asInt64());
  return std::nullopt;
}

const Json::Value& Member(const Json::Value& object, const char* name) {
  static const Json::Value null;
  // Only objects are indexed; anything else gives a shared null value, which the callers' type
  // checks reject.
  return object.isObject() ? object[name] : null;
}

}  // namespace

std::optional<bool> BooleanResult(const Json::Value& reply) {
  const Json::Value& result = Member(reply, "result");
  if (!result.isBool()) return std::nullopt;
  return result.asBool();
}

std::optional<std::int64_t> IntegerResult(const Json::Value& reply) {
  const Json::Value& result = Member(reply, "result");
  if (!result.isIntegral() || !result.isInt64()) return std::nullopt;
  const std::int64_t value = result.asInt64();
  // The accepted range joins int32 and uint32: -2147483648 through 4294967295.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  return value;
}

std::optional<Velqa::TarvexSdk::UpdateStatus> DecodeUpdateStatus(const Json::Value& event) {
  const Json::Value& data = Member(event, "data");
  const auto current = Unsigned32(Member(data, "currentStep"));
  const auto total = Unsigned32(Member(data, "totalSteps"));
  // Both numbers must be valid; nothing checks that the current step is at most the total.
  if (!current || !total) return std::nullopt;
  return Velqa::TarvexSdk::UpdateStatus{*current, *total};
}

std::optional<Velqa::TarvexSdk::UpdateResult> DecodeUpdateResult(const Json::Value& event) {
  const auto value = Unsigned32(Member(event, "data"));
  if (!value) return std::nullopt;
  // Any 32-bit number is converted, whether or not it matches a named UpdateResult.
  return static_cast<Velqa::TarvexSdk::UpdateResult>(*value);
}

}  // namespace TarvexClient
