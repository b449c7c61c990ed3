/*
 * Tests the alert record: its JSON round trip, the ten-line trigger text, parsing the hash back
 * out of it, and buffer exclusions. FullAlert fills every field, several with values at their type
 * limits.
 */
#include "amsi/amsi_alert.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace Velqa::Tarvex {
namespace {

// Sixty-four hex digits is the only hash length that BuildTriggerInfo and ParseMemoryBufferInfo
// accept.
const std::string kHash(64, 'a');

// The session id is the largest uint64, the pid lies above the int32 range, and remediateResult is
// negative. Together they show that the JSON keeps each field's width and sign.
AmsiAlert FullAlert() {
  AmsiAlert alert;
  alert.timestamp = "2026-12-15T04:00:00.123Z";
  alert.amsiResult = 32768;
  alert.remediateResult = -2;
  alert.detectEngine = "Tarvex/rule";
  alert.detectRule = "rule";
  alert.malwareNames = {"Eicar", "Other"};
  alert.dataHash = kHash;
  alert.dataSize = 68;
  alert.dataFile = "memorybuffer." + kHash;
  alert.dataUnconfirmedType = "ps1";
  alert.dataIsUtf16 = true;
  alert.amsiSessionId = 0xFFFFFFFFFFFFFFFFull;
  alert.amsiAppName = "PowerShell";
  alert.amsiContentName = "C:\\x.ps1";
  alert.processPid = 4000000000u;
  alert.processPath = "C:\\Windows\\powershell.exe";
  alert.processHash = "beef";
  alert.processCommandLine = "powershell -c \"x\"";
  alert.processCI = true;
  alert.parentPid = 7;
  alert.parentPath = "C:\\Windows\\explorer.exe";
  alert.parentHash = "cafe";
  alert.parentCommandLine = "explorer";
  alert.parentCI = true;
  alert.triggerInfo = "hash=" + kHash;
  alert.sha256 = "abc";
  alert.quarantineGroupId = "group";
  return alert;
}

TEST(AmsiAlertRecord, JsonRoundTripsEveryFieldAndLeavesOutAnEmptyNameList) {
  const AmsiAlert alert = FullAlert();
  const Json::Value json = AmsiAlertToJson(alert);
  // A full alert writes 28 members. The round trip must restore every one of them exactly.
  EXPECT_EQ(json.size(), 28u);
  EXPECT_TRUE(json["amsiSessionId"].isUInt64());
  EXPECT_TRUE(json["remediateResult"].isInt());
  EXPECT_EQ(AmsiAlertFromJson(json), alert);

  // An empty name list is left out of the JSON, yet it reads back as equal. An empty object and a
  // null value both read back as a default alert.
  AmsiAlert bare;
  bare.triggerInfo = "t";
  const Json::Value written = AmsiAlertToJson(bare);
  EXPECT_FALSE(written.isMember("malwareNames"));
  EXPECT_EQ(AmsiAlertFromJson(written), bare);
  EXPECT_EQ(AmsiAlertFromJson(Json::Value(Json::objectValue)), AmsiAlert());
  EXPECT_EQ(AmsiAlertFromJson(Json::Value()), AmsiAlert());

  // A non-numeric value for a numeric field throws Json::Exception, and so does an array in place
  // of an object.
  Json::Value wrong(Json::objectValue);
  wrong["processPid"] = "many";
  EXPECT_THROW(AmsiAlertFromJson(wrong), Json::Exception);
  EXPECT_THROW(AmsiAlertFromJson(Json::Value(Json::arrayValue)), Json::Exception);
  Json::Value numbers(Json::objectValue);
  numbers["dataFile"] = 5;
  EXPECT_EQ(AmsiAlertFromJson(numbers).dataFile, "5") << "strings are read by the library's conversion";
}

TEST(AmsiAlertRecord, TriggerInfoIsTenLinesAndItsHashReadsBack) {
  AmsiAlert alert = FullAlert();
  // The lines come in a fixed order, joined by newlines with no trailing one, and the detection
  // names are joined by commas.
  EXPECT_EQ(BuildTriggerInfo(alert),
            "hash=" + kHash + "\ndetection=Eicar,Other\ntype=ps1\nsize=68\nappName=PowerShell\ncontentName=C:\\x.ps1"
                              "\nprocessPath=C:\\Windows\\powershell.exe\nprocessCommand=powershell -c \"x\""
                              "\nparentPath=C:\\Windows\\explorer.exe\nparentCommand=explorer");
  // The type line shows the unconfirmed type when it is set. Otherwise it shows utf8 if that flag
  // is set, which wins over utf16, then utf16, and otherwise nothing.
  const struct {
    std::string type;
    bool utf8, utf16;
    const char* expected;
  } types[] = {{"", true, true, "type=utf8\n"}, {"", false, true, "type=utf16\n"}, {"", false, false, "type=\n"},
               {"js", true, false, "type=js\n"}};
  for (const auto& c : types) {
    alert.dataUnconfirmedType = c.type;
    alert.dataIsUtf8 = c.utf8;
    alert.dataIsUtf16 = c.utf16;
    // An empty name list still writes "detection=", and a size of zero is written as 0.
    alert.malwareNames.clear();
    alert.dataSize = 0;
    const std::string text = BuildTriggerInfo(alert);
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_NE(text.find("\ndetection=\n"), std::string::npos);
    EXPECT_NE(text.find("\nsize=0\n"), std::string::npos);
    EXPECT_EQ(ParseMemoryBufferInfo(text), kHash);
  }
  // A hash of 63 digits, one with a non-hex 'g', or an empty one makes BuildTriggerInfo throw.
  for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "g", std::string()}) {
    alert.dataHash = bad;
    EXPECT_THROW(BuildTriggerInfo(alert), std::runtime_error);
  }
}

// Upper-case digits are accepted, but the "hash=" prefix is case-sensitive. Every rejection throws
// the same message.
TEST(AmsiAlertRecord, MemoryBufferInfoNeedsTheHashPrefixAndSixtyFourDigits) {
  const std::string upper(64, 'F');
  const struct {
    std::string text;
    const char* hash;  // null: invalid
  } cases[] = {
      {"hash=" + kHash, kHash.c_str()},
      {"hash=" + kHash + "\nanything", kHash.c_str()},
      {"hash=" + upper, upper.c_str()},
      {"hash=" + kHash.substr(1), nullptr},
      {"Hash=" + kHash, nullptr},
      {"hash=" + kHash.substr(0, 30) + "x" + kHash.substr(31), nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    if (c.hash) {
      EXPECT_EQ(ParseMemoryBufferInfo(c.text), c.hash);
    } else {
      try {
        ParseMemoryBufferInfo(c.text);
        ADD_FAILURE() << c.text;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid memory buffer info");
      }
    }
  }
}

TEST(AmsiAlertRecord, ExclusionsAreFourStringsIdentifiedByTheirTriggerText) {
  const AmsiAlert alert = FullAlert();
  const AmsiBufferExclusion made = AmsiBufferExclusionFromAlert(alert);
  EXPECT_EQ(made.triggerInfo, alert.triggerInfo);
  EXPECT_EQ(made.processPath, alert.processPath);
  // The exclusion's timestamp has 20 characters ending in Z, so unlike the alert's timestamp it
  // carries no fractional seconds.
  EXPECT_EQ(made.timeStamp.size(), 20u) << made.timeStamp;
  EXPECT_EQ(made.timeStamp.back(), 'Z');
  EXPECT_EQ(AmsiBufferExclusionFromJson(AmsiBufferExclusionToJson(made)), made);
  EXPECT_EQ(AmsiBufferExclusionFromJson(Json::Value(Json::objectValue)), AmsiBufferExclusion());

  std::vector<Json::Value> list;
  for (const char* text : {"a", "b", "a", "A"}) {
    Json::Value item;
    item["triggerInfo"] = text;
    list.push_back(item);
  }
  // Every entry whose text matches exactly is removed, so both "a" entries go while "b" and "A"
  // stay.
  RemoveByTriggerInfo(list, "a");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["triggerInfo"], "b");
  EXPECT_EQ(list[1]["triggerInfo"], "A") << "letter case makes another exclusion";
}

}  // namespace
}  // namespace Velqa::Tarvex
