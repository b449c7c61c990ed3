/*
 * Turns what the engine's providers report into texts: versions as dotted numbers, dates as UTC
 * ISO texts. A missing provider or a value of zeros gives an empty text. Each LocalScanner getter
 * only picks its provider and the matching formatter.
 */
#include "service/local_scanner.h"

#include <ctime>

#include <fmt/format.h>

#include "common/date_time.h"

namespace Velqa::Tarvex {
namespace {

std::string QueryVersion(const std::function<ScannerVersion()>& provider) {
  // An empty provider is formatted as all zeros, so it yields an empty text instead of throwing.
  return FormatScannerVersion(provider ? provider() : ScannerVersion{});
}

std::string QueryDate(const std::function<ScannerDate()>& provider) {
  return FormatScannerDate(provider ? provider() : ScannerDate{});
}

}  // namespace

std::string FormatScannerVersion(const ScannerVersion& version) {
  const auto& n = version.numbers;
  if (n[0] == 0 && n[1] == 0) return {};
  return fmt::format("{}.{}.{}.{}", n[0], n[1], n[2], n[3]);
}

std::string FormatScannerDate(const ScannerDate& date) {
  if (date.year == 0 && date.month == 0) return {};
  std::tm time{};
  time.tm_year = date.year - 1900;
  time.tm_mon = date.month - 1;
  time.tm_mday = date.day;
  time.tm_hour = date.hour;
  time.tm_min = date.minute;
  time.tm_sec = date.second;
  // timegm normalises the fields it is given, so it works on a copy and the error text below shows
  // the fields as reported.
  std::tm copy = time;
  const std::time_t seconds = timegm(&copy);
  if (date.year < 1970 || seconds < 0)
    throw DateTimeMalformedError("FromDateValues failed, invalid tm: " + FormatIsoDateTime(time, false));
  return DateTime{seconds, 0, false}.ToIsoString();
}

std::string LocalScanner::EngineVersion() { return QueryVersion(m_providers.engineVersion); }
std::string LocalScanner::SignatureVersion() { return QueryVersion(m_providers.signatureVersion); }
std::string LocalScanner::EngineReleaseDate() { return QueryDate(m_providers.engineDate); }
std::string LocalScanner::SignatureReleaseDate() { return QueryDate(m_providers.signatureDate); }

}  // namespace Velqa::Tarvex
