#include "messaging/json_message_serializer.h"

#include <memory>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/core/last_error.h"

namespace Messaging {
namespace {

// Fixed part of the text (with its placeholders) and room for the id's digits.
constexpr size_t PatternLength = 63;
constexpr size_t IdReserve = 24;
constexpr int MessageSizeTooBig = 1283;

// Routing names are plain ASCII and come out unchanged; a quote, backslash or
// control character is escaped so a client-chosen name cannot add members.
size_t EscapedLength(std::string_view text) {
  size_t length = 0;
  for (unsigned char c : text) length += (c == '"' || c == '\\') ? 2 : (c < 0x20 ? 6 : 1);
  return length;
}

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char Hex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += Hex[c >> 4];
      out += Hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// The compact JSON of a value. Each thread keeps its writer and stream: making
// them costs more than writing a small message.
std::string WriteCompact(const Json::Value& value) {
  if (value.isNull()) return "null";
  struct Writer {
    Writer() {
      Json::StreamWriterBuilder builder;
      builder["commentStyle"] = "None";
      builder["indentation"] = "";
      writer.reset(builder.newStreamWriter());
    }
    std::unique_ptr<Json::StreamWriter> writer;
    std::ostringstream stream;
  };
  thread_local Writer t;
  t.stream.str(std::string());
  t.stream.clear();
  t.writer->write(value, &t.stream);
  return std::move(t.stream).str();
}

std::system_error InvalidFormat() {
  return std::system_error(static_cast<int>(ERROR_INVALID_PARAMETER), Platform::Win32Category(), "Invalid message format");
}

}  // namespace

JsonMessageSerializer::JsonMessageSerializer() {
  m_reader.reset(m_readerBuilder.newCharReader());
}

std::string JsonMessageSerializer::Serialize(const Message& message) {
  const std::string payload = WriteCompact(message.payload);
  const std::string error = WriteCompact(message.error);

  const size_t estimate = PatternLength + EscapedLength(message.service) + EscapedLength(message.method) +
                          payload.size() + error.size() + IdReserve;
  if (estimate > MaxMessageSize)
    throw std::system_error(MessageSizeTooBig, Platform::Win32Category(), "Message size too big.");

  std::string text;
  text.reserve(estimate);
  text += "{\"service\":\"";
  AppendEscaped(text, message.service);
  text += "\",\"method\":\"";
  AppendEscaped(text, message.method);
  text += "\",\"error\":";
  text += error;
  text += ",\"payload\":";
  text += payload;
  text += ",\"id\":";
  text += std::to_string(message.id);
  text += '}';
  return text;
}

Message JsonMessageSerializer::Deserialize(std::string_view text) {
  Json::Value root;
  bool parsed = false;
  try {
    // Text after the first complete value is ignored by the default settings.
    std::lock_guard lock(m_readerMutex);
    parsed = m_reader->parse(text.data(), text.data() + text.size(), &root, nullptr);
  } catch (const Json::Exception&) {  // nesting deeper than the reader allows
  }
  if (!parsed) throw InvalidFormat();

  const Json::Value& object = root;  // const look-ups throw Json::LogicError on a non-object
  Message message;
  if (const Json::Value& service = object["service"]; service.isString()) message.service = service.asString();
  if (object["error"].isNull() && message.service.empty()) throw InvalidFormat();
  if (const Json::Value& method = object["method"]; method.isString()) message.method = method.asString();
  message.id = static_cast<std::uint64_t>(object["id"].asInt64());
  root.removeMember("payload", &message.payload);
  root.removeMember("error", &message.error);
  return message;
}

}  // namespace Messaging
