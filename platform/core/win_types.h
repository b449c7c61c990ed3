/*
 * Gives Windows type names, constants, macros and structs to code built for Linux, so it can use
 * its Windows declarations unchanged. The calling-convention and annotation macros expand to
 * nothing. Integer types get fixed widths from <cstdint>, so LONG, ULONG and DWORD stay 32 bits
 * even though Linux's long is 64. WCHAR is the host wchar_t, which is 32 bits on Linux rather than
 * the 16 bits it has on Windows.
 */
#pragma once
// Windows base types and constants, declared for the Linux build of the product.

#include <cstddef>
#include <cstdint>

#define WINAPI
#define CALLBACK
#define APIENTRY
#define IN
#define OUT
#define OPTIONAL
// Casting to void counts as a use, which silences unused-parameter warnings.
#define UNREFERENCED_PARAMETER(p) ((void)(p))

using BOOL = int;
using BOOLEAN = unsigned char;
using BYTE = unsigned char;
using UCHAR = unsigned char;
using PUCHAR = UCHAR*;
using CHAR = char;
using WCHAR = wchar_t;
using SHORT = short;
using USHORT = unsigned short;
using WORD = unsigned short;
using INT = int;
using UINT = unsigned int;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORD64 = std::uint64_t;
using ULONG64 = std::uint64_t;
using UINT64 = std::uint64_t;
using INT64 = std::int64_t;
using UINT32 = std::uint32_t;
using INT32 = std::int32_t;
using UINT16 = std::uint16_t;
using UINT8 = std::uint8_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using DWORD_PTR = std::uintptr_t;
using UINT_PTR = std::uintptr_t;
using INT_PTR = std::intptr_t;
using SIZE_T = std::size_t;
using SSIZE_T = std::ptrdiff_t;
using HRESULT = std::int32_t;
using NTSTATUS = std::int32_t;
using LPVOID = void*;
using LPCVOID = const void*;
using PVOID = void*;
using LPBYTE = BYTE*;
using PBYTE = BYTE*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using PULONG = ULONG*;
using PULONGLONG = ULONGLONG*;
using LPBOOL = BOOL*;
using PBOOL = BOOL*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using PWSTR = wchar_t*;
using PCWSTR = const wchar_t*;

using HANDLE = void*;
using PHANDLE = HANDLE*;
using LPHANDLE = HANDLE*;
using HMODULE = struct HINSTANCE__*;
using HINSTANCE = HMODULE;
// Windows declares it returning INT_PTR; a function without arguments or result
// converts to any function type without a cast warning, and callers cast anyway.
using FARPROC = void (*)();

// BOOL is an int, so any nonzero value means true; compare against FALSE rather than TRUE.
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
// This is -1 widened to pointer width, all bits set and different from null. It is const rather
// than constexpr because reinterpret_cast is not allowed in a constant expression.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD MAX_PATH = 260;

#define S_OK ((HRESULT)0L)
#define S_FALSE ((HRESULT)1L)
// Only the sign bit decides, so S_FALSE (1) still counts as success.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
// Values of zero or below pass through unchanged, so 0 gives S_OK. Otherwise the low 16 bits get
// facility 7 and the failure bit: 5 becomes 0x80070005.
#define HRESULT_FROM_WIN32(x) \
  ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x) & 0x0000FFFF) | (7 << 16) | 0x80000000)))
#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)
// For 0x12345678, LOWORD is 0x5678 and HIWORD is 0x1234, and MAKELONG(0x5678, 0x1234) rebuilds
// 0x12345678.
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define MAKELONG(a, b) ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff))) << 16))

// A 64-bit count split into two 32-bit halves, low half first. SetupDiGetDevicePropertyW fills one
// this way from a stored 64-bit number.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;
using LPFILETIME = FILETIME*;

// The halves in `u` line up with QuadPart only on a little-endian host, low part first.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using UUID = GUID;
using CLSID = GUID;
using IID = GUID;
using REFGUID = const GUID&;
// Compares field by field, and each byte of Data4 in turn.
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Offset and OffsetHigh form a 64-bit file position, low half first, and share their storage with
// Pointer.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    } s;
    PVOID Pointer;
  } u;
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

// Standard access rights, shared by every kind of object.
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD WRITE_OWNER = 0x00080000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
// Equals DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER (0x10000 + 0x20000 + 0x40000 + 0x80000),
// without SYNCHRONIZE.
inline constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;

// Generic access rights, mapped by each kind of object to its own rights.
inline constexpr DWORD GENERIC_READ = 0x80000000;
// The generic rights use the four highest bits, apart from the standard rights in bits 16 to 20.
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
