#pragma once
// Regional settings of the emulated machine, from "os/region.json" under the
// system root: {"Language": "de", "GeoId": 94, "Iso2": "DE"}. Without the file
// (or the value) the machine speaks English ("en") and its location is not
// available.

#include "platform/core/handles.h"
#include "platform/core/win_types.h"

using LCID = DWORD;
using LCTYPE = DWORD;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCTYPE LOCALE_SISO639LANGNAME = 0x00000059;

// Only the ISO 639 language name of the default locales. The result counts the
// terminator; a data size of 0 asks for it. ERROR_INSUFFICIENT_BUFFER when it
// does not fit, ERROR_INVALID_FLAGS for other kinds of data.
int GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR data, int dataSize);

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
