/*
 * Reads and writes the scanner manifest: ParseManifest gets a JSON object through ParseObject and
 * turns its "engine" and "signatures" members into a four-part version and a six-field date each,
 * with anything missing or malformed left as zeros. FormatManifest writes the same two members
 * back as dotted version text and a date with "T" between day and time, indented by two spaces and
 * ending in a newline. Each field is checked strictly: a bad version or date clears that whole
 * array, not just one part.
 */
#include "modules/support/manifest.h"

#include <json/json.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "modules/support/json.h"

namespace Standin {
namespace {

// Digits only, each part within 32 bits; anything else reads as zeros.
std::array<std::uint32_t, 4> ParseVersion(const std::string& text) {
  std::array<std::uint32_t, 4> version{};
  std::size_t part = 0;
  std::uint64_t value = 0;
  bool digits = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      // The running part is kept in 64 bits so the check below catches overflow before the cast:
      // "1.2.3.4294967296" returns all zeros.
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 0xFFFFFFFFu) return {};
      digits = true;
    } else if (c == '.' && digits && part < 3) {
      version[part++] = static_cast<std::uint32_t>(value);
      value = 0;
      digits = false;
    } else {
      return {};
    }
  }
  // Fewer than four parts are allowed ("1.2" gives 1, 2, 0, 0), but a trailing dot as in "1.2."
  // ends without digits and reads as zeros.
  if (!digits) return {};
  version[part] = static_cast<std::uint32_t>(value);
  return version;
}

// One to `width` decimal digits, nothing else (no sign, no blank).
bool ReadDigits(std::string_view& text, std::size_t width, unsigned& value) {
  // Consumes the digits it read, so the caller goes on after them; with width 2, "12:" reads 12
  // and leaves ":".
  std::size_t n = 0;
  value = 0;
  for (; n < width && n < text.size() && text[n] >= '0' && text[n] <= '9'; ++n)
    value = value * 10 + static_cast<unsigned>(text[n] - '0');
  text.remove_prefix(n);
  return n > 0;
}

bool Skip(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// "YYYY-MM-DD", optionally followed by "T" or " " and "hh:mm:ss" (a trailing "Z" is allowed).
// Every field is digits only: a sign would wrap round, and the date would not be written back.
std::array<std::uint16_t, 6> ParseDate(const std::string& text) {
  // Fields may be shorter than their width, so "2026-1-5" is accepted; at most four year digits
  // keep the year within 9999, which fits 16 bits.
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string_view rest(text);
  if (!ReadDigits(rest, 4, year) || !Skip(rest, '-') || !ReadDigits(rest, 2, month) || !Skip(rest, '-') ||
      !ReadDigits(rest, 2, day))
    return {};
  if (!rest.empty()) {
    if (!(Skip(rest, 'T') || Skip(rest, ' ')) || !ReadDigits(rest, 2, hour) || !Skip(rest, ':') ||
        !ReadDigits(rest, 2, minute) || !Skip(rest, ':') || !ReadDigits(rest, 2, second))
      return {};
    // After the seconds only the end of the text or a single "Z" may remain; an offset such as
    // "+01:00" makes the whole date zero.
    if (rest != "" && rest != "Z") return {};
  }
  // The day is checked only against 31, not against its month; a date with no time keeps hour,
  // minute and second at zero.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return {};
  return {static_cast<std::uint16_t>(year), static_cast<std::uint16_t>(month), static_cast<std::uint16_t>(day),
          static_cast<std::uint16_t>(hour), static_cast<std::uint16_t>(minute), static_cast<std::uint16_t>(second)};
}

ModuleRelease ParseRelease(const Json::Value& object) {
  ModuleRelease release;
  // A missing member is null, not an object, and so gives an all-zero release.
  if (!object.isObject()) return release;
  if (object["version"].isString()) release.version = ParseVersion(object["version"].asString());
  if (object["date"].isString()) release.date = ParseDate(object["date"].asString());
  return release;
}

Json::Value FormatRelease(const ModuleRelease& release) {
  char version[64];
  // 64 bytes hold four ten-digit parts and three dots with room to spare.
  std::snprintf(version, sizeof(version), "%u.%u.%u.%u", release.version[0], release.version[1], release.version[2],
                release.version[3]);
  char date[48];
  // An unknown, all-zero date is written as "0000-00-00T00:00:00".
  std::snprintf(date, sizeof(date), "%04u-%02u-%02uT%02u:%02u:%02u", release.date[0], release.date[1],
                release.date[2], release.date[3], release.date[4], release.date[5]);
  Json::Value object(Json::objectValue);
  object["version"] = version;
  object["date"] = date;
  return object;
}

}  // namespace

std::optional<Manifest> ParseManifest(std::string_view text) {
  const std::optional<Json::Value> root = ParseObject(text);
  if (!root) return std::nullopt;
  // A missing "engine" or "signatures" member reads as null, which ParseRelease turns into zeros.
  return Manifest{ParseRelease((*root)["engine"]), ParseRelease((*root)["signatures"])};
}

std::string FormatManifest(const Manifest& manifest) {
  Json::Value root(Json::objectValue);
  root["engine"] = FormatRelease(manifest.engine);
  root["signatures"] = FormatRelease(manifest.signatures);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  return Json::writeString(writer, root) + "\n";
}

}  // namespace Standin
