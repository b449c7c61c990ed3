// winhttp.dll of the emulated machine: proxy configuration only; it makes no requests.

#include "platform/core/last_error.h"
#include "platform/net/winhttp.h"

// EXPORT gives each function C linkage and default visibility, so it is found by its Windows name.
#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
  return Platform::WinHttpUserProxy(config);
}

EXPORT BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* info) { return Platform::WinHttpDefaultProxy(info); }

// Always fails with ERROR_NOT_SUPPORTED, so no session handle is ever handed out.
EXPORT HINTERNET WinHttpOpen(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return nullptr;
}

// Any non-null handle is accepted and nothing is freed; null fails with ERROR_INVALID_HANDLE.
EXPORT BOOL WinHttpCloseHandle(HINTERNET handle) { return handle ? TRUE : Platform::Fail(ERROR_INVALID_HANDLE); }

// Refused for every handle, since WinHttpOpen hands none out.
EXPORT BOOL WinHttpSetTimeouts(HINTERNET, int, int, int, int) { return Platform::Fail(ERROR_INVALID_HANDLE); }

// Fails with ERROR_WINHTTP_AUTODETECTION_FAILED whatever the arguments.
EXPORT BOOL WinHttpGetProxyForUrl(HINTERNET, LPCWSTR, void*, WINHTTP_PROXY_INFO*) {
  return Platform::Fail(ERROR_WINHTTP_AUTODETECTION_FAILED);
}

EXPORT BOOL WinHttpDetectAutoProxyConfigUrl(DWORD, LPWSTR*) {
  return Platform::Fail(ERROR_WINHTTP_AUTODETECTION_FAILED);
}
