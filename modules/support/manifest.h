#pragma once
// "scanner-manifest.json": the versions and release dates of the local
// scanner's engine and signatures, beside the scanner and in an update source.
//   {"engine": {"version": "1.0.0.1", "date": "2026-12-01T10:00:00"},
//    "signatures": {"version": "1.0.0.7", "date": "2026-12-10T08:30:00"}}

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Standin {

struct ModuleRelease {
  std::array<std::uint32_t, 4> version{};
  // year, month, day, hour, minute, second; all zero when unknown
  std::array<std::uint16_t, 6> date{};
};

struct Manifest {
  ModuleRelease engine;
  ModuleRelease signatures;
};

// Nothing when the text is not a JSON object. A missing or malformed version or
// date reads as zeros.
std::optional<Manifest> ParseManifest(std::string_view text);
std::string FormatManifest(const Manifest& manifest);

}  // namespace Standin
