/*
 * Answers Windows locale and location queries from one JSON file in the machine's os folder, which
 * is read afresh on every call. GetUserGeoID and GetGeoInfoW act only on an integer GeoId.
 * GetLocaleInfoA reads Language and falls back to English. Both text calls follow the size
 * protocol: a size of zero asks for the length including the terminator, and a smaller buffer
 * fails with ERROR_INSUFFICIENT_BUFFER.
 */
#include "platform/processes/region.h"

#include <json/value.h>

#include <cstring>
#include <string>

#include "platform/core/last_error.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/core/win_errors.h"

namespace {

Json::Value ReadRegion() {
  Json::Value root;
  // The result of the read is not checked. A missing file leaves root null, which has no members,
  // so callers fall to their defaults.
  Platform::ReadMachineJson(Platform::MachineFolder("os") / "region.json", root);
  return root;
}

}  // namespace

GEOID GetUserGeoID(GEOCLASS geoClass) {
  if (geoClass != GEOCLASS_NATION) return GEOID_NOT_AVAILABLE;
  const Json::Value region = ReadRegion();
  if (!region.isMember("GeoId") || !region["GeoId"].isInt()) return GEOID_NOT_AVAILABLE;
  return region["GeoId"].asInt();
}

int GetGeoInfoW(GEOID location, GEOTYPE geoType, LPWSTR data, int dataSize, LANGID) {
  const Json::Value region = ReadRegion();
  // The id must equal the configured one: with GeoId 94 in the file, location 94 passes and any
  // other id fails with ERROR_INVALID_PARAMETER.
  const bool known = region.isMember("GeoId") && region["GeoId"].isInt() && region["GeoId"].asInt() == location;
  if (!known || geoType != GEO_ISO2 || dataSize < 0 || (dataSize > 0 && !data)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::wstring iso2 = Platform::FromUtf8(Platform::TextMember(region, "Iso2"));
  // needed counts the terminator, so an Iso2 of "DE" gives 3.
  const int needed = static_cast<int>(iso2.size()) + 1;
  if (dataSize == 0) return needed;
  if (dataSize < needed) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // copy writes no terminator, so the zero is stored by hand just after the last character.
  iso2.copy(data, iso2.size());
  data[iso2.size()] = L'\0';
  return needed;
}

int GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR data, int dataSize) {
  if (locale != LOCALE_SYSTEM_DEFAULT && locale != LOCALE_USER_DEFAULT) return Platform::Fail(ERROR_INVALID_PARAMETER), 0;
  if (type != LOCALE_SISO639LANGNAME) return Platform::Fail(ERROR_INVALID_FLAGS), 0;
  if (dataSize < 0 || (dataSize > 0 && !data)) return Platform::Fail(ERROR_INVALID_PARAMETER), 0;
  std::string language = Platform::TextMember(ReadRegion(), "Language");
  // An empty Language text is treated like a missing one.
  if (language.empty()) language = "en";
  const int needed = static_cast<int>(language.size() + 1);
  if (dataSize == 0) return needed;
  if (dataSize < needed) return Platform::Fail(ERROR_INSUFFICIENT_BUFFER), 0;
  // Copying needed bytes brings the c_str terminator along, so "en" writes 3 bytes and returns 3.
  std::memcpy(data, language.c_str(), static_cast<std::size_t>(needed));
  return needed;
}
