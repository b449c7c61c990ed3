#pragma once
// printf-style formatting with the conventions of Windows' wide printf, which
// the library's log formats are written for (glibc's swprintf reads %s and "l"
// differently): %s and %ls wide text, %S and %hs narrow (UTF-8) text, %c wide
// and %C narrow characters; "l" on an integer is 32 bits, "ll" and "I64" 64 bits,
// "z" and "I" a size, "h" 16 and "hh" 8 bits; %p as 16 upper-case digits.

#include <cstdarg>
#include <string>

namespace Velqa::Telemetry {

// Throws std::invalid_argument for a conversion it does not know (and for %n).
std::wstring FormatWideV(const wchar_t* format, va_list args);
std::wstring FormatWideText(const wchar_t* format, ...);

}  // namespace Velqa::Telemetry
