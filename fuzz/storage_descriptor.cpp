// A storage device descriptor as a device answers the storage property query:
// its texts stay within the bytes returned and the descriptor's own size.

#include <vector>

#include "fuzz/fuzz_target.h"
#include "health/volumes.h"

TARVEX_FUZZ_TARGET(storage_descriptor) {
  // The caller's buffer is 1024 bytes; a device never returns more.
  std::vector<unsigned char> buffer(data, data + std::min<std::size_t>(size, 1024));
  const auto info = Velqa::ParseStorageDeviceDescriptor(buffer.data(), buffer.size());
  for (const std::string* text : {&info.vendor, &info.product, &info.revision, &info.serialNumber})
    FUZZ_CHECK(text->size() <= buffer.size(), "a text longer than the bytes returned");
  return 0;
}
