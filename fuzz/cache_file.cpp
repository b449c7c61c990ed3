// Verdict cache files. The first input byte picks the cache (low two bits: 0 URL,
// 1 file hash, 2 engine clean files) and whether the rest is the plain text, which
// the target encrypts so the reader gets past the cipher (bit 7 clear), or the
// file's bytes as they stand (bit 7 set). Random id "fuzz".
// Whatever loads must fit the cache and survive a save and a load unchanged in size.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "caching/cache_cipher.h"
#include "caching/cache_engine_clean_files.h"
#include "caching/cache_file_hash.h"
#include "caching/cache_file_url.h"
#include "fuzz/fuzz_target.h"
#include "platform/testing/temp_root.h"

using namespace Velqa::Caching;

namespace {

struct Machine {
  Platform::Testing::TempSystemRoot root;
  std::filesystem::path folder = root.DriveC() / "cache";
  Machine() { std::filesystem::create_directories(folder); }
};

template <typename Cache>
void Check(const std::filesystem::path& folder) {
  std::size_t loaded = 0;
  {
    Cache cache(L"C:\\cache", "fuzz", nullptr, true);
    cache.WaitForLoad();
    loaded = cache.Size();
    FUZZ_CHECK(loaded <= Cache::kCapacity, "a load stays within the capacity");
    FUZZ_CHECK(!cache.IsChanged(), "a load leaves the cache unchanged");
    FUZZ_CHECK(cache.SaveToFile() == CacheResult::Success, "what loaded can be saved");
  }
  Cache again(L"C:\\cache", "fuzz", nullptr, true);
  again.WaitForLoad();
  FUZZ_CHECK(again.Size() == loaded, "a saved cache loads back whole");
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) std::filesystem::remove(entry.path(), ignored);
}

}  // namespace

TARVEX_FUZZ_TARGET(cache_file) {
  static Machine machine;
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!(selector & 0x80)) {
    auto cipher = MakeCacheCipherContext();
    std::istringstream plain(bytes);
    std::ostringstream file;
    EncryptCacheFile(*cipher, plain, file);
    bytes = file.str();
  }
  const char* names[] = {"cache_file_url.dat", "cache_file_hash.dat", "cache_engine_clean_files.dat",
                         "cache_file_url.dat"};
  std::ofstream(machine.folder / names[selector & 3], std::ios::binary | std::ios::trunc) << bytes;
  switch (selector & 3) {
    case 1:
      Check<CacheFileHash>(machine.folder);
      break;
    case 2:
      Check<CacheEngineCleanFiles>(machine.folder);
      break;
    default:
      Check<CacheFileUrl>(machine.folder);
      break;
  }
  return 0;
}
