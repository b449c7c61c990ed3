#pragma once
// WinHTTP proxy configuration of the emulated machine, exported by the machine's
// winhttp.dll. The user's Internet Explorer setting is read from the user's
// "Software\Microsoft\Windows\CurrentVersion\Internet Settings" key ("ProxyEnable",
// "ProxyServer", "ProxyOverride", "AutoConfigURL", "AutoDetect"); the machine's
// default proxy from the "WinHttpSettings" binary value of
// HKLM "SOFTWARE\Microsoft\Windows\CurrentVersion\Internet Settings\Connections",
// laid out as netsh writes it. The emulation makes no HTTP requests.

#include <string>

#include "platform/core/win_types.h"

using HINTERNET = void*;

struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
  BOOL fAutoDetect;
  LPWSTR lpszAutoConfigUrl;
  LPWSTR lpszProxy;
  LPWSTR lpszProxyBypass;
};

struct WINHTTP_PROXY_INFO {
  DWORD dwAccessType;
  LPWSTR lpszProxy;
  LPWSTR lpszProxyBypass;
};

inline constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;
inline constexpr DWORD ERROR_WINHTTP_INTERNAL_ERROR = 12004;
inline constexpr DWORD ERROR_WINHTTP_AUTODETECTION_FAILED = 12180;

namespace Platform {

// Strings of the results are GlobalAlloc'd; the caller frees them with GlobalFree.
BOOL WinHttpUserProxy(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config);
BOOL WinHttpDefaultProxy(WINHTTP_PROXY_INFO* info);
// The calling thread's user's Internet Explorer proxy ("ProxyEnable", "ProxyServer"),
// for tests and operators.
BOOL SetWinHttpUserProxy(bool enabled, const std::wstring& server);
// The "WinHttpSettings" value for a named proxy (empty proxy: direct access), for
// tests and operators.
BOOL SetWinHttpDefaultProxy(const std::wstring& proxy, const std::wstring& bypass);

}  // namespace Platform
