#pragma once
// The engine clean-files cache item as the cache keeps it, and its conversion from the
// engine's flat record.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/abi/engine_abi.h"

namespace Velqa::Caching {

struct EngineFlag {
  std::uint32_t id = 0;
  std::variant<bool, std::string_view, std::uint64_t, std::int64_t> value = false;
};

// The engine writes and reads these values; the cache does not interpret them.
struct CacheEngineCleanFilesData {
  std::vector<EngineFlag> flags;
  std::uint64_t u64Value = 0;
  std::int64_t i64Value1 = 0;
  std::int64_t i64Value2 = 0;
  std::uint32_t u32Value1 = 0;
  std::uint32_t u32Value2 = 0;
  std::int64_t i64Value3 = 0;
  bool boolValue = false;
  std::uint32_t u32Value3 = 0;
};

// Text flags are copied to the end of `texts` and view those copies, so `texts` must
// outlive the result; earlier entries of `texts` never move. A null value gives an empty item.
CacheEngineCleanFilesData ToCacheEngineCleanFilesData(const CoreSdk::EngineCacheValue* value,
                                                      std::deque<std::string>& texts);

}  // namespace Velqa::Caching
