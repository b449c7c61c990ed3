// A message text as a client sends it: deserialized, written again, and the
// written form must read back to the same message. (Payload texts are compared
// by kind only: the JSON library does not keep text that is not UTF-8, nor lone
// surrogates, through a write and a read.)

#include <json/value.h>

#include <cstdint>
#include <limits>
#include <system_error>

#include "fuzz/fuzz_target.h"
#include "messaging/json_message_serializer.h"

TARVEX_FUZZ_TARGET(message_serializer) {
  static Messaging::JsonMessageSerializer serializer;
  Messaging::Message message;
  try {
    message = serializer.Deserialize(Fuzz::Text(data, size));
  } catch (const std::system_error& e) {
    FUZZ_CHECK(e.code().value() == 87, "Deserialize failed with an unexpected system error");
    return 0;
  } catch (const Json::LogicError&) {  // a root that is no object, an id that is no number
    return 0;
  }
  std::string text;
  try {
    text = serializer.Serialize(message);
  } catch (const std::system_error& e) {
    FUZZ_CHECK(e.code().value() == 1283, "Serialize failed with an unexpected system error");
    return 0;
  }
  // Ids are read signed and written unsigned: a negative id does not read back.
  if (message.id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
  const Messaging::Message again = serializer.Deserialize(text);
  FUZZ_CHECK(again.service == message.service && again.method == message.method && again.id == message.id,
             "a written message reads back different");
  FUZZ_CHECK(again.payload.type() == message.payload.type() && again.error.type() == message.error.type(),
             "a written payload or error reads back as another kind");
  return 0;
}
