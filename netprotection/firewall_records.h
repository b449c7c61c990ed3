#pragma once
// The plain records shared by the firewall engine and its two services, with
// their JSON forms. Reading: a missing key gives 0, false or the empty text, a
// value the JSON library cannot convert throws (Json::LogicError) and fails the
// request, other members are ignored. Writing: every key, whatever its value.

#include <cstdint>
#include <string>

#include <json/value.h>

namespace Velqa::Tarvex {

struct FirewallRule {
  std::string ruleId;
  std::int32_t version = 0;
  std::int32_t action = 0;
  std::int32_t type = 0;
  std::string description;
  std::string path;
  std::string hash;
  std::int32_t fileSize = 0;
  std::string lastWriteTime;
  bool reinspect = false;
  std::int32_t applicationCategory = 0;
  std::int32_t source = 0;
  std::string accountSid;
  std::int32_t trustLevel = 0;

  static FirewallRule FromJson(const Json::Value& object);
  static Json::Value ToJson(const FirewallRule& rule);
  bool operator==(const FirewallRule&) const = default;
};

struct IdsRule {
  std::string ruleId;
  std::int32_t ruleAction = 0;
  std::string remoteAddr;
  std::string expirationTime;
  std::string lastChangeTime;

  static IdsRule FromJson(const Json::Value& object);
  static Json::Value ToJson(const IdsRule& rule);
  bool operator==(const IdsRule&) const = default;
};

// One allow or block rule of connection inspection.
struct ConnectionRule {
  std::uint64_t pid = 0;
  std::int32_t direction = 0;
  std::int32_t family = 0;
  std::string localAddress;
  std::int32_t localAddressType = 0;
  std::int32_t localPort = 0;
  std::string remoteAddress;
  std::int32_t remoteAddressType = 0;
  std::int32_t remotePort = 0;
  std::int32_t protocol = 0;

  static ConnectionRule FromJson(const Json::Value& object);
  static Json::Value ToJson(const ConnectionRule& rule);
  bool operator==(const ConnectionRule&) const = default;
};

// An application the module asks about, or an application event it reports.
// The parent process id and the size are texts.
struct FirewallAlert {
  std::int32_t inspectId = 0;
  std::int32_t inspectType = 0;
  std::string ruleId;
  std::string name;
  std::string productName;
  std::string company;
  std::string version;
  std::string productVersion;
  std::string copyright;
  std::string comments;
  std::string path;
  std::string lastWriteTime;
  std::int32_t pid = 0;
  std::string commandLine;
  std::string parentPid;
  std::string parentPath;
  std::string sha256;
  std::string size;
  std::string digitalSignatures;

  static FirewallAlert FromJson(const Json::Value& object);
  static Json::Value ToJson(const FirewallAlert& alert);
  bool operator==(const FirewallAlert&) const = default;
};

struct IdsAlert {
  std::string time;
  std::int32_t type = 0;
  std::string localAddr;
  std::string localMac;
  std::string remoteAddr;
  std::string remoteDomain;
  std::string ruleId;
  std::string details;

  static IdsAlert FromJson(const Json::Value& object);
  static Json::Value ToJson(const IdsAlert& alert);
  bool operator==(const IdsAlert&) const = default;
};

// A connection to inspect; unlike an application's, its inspect id is a text.
struct ConnectionAlert {
  std::string time;
  std::string inspectId;
  std::uint64_t pid = 0;
  std::string path;
  std::int32_t sessionId = 0;
  std::string sid;
  bool inbound = false;
  std::int32_t family = 0;
  std::int32_t localAddressType = 0;
  std::string localAddress;
  std::int32_t localPort = 0;
  std::int32_t remoteAddressType = 0;
  std::string remoteAddress;
  std::string remoteDomain;
  std::int32_t remotePort = 0;
  std::int32_t protocol = 0;

  static ConnectionAlert FromJson(const Json::Value& object);
  static Json::Value ToJson(const ConnectionAlert& alert);
  bool operator==(const ConnectionAlert&) const = default;
};

struct FirewallRuntimeInfo {
  bool isRunning = false;
  bool sensorEnabled = false;
  bool inspectorEnabled = false;
  bool intrusionEnabled = false;
  std::uint64_t sensorEvents = 0;
  std::uint64_t inspectorEvents = 0;
  std::uint64_t intrusionEvents = 0;

  static FirewallRuntimeInfo FromJson(const Json::Value& object);
  static Json::Value ToJson(const FirewallRuntimeInfo& info);
  bool operator==(const FirewallRuntimeInfo&) const = default;
};

// On the pipe {"reportStats", "reportIds", "reportInspects"}.
struct TelemetryOptions {
  bool statistics = false;
  bool ids = false;
  bool inspections = false;

  static TelemetryOptions FromJson(const Json::Value& object);
  static Json::Value ToJson(const TelemetryOptions& options);
  bool operator==(const TelemetryOptions&) const = default;
};

struct IdsOptions {
  bool enabled = false;
  bool autoBlockIntruders = false;
  std::int32_t autoBlockPeriod = 0;
  bool autoBlockPrivateIntruders = false;
  bool enableEchoReplies = false;
  bool autoBlockLocalIntruders = false;

  static IdsOptions FromJson(const Json::Value& object);
  static Json::Value ToJson(const IdsOptions& options);
  bool operator==(const IdsOptions&) const = default;
};

// Actions: 1 Permit, 2 Block, 3 PermitOnce, 4 BlockOnce.
struct InspectAnswer {
  std::int32_t inspectId = 0;
  std::int32_t action = 0;

  static InspectAnswer FromJson(const Json::Value& object);
  static Json::Value ToJson(const InspectAnswer& answer);
  bool operator==(const InspectAnswer&) const = default;
};

}  // namespace Velqa::Tarvex
