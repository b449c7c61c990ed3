#pragma once
// The compact JSON form of a message:
// {"service":"...","method":"...","error":...,"payload":...,"id":N}

#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <mutex>

#include "messaging/message_serializer.h"

namespace Messaging {

// Safe to use from several threads: a channel serialises replies and events
// from whichever threads write them.
class JsonMessageSerializer : public IMessageSerializer {
 public:
  JsonMessageSerializer();

  // Fails with system error 1283 "Message size too big." when the text could
  // exceed MaxMessageSize.
  std::string Serialize(const Message& message) override;
  // Fails with system error 87 "Invalid message format" for a text that is not
  // JSON, or an object with neither a "service" string nor an "error"; a root
  // that is not an object or an unconvertible "id" fails with Json::LogicError.
  Message Deserialize(std::string_view text) override;

 private:
  Json::CharReaderBuilder m_readerBuilder;
  std::mutex m_readerMutex;
  std::unique_ptr<Json::CharReader> m_reader;
};

}  // namespace Messaging
