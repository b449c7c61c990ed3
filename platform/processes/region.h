#pragma once
// The user's geographical location. The machine file "os/region.json" under
// the system root holds it ({"GeoId": 94, "Iso2": "DE"}); without a "GeoId"
// the location is not available.

#include "platform/core/handles.h"

using GEOID = LONG;
using GEOCLASS = DWORD;
using GEOTYPE = DWORD;
using LANGID = WORD;

inline constexpr GEOID GEOID_NOT_AVAILABLE = -1;
inline constexpr GEOCLASS GEOCLASS_NATION = 16;
inline constexpr GEOTYPE GEO_ISO2 = 4;

// GEOID_NOT_AVAILABLE for any class but GEOCLASS_NATION and without a location.
GEOID GetUserGeoID(GEOCLASS geoClass);
// GEO_ISO2 of the configured location only. With a zero size answers the
// characters needed with the terminating zero; 0 with the last error on
// failure (87 unknown id or type, 122 buffer too small).
int GetGeoInfoW(GEOID location, GEOTYPE geoType, LPWSTR data, int dataSize, LANGID language);
