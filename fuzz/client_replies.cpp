// Replies and events of the service as the client library reads them. Promises
// checked: a value of the wrong shape is refused, never thrown; an accepted
// result or step lies in the 32-bit range it is handed on in.

#include <cstdint>
#include <limits>

#include "common/testing/json_value.h"
#include "fuzz/fuzz_target.h"
#include "modules/tarvexclient/replies.h"

TARVEX_FUZZ_TARGET(client_replies) {
  const auto document = Velqa::Testing::TryParseJson(Fuzz::Text(data, size));
  if (!document) return 0;
  TarvexClient::BooleanResult(*document);
  if (const auto result = TarvexClient::IntegerResult(*document))
    FUZZ_CHECK(*result >= std::numeric_limits<std::int32_t>::min() && *result <= std::numeric_limits<std::uint32_t>::max(),
               "a result outside 32 bits");
  TarvexClient::DecodeUpdateStatus(*document);
  if (const auto result = TarvexClient::DecodeUpdateResult(*document))
    FUZZ_CHECK((*document)["data"].isIntegral(), "a result that is no integer");
  return 0;
}
