/*
 * Checks the JSON text helpers. JsonToString writes compact text with object keys sorted and UTF-8
 * bytes passed through. ParseJson either returns a value whose top-level type fits the requested
 * JsonKind or throws std::runtime_error.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

using namespace Velqa;

TEST(JsonText, CompactUtf8Text) {
  Json::Value array(Json::arrayValue);
  array.append(1);
  array.append(2);
  EXPECT_EQ(JsonToString(array), "[1,2]");
  Json::Value object;
  object["name"] = "J\xC3\xBCrgen";
  object["list"] = array;
  object["nested"]["on"] = true;
  EXPECT_EQ(JsonToString(object), "{\"list\":[1,2],\"name\":\"J\xC3\xBCrgen\",\"nested\":{\"on\":true}}");
  EXPECT_EQ(JsonToString(Json::Value()), "null");
}

TEST(JsonText, ParseChecksTheKind) {
  struct Case {
    std::string text;
    JsonKind kind;
    std::string error;  // empty: parses
  } cases[] = {
      {"{\"a\":1}", JsonKind::Object, ""},
      {"[1,2]", JsonKind::ObjectOrArray, ""},
      {"{}", JsonKind::ObjectOrArray, ""},
      {"[1,2]", JsonKind::Object, "unexpected json type"},
      {"\"text\"", JsonKind::ObjectOrArray, "unexpected json type"},
      {"42", JsonKind::Object, "unexpected json type"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      // Accepted inputs are already compact, so printing the parsed value must give back exactly
      // the input text.
      EXPECT_EQ(JsonToString(ParseJson(c.text, c.kind)), c.text);
      continue;
    }
    try {
      ParseJson(c.text, c.kind);
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error) << c.text;
    }
  }
  // Empty text, a truncated object and an object with a non-string key are all malformed.
  for (const std::string broken : {"", "{\"a\":", "{1}"}) {
    try {
      ParseJson(broken, JsonKind::ObjectOrArray);
      ADD_FAILURE() << broken;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("* Line 1"), std::string::npos) << e.what();
    }
  }
  // Nesting past the reader's stack limit is a parse error like any other.
  EXPECT_THROW(ParseJson(std::string(5000, '['), JsonKind::ObjectOrArray), std::runtime_error);
}
