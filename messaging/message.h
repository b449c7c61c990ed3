#pragma once
// One message on the pipe: request, reply, event or a control message of
// connection set-up and tear-down.

#include <json/value.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace Messaging {

// Largest message text a frame may carry, in bytes.
inline constexpr std::uint32_t MaxMessageSize = 0x2000000;

struct Message {
  std::uint64_t id = 0;         // 0 for events and control messages
  std::uint32_t clientPid = 0;  // stamped by the reading channel, never sent
  std::string service;
  std::string method;
  Json::Value payload;
  Json::Value error;  // null, or {"message": text, "code": number}

  Message() = default;
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;
  // A moved-from message is left empty (Json::Value's own move swaps instead).
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;
};

// Control words and their tags; a control message matches both exactly.
inline constexpr std::string_view HelloService = "Hello";
inline constexpr std::string_view HelloTag = "F6D9D6FD85274E51B55ED45D6DB88E2E";
inline constexpr std::string_view EofService = "EOF";
inline constexpr std::string_view EofTag = "F6D9D6FD85274E51B55ED45D6DB88E2D";
inline constexpr std::string_view AcceptService = "Accept";
inline constexpr std::string_view AcceptTag = "5B35D69A8EFA4951AA2A8BBC97011B2B";

Message MakeEofMessage();
// EOF whose payload {"error": reason} tells why a read ended.
Message MakeEofMessage(const std::string& reason);
Message MakeHelloMessage(const std::string& token);
Message MakeAcceptMessage();

bool IsHelloMessage(const Message& message);
bool IsEofMessage(const Message& message);
bool IsAcceptMessage(const Message& message);

}  // namespace Messaging
