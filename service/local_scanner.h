#pragma once
// The service's handle on the loaded engine core: the engine's and the
// signature database's versions and release dates, as texts.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Velqa::Tarvex {

struct ScannerVersion {
  std::array<std::uint32_t, 4> numbers{};
};

struct ScannerDate {
  std::uint16_t year = 0;
  std::uint8_t month = 0;  // 1 to 12
  std::uint8_t day = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
};

// "a.b.c.d"; empty when the first two numbers are both 0.
std::string FormatScannerVersion(const ScannerVersion& version);
// UTC "YYYY-MM-DDThh:mm:ssZ" after a round trip through seconds since 1970
// (out-of-range fields roll over); empty when year and month are both 0.
// Throws DateTimeMalformedError for a date before 1970.
std::string FormatScannerDate(const ScannerDate& date);

class LocalScanner {
 public:
  // The engine side binds each provider to its core instance; an empty
  // provider reads as all zeros. `core` keeps the loaded engine alive.
  struct Providers {
    std::function<ScannerVersion()> engineVersion;
    std::function<ScannerVersion()> signatureVersion;
    std::function<ScannerDate()> engineDate;
    std::function<ScannerDate()> signatureDate;
  };

  LocalScanner(Providers providers, std::shared_ptr<void> core)
      : m_providers(std::move(providers)), m_core(std::move(core)) {}
  virtual ~LocalScanner() = default;

  virtual std::string EngineVersion();
  virtual std::string SignatureVersion();
  virtual std::string EngineReleaseDate();
  virtual std::string SignatureReleaseDate();

 private:
  Providers m_providers;
  std::shared_ptr<void> m_core;
};

}  // namespace Velqa::Tarvex
