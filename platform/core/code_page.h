#pragma once
// Code-page conversion between narrow and wide text. The only code pages are
// UTF-8 and the ANSI code page, which is UTF-8 on this system. A wchar_t holds
// one code point, so counts of wide characters are counts of wchar_t elements;
// a surrogate value in wide input is no character, also where two would make a
// UTF-16 pair (UTF-16 is converted with Platform::FromUtf16 first).

#include "platform/core/last_error.h"

using LPCCH = const char*;
using LPCWCH = const wchar_t*;

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

// Returns the number of wide characters written (or needed, when cchWideChar is 0),
// counting the terminating NUL when cbMultiByte is -1; 0 on failure with the last
// error 87 (bad argument or code page), 1004 (flags), 122 (buffer too small) or
// 1113 (invalid input with MB_ERR_INVALID_CHARS). Without that flag invalid bytes
// become U+FFFD.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH multiByteStr, int cbMultiByte,
                        LPWSTR wideCharStr, int cchWideChar);

// The reverse: returns bytes written (or needed, when cbMultiByte is 0). A
// surrogate value fails with 1113 under WC_ERR_INVALID_CHARS and becomes U+FFFD otherwise.
// For UTF-8 defaultChar and usedDefaultChar must be null.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wideCharStr, int cchWideChar,
                        LPSTR multiByteStr, int cbMultiByte, LPCCH defaultChar, LPBOOL usedDefaultChar);
