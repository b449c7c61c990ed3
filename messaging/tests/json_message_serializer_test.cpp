/*
 * Tests of JsonMessageSerializer in both directions. Serialize writes one compact object with its
 * members in a fixed order, escapes strings so that names cannot add members, and refuses with
 * code 1283 any message whose estimated size passes MaxMessageSize. Deserialize reads the id
 * leniently and refuses texts that are no message with code 87 and "Invalid message format". Some
 * wrongly typed values reach it as Json::LogicError instead.
 */
#include "messaging/json_message_serializer.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <system_error>

namespace Messaging {
namespace {

// Gives the code of the std::system_error the call throws, or 0 when it returns; any other
// exception passes on to the test.
int ErrorCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

TEST(JsonMessageSerializerTest, WritesTheFiveMembersCompactInOrder) {
  JsonMessageSerializer serializer;
  Message request;
  request.id = 1000;
  request.service = "fileexclusion";
  request.method = "AddExcludedPath";
  request.payload["path"] = "C:\\Temp\\ä";
  EXPECT_EQ(serializer.Serialize(request),
            R"({"service":"fileexclusion","method":"AddExcludedPath","error":null,)"
            R"("payload":{"path":"C:\\Temp\\\u00e4"},"id":1000})");

  Message reply;
  // 0x1234567890 is 78187493520 in decimal, the id the expected text holds.
  reply.id = 0x1234567890ULL;
  reply.service = "scanner";
  reply.method = "Scan";
  reply.error["message"] = "Access is denied.";
  reply.error["code"] = 5;
  EXPECT_EQ(serializer.Serialize(reply),
            R"({"service":"scanner","method":"Scan","error":{"code":5,"message":"Access is denied."},)"
            R"("payload":null,"id":78187493520})");
}

TEST(JsonMessageSerializerTest, NamesWithQuotesOrBackslashesCannotInjectMembers) {
  JsonMessageSerializer serializer;
  Message m;
  m.id = 3;
  // The service holds a quote and a fake id member; reading back id 3 shows the quote was escaped
  // rather than ending the string.
  m.service = R"(x","id":99,"y":")";
  m.method = "a\\b\n";
  const std::string text = serializer.Serialize(m);
  const Message back = serializer.Deserialize(text);
  EXPECT_EQ(back.service, m.service);
  EXPECT_EQ(back.method, m.method);
  EXPECT_EQ(back.id, 3u);
}

TEST(JsonMessageSerializerTest, RoundTripsEveryField) {
  JsonMessageSerializer serializer;
  Message m;
  m.id = 0xFFFFFFFFFFFFull;
  // Not written to the text, so it reads back as 0.
  m.clientPid = 77;
  m.service = "echo-2";
  m.method = "EchoAsync";
  m.payload["list"].append(1.5);
  m.payload["list"].append("two");
  m.payload["nested"]["flag"] = false;
  const Message back = serializer.Deserialize(serializer.Serialize(m));
  EXPECT_EQ(back.id, m.id);
  EXPECT_EQ(back.clientPid, 0u);  // never part of the text
  EXPECT_EQ(back.service, m.service);
  EXPECT_EQ(back.method, m.method);
  EXPECT_EQ(back.payload, m.payload);
  EXPECT_TRUE(back.error.isNull());
}

TEST(JsonMessageSerializerTest, SizeLimitCountsTheWholeEstimate) {
  JsonMessageSerializer serializer;
  // Estimate = 63 + service + method + payload text + error text ("null") + 24.
  Message m;
  m.service = "s";
  m.method = "m";
  const size_t fixed = 63 + 1 + 1 + 4 + 24 + 2;  // the payload string's quotes
  m.payload = std::string(MaxMessageSize - fixed, 'x');
  EXPECT_NO_THROW((void)serializer.Serialize(m));
  // fixed is 63 + 1 + 1 + 4 + 24 + 2 = 95; a payload of MaxMessageSize - 95 characters makes the
  // estimate exactly the limit and passes, and one more fails.
  m.payload = std::string(MaxMessageSize - fixed + 1, 'x');
  EXPECT_EQ(ErrorCode([&] { (void)serializer.Serialize(m); }), 1283);
  try {
    (void)serializer.Serialize(m);
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Message size too big.", 0), 0u) << e.what();
  }
}

TEST(JsonMessageSerializerTest, ReadsWhatTheTextHolds) {
  struct Case {
    const char* text;
    std::string service, method;
    std::uint64_t id;
    bool hasError;
  };
  const Case cases[] = {
      {R"({"error":{"message":"m","code":5}})", "", "", 0, true},
      {R"({"service":"a","id":12.9})", "a", "", 12, false},
      {R"({"service":"a","id":true})", "a", "", 1, false},
      {R"({"service":"a","id":null,"method":5})", "a", "", 0, false},
      {R"({"service":"a","id":-1})", "a", "", 0xFFFFFFFFFFFFFFFFull, false},
      {R"({"service":"a","method":"b","id":4} trailing junk)", "a", "b", 4, false},
      {"// note\n{\"service\":\"a\"}", "a", "", 0, false},
      {R"({"service":"\u00e4\"x"})", "\xC3\xA4\"x", "", 0, false},
  };
  JsonMessageSerializer serializer;
  for (const auto& c : cases) {
    const Message m = serializer.Deserialize(c.text);
    EXPECT_EQ(m.service, c.service) << c.text;
    EXPECT_EQ(m.method, c.method) << c.text;
    EXPECT_EQ(m.id, c.id) << c.text;
    EXPECT_EQ(!m.error.isNull(), c.hasError) << c.text;
  }
}

TEST(JsonMessageSerializerTest, RefusesTextsThatAreNoMessage) {
  // An empty service is refused when the error is null, unlike the first case of the previous
  // test, where an error object without a service was accepted.
  const char* invalidFormat[] = {
      "{}", "", "not json", "{\"service\":", "{\"service\":5}", "null", "\x01\x02\x03\xff",
      R"({"service":"","error":null})",
  };
  JsonMessageSerializer serializer;
  for (const char* text : invalidFormat) {
    try {
      (void)serializer.Deserialize(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), 87) << text;
      EXPECT_EQ(std::string(e.what()).rfind("Invalid message format", 0), 0u) << e.what();
    }
  }
  // Nesting far deeper than the reader allows is refused, not a stack overflow.
  EXPECT_EQ(ErrorCode([&] { (void)serializer.Deserialize(std::string(100000, '[')); }), 87);

  // These fail not with code 87 but inside the JSON library, so callers must expect
  // Json::LogicError too: values that are no object, and an id given as a string, an array, or the
  // largest unsigned 64-bit number.
  const char* libraryErrors[] = {
      "[1,2]", "42", "\"text\"", R"({"service":"a","id":"12"})", R"({"service":"a","id":18446744073709551615})",
      R"({"service":"a","id":[1]})",
  };
  for (const char* text : libraryErrors)
    EXPECT_THROW((void)serializer.Deserialize(text), Json::LogicError) << text;
}

}  // namespace
}  // namespace Messaging
