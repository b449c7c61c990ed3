#pragma once
// One fuzz target per parser of outside input: TARVEX_FUZZ_TARGET(name) { ... }
// takes one input (`data`, `size`) and returns 0. Built by scripts/fuzz.sh with
// clang, each target is a libFuzzer program of its own; in the test build every
// target links into `fuzz_replay`, which feeds each file of a corpus once, so an
// input that once broke a parser keeps being tried.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#ifdef TARVEX_LIBFUZZER
#define TARVEX_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#else
namespace Fuzz {
using Target = int (*)(const std::uint8_t* data, std::size_t size);
bool Register(const char* name, Target target);
}  // namespace Fuzz
#define TARVEX_FUZZ_TARGET(name)                                                                  \
  static int FuzzOne_##name(const std::uint8_t* data, std::size_t size);                          \
  [[maybe_unused]] static const bool g_registered_##name = Fuzz::Register(#name, FuzzOne_##name); \
  static int FuzzOne_##name(const std::uint8_t* data, std::size_t size)
#endif

namespace Fuzz {

// A broken promise of the code under test: reported like a sanitizer finding.
#define FUZZ_CHECK(condition, what)                                             \
  do {                                                                          \
    if (!(condition)) {                                                         \
      std::fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", what, __FILE__, __LINE__); \
      std::abort();                                                             \
    }                                                                           \
  } while (false)

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Wide text from fuzz bytes: UTF-8 sequences give their code point (surrogates
// and values up to 0x10FFFF included), any other byte stands for itself.
inline std::wstring Wide(std::string_view bytes) {
  std::wstring out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = lead >= 0xF0 && lead < 0xF5 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 1;
    char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = length > 1 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = code << 6 | (next & 0x3F);
    }
    if (length > 1 && (!valid || code > 0x10FFFF)) {
      out += static_cast<wchar_t>(lead);
      ++i;
      continue;
    }
    out += static_cast<wchar_t>(length == 1 ? lead : code);
    i += length;
  }
  return out;
}

}  // namespace Fuzz
