#pragma once
// Turns a message into its text on the pipe and back.

#include <string>
#include <string_view>

#include "messaging/message.h"

namespace Messaging {

class IMessageSerializer {
 public:
  virtual std::string Serialize(const Message& message) = 0;
  // The result's clientPid is 0; the reading channel stamps it.
  virtual Message Deserialize(std::string_view text) = 0;
  virtual ~IMessageSerializer() = default;
};

}  // namespace Messaging
