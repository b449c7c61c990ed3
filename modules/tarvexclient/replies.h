#pragma once
// What the library reads out of the service's replies and events. A value of
// the wrong shape is refused (std::nullopt), never guessed.

#include <json/value.h>

#include <cstdint>
#include <optional>

#include "modules/tarvexclient/tarvex_client_sdk.h"

namespace TarvexClient {

// "result" of a reply object, when it is a boolean.
std::optional<bool> BooleanResult(const Json::Value& reply);
// "result" of a reply object, when it is an integer that fits 32 bits.
std::optional<std::int64_t> IntegerResult(const Json::Value& reply);
// "StatusChanged": {"data": {"currentStep": n, "totalSteps": n}}.
std::optional<Velqa::TarvexSdk::UpdateStatus> DecodeUpdateStatus(const Json::Value& event);
// "UpdateFinished": {"data": n}.
std::optional<Velqa::TarvexSdk::UpdateResult> DecodeUpdateResult(const Json::Value& event);

}  // namespace TarvexClient
