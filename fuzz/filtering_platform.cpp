// The filtering platform's provider file as a test or an operator left it: an
// engine session over it enumerates and deletes without failing loudly, pages
// never exceed the asked count, and a deleted provider is gone.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_target.h"
#include "platform/net/filtering_platform.h"
#include "platform/testing/temp_root.h"

TARVEX_FUZZ_TARGET(filtering_platform) {
  static Platform::Testing::TempSystemRoot root;
  const auto file = root.Path() / "wfp" / "providers.json";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << Fuzz::Text(data, size);

  FWPM_SESSION0 session{};
  HANDLE engine = nullptr;
  if (FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine) != 0) return 0;
  HANDLE enumeration = nullptr;
  FUZZ_CHECK(FwpmProviderCreateEnumHandle0(engine, nullptr, &enumeration) == 0, "no enumeration");
  for (;;) {
    FWPM_PROVIDER0** entries = nullptr;
    UINT32 count = 0;
    FUZZ_CHECK(FwpmProviderEnum0(engine, enumeration, 3, &entries, &count) == 0, "enumeration failed");
    FUZZ_CHECK(count <= 3, "a page larger than asked");
    if (count == 0) break;
    for (UINT32 i = 0; i < count; ++i) {
      FUZZ_CHECK(entries[i]->displayData.name != nullptr, "a provider without its name");
      const GUID key = entries[i]->providerKey;
      const auto count = [&key] {
        size_t n = 0;
        for (const auto& provider : Platform::FilteringPlatform::Providers())
          n += std::memcmp(&provider.key, &key, sizeof key) == 0;
        return n;
      };
      const size_t before = count();
      const DWORD deleted = FwpmProviderDeleteByKey0(engine, &key);
      // Two records may share a key; one goes per deletion.
      if (deleted == 0) FUZZ_CHECK(count() + 1 == before, "a deleted provider is still there");
      else FUZZ_CHECK(count() == before, "a failed deletion changed the providers");
    }
    FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
  }
  FwpmProviderDestroyEnumHandle0(engine, enumeration);
  FwpmEngineClose0(engine);
  return 0;
}
