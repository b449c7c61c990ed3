#include "platform/processes/region.h"

#include <json/value.h>

#include <string>

#include "platform/core/last_error.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/core/win_errors.h"

namespace {

Json::Value ReadRegion() {
  Json::Value root;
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
  const bool known = region.isMember("GeoId") && region["GeoId"].isInt() && region["GeoId"].asInt() == location;
  if (!known || geoType != GEO_ISO2 || dataSize < 0 || (dataSize > 0 && !data)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::wstring iso2 = Platform::FromUtf8(Platform::TextMember(region, "Iso2"));
  const int needed = static_cast<int>(iso2.size()) + 1;
  if (dataSize == 0) return needed;
  if (dataSize < needed) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  iso2.copy(data, iso2.size());
  data[iso2.size()] = L'\0';
  return needed;
}
