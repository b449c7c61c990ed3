/*
 * Moving a message leaves the source empty: id and clientPid 0, empty service and method, null
 * payload and error. Control messages are made and recognised by a service name paired with a
 * fixed tag, so a message counts as control only when both match.
 */
#include "messaging/message.h"

#include <utility>

namespace Messaging {

// Each member is taken with std::exchange, so `other` ends as a default-constructed message rather
// than holding swapped-in old values.
Message::Message(Message&& other) noexcept
    : id(std::exchange(other.id, 0)),
      clientPid(std::exchange(other.clientPid, 0)),
      service(std::exchange(other.service, {})),
      method(std::exchange(other.method, {})),
      payload(std::exchange(other.payload, Json::Value())),
      error(std::exchange(other.error, Json::Value())) {}

Message& Message::operator=(Message&& other) noexcept {
  // A self-move is skipped, so the message keeps its own contents.
  if (this != &other) {
    id = std::exchange(other.id, 0);
    clientPid = std::exchange(other.clientPid, 0);
    service = std::exchange(other.service, {});
    method = std::exchange(other.method, {});
    payload = std::exchange(other.payload, Json::Value());
    error = std::exchange(other.error, Json::Value());
  }
  return *this;
}

namespace {

Message MakeControl(std::string_view service, std::string_view tag, Json::Value payload = Json::Value()) {
  Message message;
  message.service = service;
  message.method = tag;
  message.payload = std::move(payload);
  return message;
}

// Both fields must match exactly: a message whose service is "EOF" but whose method differs is
// handled as an ordinary message.
bool IsControl(const Message& message, std::string_view service, std::string_view tag) {
  return message.service == service && message.method == tag;
}

}  // namespace

Message MakeEofMessage() { return MakeControl(EofService, EofTag); }

Message MakeEofMessage(const std::string& reason) {
  Json::Value payload(Json::objectValue);
  payload["error"] = reason;
  return MakeControl(EofService, EofTag, std::move(payload));
}

Message MakeHelloMessage(const std::string& token) {
  Json::Value payload(Json::objectValue);
  payload["token"] = token;
  return MakeControl(HelloService, HelloTag, std::move(payload));
}

Message MakeAcceptMessage() {
  // Built once; each call returns a copy of it, with a null payload and id 0.
  static const Message accept = MakeControl(AcceptService, AcceptTag);
  return accept;
}

bool IsHelloMessage(const Message& message) { return IsControl(message, HelloService, HelloTag); }
bool IsEofMessage(const Message& message) { return IsControl(message, EofService, EofTag); }
bool IsAcceptMessage(const Message& message) { return IsControl(message, AcceptService, AcceptTag); }

}  // namespace Messaging
