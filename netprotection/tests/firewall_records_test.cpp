// The firewall's records in their JSON forms: what a client or the module may
// send, what is refused, and what the writers always write.

#include "netprotection/firewall_records.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>
#include <string>

namespace {

using namespace Velqa::Tarvex;

// Checks how each firewall record converts between its struct and a JsonCpp value. Reading an
// object fills absent members with zeros or empty strings, takes values JsonCpp can convert and
// drops unknown members, and throws Json::LogicError when a value cannot be converted. Writing
// emits every member. Parse runs a JSON text through JsonCpp's stream reader to get the value that
// each FromJson takes. The round-trip test then expects every record written by ToJson to read
// back equal.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::istringstream(text) >> value;
  return value;
}

TEST(FirewallRecordsTest, AnEmptyObjectReadsAsZerosAndWritesBackEveryKey) {
  const FirewallRule rule = FirewallRule::FromJson(Parse("{}"));
  EXPECT_EQ(rule, FirewallRule{});
  const Json::Value written = FirewallRule::ToJson(rule);
  // The expected names are in alphabetical order because JsonCpp keeps object members in a sorted
  // map, so this compares the full set of fourteen keys.
  EXPECT_EQ(written.getMemberNames(),
            (std::vector<std::string>{"accountSid", "action", "applicationCategory", "description", "fileSize",
                                      "hash", "lastWriteTime", "path", "reinspect", "ruleId", "source",
                                      "trustLevel", "type", "version"}));
  EXPECT_TRUE(written["reinspect"].isBool());
  EXPECT_TRUE(written["fileSize"].isInt());
  EXPECT_EQ(written["path"].asString(), "");
  // An IdsRule read from a null value still writes all five of its members.
  EXPECT_EQ(IdsRule::ToJson(IdsRule::FromJson(Json::Value())).size(), 5u);
  EXPECT_EQ(IdsOptions::FromJson(Parse("{}")), IdsOptions{});
}

TEST(FirewallRecordsTest, AValueThatCannotBeConvertedFailsTheRead) {
  // Each text fails a different conversion: 2147483648 is one past the int maximum, -2147483649 is
  // one below the minimum, an object or an array cannot become a string, "yes" cannot become a
  // bool, and an array or a bare number at the top is not an object.
  for (const char* text : {R"({"fileSize": 2147483648})", R"({"version": -2147483649})", R"({"ruleId": {}})",
                           R"({"reinspect": "yes"})", R"({"path": [1]})", "[1,2]", "7"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(FirewallRule::FromJson(Parse(text)), Json::LogicError);
  }
  // A negative pid is refused, and a quoted "4" is not taken as the numeric action.
  EXPECT_THROW(ConnectionRule::FromJson(Parse(R"({"pid": -1})")), Json::LogicError);
  EXPECT_THROW(InspectAnswer::FromJson(Parse(R"({"action": "4"})")), Json::LogicError);
}

TEST(FirewallRecordsTest, ConvertibleValuesAreTakenAndOtherMembersDropped) {
  // The number 12 becomes the string "12", 1 becomes true and 3.0 becomes 3, all conversions
  // JsonCpp allows; "hits" is not a member of the record, so it is not in the written value.
  const FirewallRule rule = FirewallRule::FromJson(
      Parse(R"({"ruleId": 12, "fileSize": 2147483647, "reinspect": 1, "trustLevel": 3.0, "hits": 9})"));
  EXPECT_EQ(rule.ruleId, "12");
  EXPECT_EQ(rule.fileSize, 2147483647);
  EXPECT_TRUE(rule.reinspect);
  EXPECT_EQ(rule.trustLevel, 3);
  EXPECT_FALSE(FirewallRule::ToJson(rule).isMember("hits"));
}

TEST(FirewallRecordsTest, EveryRecordReadsBackWhatItWrote) {
  // Every member gets a distinct non-default value, so a member dropped or swapped in either
  // direction would break the equality.
  FirewallRule rule{"r1", 2, 3, 4, "d", "C:\\a.exe", "ab", 5, "t", true, 6, 7, "S-1", 8};
  EXPECT_EQ(FirewallRule::FromJson(FirewallRule::ToJson(rule)), rule);
  IdsRule ids{"i", -1, "10.0.0.1", "e", "l"};
  EXPECT_EQ(IdsRule::FromJson(IdsRule::ToJson(ids)), ids);
  // The largest unsigned 64-bit value checks that this member comes back without being narrowed.
  ConnectionRule connection{18446744073709551615ull, 1, 2, "l", 3, 4, "r", 5, 6, 7};
  EXPECT_EQ(ConnectionRule::FromJson(ConnectionRule::ToJson(connection)), connection);
  FirewallAlert alert{1, 2, "r", "n", "p", "c", "v", "pv", "cr", "cm", "pa", "lw", 3, "cl", "4", "pp", "sh", "5", "ds"};
  EXPECT_EQ(FirewallAlert::FromJson(FirewallAlert::ToJson(alert)), alert);
  IdsAlert idsAlert{"t", 1, "la", "lm", "ra", "rd", "ri", "de"};
  EXPECT_EQ(IdsAlert::FromJson(IdsAlert::ToJson(idsAlert)), idsAlert);
  ConnectionAlert connectionAlert{"t", "id", 9, "p", 1, "s", true, 2, 3, "la", 4, 5, "ra", "rd", 6, 7};
  EXPECT_EQ(ConnectionAlert::FromJson(ConnectionAlert::ToJson(connectionAlert)), connectionAlert);
  FirewallRuntimeInfo info{true, false, true, false, 1, 2, 18446744073709551615ull};
  EXPECT_EQ(FirewallRuntimeInfo::FromJson(FirewallRuntimeInfo::ToJson(info)), info);
  TelemetryOptions telemetry{true, false, true};
  // TelemetryOptions and InspectAnswer are checked only on writing, against the exact JSON
  // expected.
  EXPECT_EQ(TelemetryOptions::ToJson(telemetry), Parse(R"({"reportStats":true,"reportIds":false,"reportInspects":true})"));
  IdsOptions options{true, true, 300, false, true, false};
  EXPECT_EQ(IdsOptions::FromJson(IdsOptions::ToJson(options)), options);
  InspectAnswer answer{7, 4};
  EXPECT_EQ(InspectAnswer::ToJson(answer), Parse(R"({"inspectId":7,"action":4})"));
}

}  // namespace
