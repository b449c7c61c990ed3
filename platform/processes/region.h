#pragma once
// Regional settings of the emulated machine, from "os/region.json" under the
// system root: {"Language": "de"}. Without the file (or the value) the machine
// speaks English ("en").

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
