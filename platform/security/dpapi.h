#pragma once
// Data protection (DPAPI): AES-256-GCM under a key of the machine or of the
// account, created at first use under the system root and readable by its owner only.

#include "platform/core/win_types.h"

struct DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CRYPT_INTEGER_BLOB = DATA_BLOB;
using PDATA_BLOB = DATA_BLOB*;
struct CRYPTPROTECT_PROMPTSTRUCT;

inline constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
inline constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;
inline constexpr DWORD CRYPT_STRING_BASE64 = 0x00000001;
inline constexpr DWORD CRYPT_STRING_HEXRAW = 0x0000000C;
inline constexpr DWORD CRYPT_STRING_NOCRLF = 0x40000000;
inline constexpr DWORD CRYPT_STRING_NOCR = 0x80000000;
// "Key not valid for use in specified state": a blob of another account or machine.
inline constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;

// The output buffer is allocated with LocalAlloc; free it with LocalFree.
BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR description, DATA_BLOB* entropy, PVOID reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut);
BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* description, DATA_BLOB* entropy, PVOID reserved,
                        CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut);

// Base64 in lines of 64 characters, each ended by CR LF (or LF, or nothing, by flag).
// With a null buffer, *size receives the characters needed including the null;
// otherwise the characters written without it; a small buffer fails with 234.
// CRYPT_STRING_HEXRAW: lower-case hexadecimal digits in one line, ended the same way.
BOOL CryptBinaryToStringW(const BYTE* binary, DWORD binaryLength, DWORD flags, LPWSTR text, DWORD* size);
BOOL CryptBinaryToStringA(const BYTE* binary, DWORD binaryLength, DWORD flags, LPSTR text, DWORD* size);
// Base64 text (white space ignored; length 0 means null-terminated) to bytes.
BOOL CryptStringToBinaryW(LPCWSTR text, DWORD textLength, DWORD flags, BYTE* binary, DWORD* size,
                          DWORD* skipped, DWORD* flagsOut);
