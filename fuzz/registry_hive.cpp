// A registry hive file of the machine, which anything with write access may have
// changed: every key and value it holds is listed and read. The sizes that
// RegQueryValueExW, RegGetValueW and RegEnumValueW report are what a buffer
// needs (texts: UTF-16 bytes, one wchar_t per two), a buffer one step smaller
// is refused with the size, and none of them writes past the buffer offered.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "platform/registry/registry.h"
#include "platform/testing/temp_root.h"

namespace {

bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// A buffer of exactly what a caller makes of a reported size, so that the
// sanitizer sees any write past it.
std::unique_ptr<std::uint8_t[]> BufferFor(DWORD type, DWORD size) {
  const std::size_t bytes = IsText(type) ? size / 2 * sizeof(wchar_t) : size;
  return std::make_unique<std::uint8_t[]>(bytes + (bytes == 0));
}

// Asks `read(buffer, size)` for the size, then reads with that size and with one step less.
template <typename Read>
void CheckSizes(Read read, const char* what) {
  DWORD type = REG_NONE;
  DWORD size = 0;
  if (read(&type, nullptr, &size) != ERROR_SUCCESS) return;
  auto buffer = BufferFor(type, size);
  DWORD given = size;
  FUZZ_CHECK(read(&type, buffer.get(), &given) == ERROR_SUCCESS && given == size, what);
  const DWORD step = IsText(type) ? 2 : 1;
  if (size < step) return;
  auto smaller = BufferFor(type, size - step);
  given = size - step;
  FUZZ_CHECK(read(&type, smaller.get(), &given) == ERROR_MORE_DATA && given == size, what);
}

void Visit(HKEY key, int& budget) {
  std::vector<wchar_t> buffer(16384);  // keys nest deep: off the stack
  wchar_t* const name = buffer.data();
  for (DWORD index = 0; budget-- > 0; ++index) {
    DWORD length = static_cast<DWORD>(buffer.size());
    if (RegEnumValueW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    FUZZ_CHECK(name[length] == L'\0', "a value name without its terminator");
    const std::wstring value(name);
    CheckSizes(
        [&](DWORD* type, std::uint8_t* data, DWORD* size) {
          DWORD nameLength = static_cast<DWORD>(buffer.size());
          return RegEnumValueW(key, index, name, &nameLength, nullptr, type, data, size);
        },
        "RegEnumValueW reported a size that does not fit");
    CheckSizes([&](DWORD* type, std::uint8_t* data, DWORD* size) {
      return RegQueryValueExW(key, value.c_str(), nullptr, type, data, size);
    }, "RegQueryValueExW reported a size that does not fit");
    for (DWORD flags : {RRF_RT_ANY | RRF_NOEXPAND, RRF_RT_ANY}) {
      CheckSizes([&](DWORD* type, std::uint8_t* data, DWORD* size) {
        return RegGetValueW(key, nullptr, value.c_str(), flags, type, data, size);
      }, "RegGetValueW reported a size that does not fit");
    }
  }
  for (DWORD index = 0; budget-- > 0; ++index) {
    DWORD length = static_cast<DWORD>(buffer.size());
    if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY sub = nullptr;
    if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    Visit(sub, budget);
    RegCloseKey(sub);
  }
}

}  // namespace

TARVEX_FUZZ_TARGET(registry_hive) {
  static Platform::Testing::TempSystemRoot root;
  std::filesystem::create_directories(root.Path() / "registry");
  std::ofstream(root.Path() / "registry" / "HKEY_LOCAL_MACHINE.json", std::ios::binary | std::ios::trunc)
      << Fuzz::Text(data, size);
  int budget = 256;
  Visit(HKEY_LOCAL_MACHINE, budget);
  return 0;
}
