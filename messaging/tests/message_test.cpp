/*
 * Tests of Message and its control messages. A move leaves the source with empty strings, null
 * Json values and id 0. MakeEofMessage, MakeHelloMessage and MakeAcceptMessage each give a fixed
 * service word and method tag with id 0 and a null error. IsHelloMessage, IsEofMessage and
 * IsAcceptMessage match only the exact, case-sensitive word and tag.
 */
#include "messaging/message.h"

#include <gtest/gtest.h>

namespace Messaging {
namespace {

TEST(MessageTest, MoveLeavesTheSourceEmpty) {
  Message source;
  source.id = 7;
  source.clientPid = 42;
  source.service = "scanner";
  source.method = "Scan";
  source.payload["path"] = "C:\\x";
  source.error["code"] = 5;

  // The moved-from strings end up empty and its Json values null, not left holding copies.
  Message moved(std::move(source));
  EXPECT_EQ(moved.id, 7u);
  EXPECT_EQ(moved.payload["path"].asString(), "C:\\x");
  EXPECT_TRUE(source.service.empty());
  EXPECT_TRUE(source.payload.isNull());
  EXPECT_TRUE(source.error.isNull());

  Message target;
  target.payload["old"] = true;  // must not travel back into the source
  target = std::move(moved);
  EXPECT_EQ(target.service, "scanner");
  EXPECT_EQ(target.error["code"].asInt(), 5);
  // The source also ends with id 0, so the assignment empties it rather than swapping the two.
  EXPECT_TRUE(moved.payload.isNull());
  EXPECT_TRUE(moved.error.isNull());
  EXPECT_TRUE(moved.method.empty());
  EXPECT_EQ(moved.id, 0u);
}

TEST(MessageTest, ControlMessagesCarryTheirWordAndTag) {
  const Message eof = MakeEofMessage();
  EXPECT_EQ(eof.service, "EOF");
  EXPECT_EQ(eof.method, "F6D9D6FD85274E51B55ED45D6DB88E2D");
  EXPECT_TRUE(eof.payload.isNull());
  // A reason given to MakeEofMessage goes to payload["error"]; without one the payload stays null.
  EXPECT_EQ(MakeEofMessage("gone").payload["error"].asString(), "gone");

  const Message hello = MakeHelloMessage("ABC");
  EXPECT_EQ(hello.method, "F6D9D6FD85274E51B55ED45D6DB88E2E");
  // The token is the only member of the hello payload.
  EXPECT_EQ(hello.payload.getMemberNames(), std::vector<std::string>{"token"});
  EXPECT_EQ(hello.payload["token"].asString(), "ABC");

  const Message accept = MakeAcceptMessage();
  EXPECT_EQ(accept.service, "Accept");
  EXPECT_EQ(accept.method, "5B35D69A8EFA4951AA2A8BBC97011B2B");
  for (const Message& m : {eof, hello, accept}) {
    EXPECT_EQ(m.id, 0u);
    EXPECT_TRUE(m.error.isNull());
  }
}

TEST(MessageTest, RecognisesControlMessagesOnlyByExactWordAndTag) {
  struct Case {
    std::string service, method;
    bool hello, eof, accept;
  };
  // A change of case, a trailing space, or an embedded NUL in the word makes all three checks
  // false, and so does the EOF word paired with the hello tag.
  const Case cases[] = {
      {"Hello", "F6D9D6FD85274E51B55ED45D6DB88E2E", true, false, false},
      {"hello", "F6D9D6FD85274E51B55ED45D6DB88E2E", false, false, false},
      {"Hello", "f6d9d6fd85274e51b55ed45d6db88e2e", false, false, false},
      {"Hello", "F6D9D6FD85274E51B55ED45D6DB88E2E ", false, false, false},
      {"EOF", "F6D9D6FD85274E51B55ED45D6DB88E2D", false, true, false},
      {"EOF", "Read", false, false, false},
      {"EOF", "F6D9D6FD85274E51B55ED45D6DB88E2E", false, false, false},
      {"Accept", "5B35D69A8EFA4951AA2A8BBC97011B2B", false, false, true},
      {std::string("Accept\0", 7), "5B35D69A8EFA4951AA2A8BBC97011B2B", false, false, false},
  };
  for (const auto& c : cases) {
    Message m;
    m.service = c.service;
    m.method = c.method;
    EXPECT_EQ(IsHelloMessage(m), c.hello) << c.service << " " << c.method;
    EXPECT_EQ(IsEofMessage(m), c.eof) << c.service << " " << c.method;
    EXPECT_EQ(IsAcceptMessage(m), c.accept) << c.service << " " << c.method;
  }
}

}  // namespace
}  // namespace Messaging
