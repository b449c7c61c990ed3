/*
 * Names CacheStoreResult values by index, so kNames must follow the enum's numbering; 3 gives
 * "Updated" and 7 gives "7".
 */
#include "caching/cache_storage.h"

namespace Velqa::Caching {

std::string CacheResultToString(std::uint32_t value) {
  static const char* const kNames[] = {"Added", "Found", "NotFound", "Updated", "Error"};
  if (value < std::size(kNames)) return kNames[value];
  return std::to_string(value);
}

}  // namespace Velqa::Caching
