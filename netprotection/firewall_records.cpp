/*
 * Converts ten plain firewall records to and from JSON objects through one table per record type.
 * Each table is a tuple of key and pointer-to-member pairs. Read walks the tuple and fills each
 * member from its key through the ReadValue overload that matches the member's type. Write walks
 * the same tuple to build an object from the WriteValue overloads. The macro at the end stamps out
 * each record's FromJson and ToJson from its table, so adding a member to a record needs only a
 * new table entry.
 */
#include "netprotection/firewall_records.h"

#include <tuple>

namespace Velqa::Tarvex {

namespace {

// One JSON key bound to one data member; `Type` is the member's own type, which selects the
// ReadValue and WriteValue overloads.
template <class Record, class Type>
struct Field {
  const char* key;
  Type Record::*member;
};

// Deduces both template arguments from the member pointer, e.g. F("pid", &C::pid) gives
// Field<ConnectionRule, std::uint64_t>.
template <class Record, class Type>
constexpr Field<Record, Type> F(const char* key, Type Record::*member) {
  return {key, member};
}

// Each member type needs an overload here and in WriteValue; a member of any other type does not
// compile. Conversions follow the JSON library's as-methods, so a value of the wrong kind or range
// throws.
void ReadValue(const Json::Value& value, std::int32_t& out) { out = value.asInt(); }
void ReadValue(const Json::Value& value, std::uint64_t& out) { out = value.asUInt64(); }
void ReadValue(const Json::Value& value, bool& out) { out = value.asBool(); }
void ReadValue(const Json::Value& value, std::string& out) { out = value.asString(); }

// The casts select the JSON library's own integer constructors, so each width maps to one
// constructor without ambiguity.
Json::Value WriteValue(std::int32_t value) { return Json::Value(static_cast<Json::Int>(value)); }
Json::Value WriteValue(std::uint64_t value) { return Json::Value(static_cast<Json::UInt64>(value)); }
Json::Value WriteValue(bool value) { return Json::Value(value); }
Json::Value WriteValue(const std::string& value) { return Json::Value(value); }

// A missing member reads as the null value, which converts to 0, false or "";
// an object of another type throws.
template <class Record, class... Types>
Record Read(const Json::Value& object, const std::tuple<Field<Record, Types>...>& fields) {
  // Default construction gives every member its declared default before the table overwrites it.
  Record record;
  // The comma fold reads the fields in tuple order, one assignment per table entry; a key absent
  // from the table leaves its member at the default.
  std::apply([&](const auto&... field) { (ReadValue(object[field.key], record.*(field.member)), ...); }, fields);
  return record;
}

template <class Record, class... Types>
Json::Value Write(const Record& record, const std::tuple<Field<Record, Types>...>& fields) {
  // Starts as an object so each assignment below adds a member.
  Json::Value object(Json::objectValue);
  // Every key in the table is written, whatever its value, so an empty text still appears as "".
  std::apply([&](const auto&... field) { ((object[field.key] = WriteValue(record.*(field.member))), ...); }, fields);
  return object;
}

using R = FirewallRule;
// The table is the wire format: a member left out is neither read nor written, and changing a key
// string changes what the pipe carries.
const auto kRuleFields = std::make_tuple(
    F("ruleId", &R::ruleId), F("version", &R::version), F("action", &R::action), F("type", &R::type),
    F("description", &R::description), F("path", &R::path), F("hash", &R::hash), F("fileSize", &R::fileSize),
    F("lastWriteTime", &R::lastWriteTime), F("reinspect", &R::reinspect),
    F("applicationCategory", &R::applicationCategory), F("source", &R::source), F("accountSid", &R::accountSid),
    F("trustLevel", &R::trustLevel));

using I = IdsRule;
const auto kIdsRuleFields =
    std::make_tuple(F("ruleId", &I::ruleId), F("ruleAction", &I::ruleAction), F("remoteAddr", &I::remoteAddr),
                    F("expirationTime", &I::expirationTime), F("lastChangeTime", &I::lastChangeTime));

using C = ConnectionRule;
const auto kConnectionRuleFields = std::make_tuple(
    F("pid", &C::pid), F("direction", &C::direction), F("family", &C::family), F("localAddress", &C::localAddress),
    F("localAddressType", &C::localAddressType), F("localPort", &C::localPort),
    F("remoteAddress", &C::remoteAddress), F("remoteAddressType", &C::remoteAddressType),
    F("remotePort", &C::remotePort), F("protocol", &C::protocol));

using A = FirewallAlert;
const auto kAlertFields = std::make_tuple(
    F("inspectId", &A::inspectId), F("inspectType", &A::inspectType), F("ruleId", &A::ruleId), F("name", &A::name),
    F("productName", &A::productName), F("company", &A::company), F("version", &A::version),
    F("productVersion", &A::productVersion), F("copyright", &A::copyright), F("comments", &A::comments),
    F("path", &A::path), F("lastWriteTime", &A::lastWriteTime), F("pid", &A::pid),
    F("commandLine", &A::commandLine), F("parentPid", &A::parentPid), F("parentPath", &A::parentPath),
    F("sha256", &A::sha256), F("size", &A::size), F("digitalSignatures", &A::digitalSignatures));

using D = IdsAlert;
const auto kIdsAlertFields =
    std::make_tuple(F("time", &D::time), F("type", &D::type), F("localAddr", &D::localAddr),
                    F("localMac", &D::localMac), F("remoteAddr", &D::remoteAddr),
                    F("remoteDomain", &D::remoteDomain), F("ruleId", &D::ruleId), F("details", &D::details));

using N = ConnectionAlert;
const auto kConnectionAlertFields = std::make_tuple(
    F("time", &N::time), F("inspectId", &N::inspectId), F("pid", &N::pid), F("path", &N::path),
    F("sessionId", &N::sessionId), F("sid", &N::sid), F("inbound", &N::inbound), F("family", &N::family),
    F("localAddressType", &N::localAddressType), F("localAddress", &N::localAddress),
    F("localPort", &N::localPort), F("remoteAddressType", &N::remoteAddressType),
    F("remoteAddress", &N::remoteAddress), F("remoteDomain", &N::remoteDomain), F("remotePort", &N::remotePort),
    F("protocol", &N::protocol));

using X = FirewallRuntimeInfo;
const auto kRuntimeInfoFields = std::make_tuple(
    F("isRunning", &X::isRunning), F("sensorEnabled", &X::sensorEnabled), F("inspectorEnabled", &X::inspectorEnabled),
    F("intrusionEnabled", &X::intrusionEnabled), F("sensorEvents", &X::sensorEvents),
    F("inspectorEvents", &X::inspectorEvents), F("intrusionEvents", &X::intrusionEvents));

using T = TelemetryOptions;
// These keys differ from the member names, e.g. "reportStats" fills `statistics`.
const auto kTelemetryFields = std::make_tuple(F("reportStats", &T::statistics), F("reportIds", &T::ids),
                                              F("reportInspects", &T::inspections));

using O = IdsOptions;
const auto kIdsOptionFields = std::make_tuple(
    F("enabled", &O::enabled), F("autoBlockIntruders", &O::autoBlockIntruders),
    F("autoBlockPeriod", &O::autoBlockPeriod), F("autoBlockPrivateIntruders", &O::autoBlockPrivateIntruders),
    F("enableEchoReplies", &O::enableEchoReplies), F("autoBlockLocalIntruders", &O::autoBlockLocalIntruders));

using Q = InspectAnswer;
const auto kAnswerFields = std::make_tuple(F("inspectId", &Q::inspectId), F("action", &Q::action));

}  // namespace

// Defines both static members of `Type` from its table; each listed type must declare FromJson and
// ToJson with exactly these signatures.
#define FIREWALL_RECORD_JSON(Type, fields)                                              \
  Type Type::FromJson(const Json::Value& object) { return Read<Type>(object, fields); } \
  Json::Value Type::ToJson(const Type& record) { return Write(record, fields); }

FIREWALL_RECORD_JSON(FirewallRule, kRuleFields)
FIREWALL_RECORD_JSON(IdsRule, kIdsRuleFields)
FIREWALL_RECORD_JSON(ConnectionRule, kConnectionRuleFields)
FIREWALL_RECORD_JSON(FirewallAlert, kAlertFields)
FIREWALL_RECORD_JSON(IdsAlert, kIdsAlertFields)
FIREWALL_RECORD_JSON(ConnectionAlert, kConnectionAlertFields)
FIREWALL_RECORD_JSON(FirewallRuntimeInfo, kRuntimeInfoFields)
FIREWALL_RECORD_JSON(TelemetryOptions, kTelemetryFields)
FIREWALL_RECORD_JSON(IdsOptions, kIdsOptionFields)
FIREWALL_RECORD_JSON(InspectAnswer, kAnswerFields)

#undef FIREWALL_RECORD_JSON

}  // namespace Velqa::Tarvex
