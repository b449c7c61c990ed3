/*
 * Answers the WinHTTP proxy queries from the emulated registry and writes the same values back.
 * The user query reads the Internet Settings key of HKEY_CURRENT_USER. The machine query parses
 * the binary WinHttpSettings value, which SetWinHttpDefaultProxy writes with AppendDword and
 * WinHttpDefaultProxy reads with the byte-level ReadDword and ReadText. The value holds three
 * little-endian four-byte fields, then the proxy and bypass lists, each a four-byte byte count
 * followed by UTF-8 text. Returned strings are GlobalAlloc'd copies that the caller frees.
 */
#include "platform/net/winhttp.h"

#include <cstring>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/core/memory.h"
#include "platform/registry/registry.h"
#include "platform/core/text.h"

namespace Platform {
namespace {

constexpr const wchar_t* kUserSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const wchar_t* kMachineSettings = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr const wchar_t* kWinHttpSettings = L"WinHttpSettings";
constexpr DWORD kSettingsVersion = 0x18;
constexpr DWORD kFlagDirect = 1;
constexpr DWORD kFlagProxy = 2;

// GMEM_FIXED makes the returned handle the memory itself, and the terminator is copied too. On
// allocation failure this returns null, which leaves that result field null.
LPWSTR CopyToGlobal(const std::wstring& text) {
  auto* copy = static_cast<LPWSTR>(GlobalAlloc(GMEM_FIXED, (text.size() + 1) * sizeof(wchar_t)));
  if (copy) std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return copy;
}

// The first call only learns the size in bytes, terminator included; 20 bytes become 11 wide
// characters. The result is cut at the first terminator, and an empty value reads as absent.
bool ReadString(HKEY key, const wchar_t* name, std::wstring& text) {
  DWORD size = 0;
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) return false;
  std::wstring buffer(size / 2 + 1, L'\0');
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, buffer.data(), &size) != ERROR_SUCCESS) return false;
  buffer.resize(std::wcslen(buffer.c_str()));
  text = buffer;
  return !text.empty();
}

// Returns 0 for a missing value or one of another type, so a missing ProxyEnable means disabled.
DWORD ReadDword(HKEY key, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  return RegGetValueW(key, nullptr, name, RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS ? value : 0;
}

// Little-endian: 0x0102 is appended as 02 01 00 00.
void AppendDword(std::vector<BYTE>& out, DWORD value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

// Fails without moving offset when fewer than four bytes remain. For example, five bytes hold one
// field, and the second read fails.
bool ReadDword(const std::vector<BYTE>& data, size_t& offset, DWORD& value) {
  if (data.size() < offset + 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<DWORD>(data[offset + i]) << (8 * i);
  offset += 4;
  return true;
}

// ReadDword has left offset within data, so the subtraction cannot wrap. A count of 9 followed by
// the bytes of corp:8080 yields that text and moves offset by 13.
bool ReadText(const std::vector<BYTE>& data, size_t& offset, std::wstring& text) {
  DWORD length = 0;
  if (!ReadDword(data, offset, length) || data.size() - offset < length) return false;
  text = FromUtf8(std::string(reinterpret_cast<const char*>(data.data() + offset), length));
  offset += length;
  return true;
}

}  // namespace

// Clearing config first means no return leaves stale pointers, and a user without the key gets
// TRUE with no settings. A proxy is reported only when ProxyEnable is nonzero and ProxyServer is
// not empty, and the bypass list is reported only with a proxy.
BOOL WinHttpUserProxy(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
  if (!config) return Fail(ERROR_INVALID_PARAMETER);
  *config = {};
  HKEY key = nullptr;
  // The calling thread's user: an impersonating service reads the user's setting.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kUserSettings, 0, KEY_READ, &key) != ERROR_SUCCESS) return TRUE;
  std::wstring text;
  config->fAutoDetect = ReadDword(key, L"AutoDetect") ? TRUE : FALSE;
  if (ReadString(key, L"AutoConfigURL", text)) config->lpszAutoConfigUrl = CopyToGlobal(text);
  if (ReadDword(key, L"ProxyEnable") && ReadString(key, L"ProxyServer", text)) {
    config->lpszProxy = CopyToGlobal(text);
    if (ReadString(key, L"ProxyOverride", text)) config->lpszProxyBypass = CopyToGlobal(text);
  }
  RegCloseKey(key);
  return TRUE;
}

// Without the value, the machine has no proxy and the call succeeds. Any other read error, or
// bytes too short for the three fields and two texts, fails with ERROR_WINHTTP_INTERNAL_ERROR
// rather than passing as a direct connection. A named proxy needs both the proxy flag and
// non-empty text.
BOOL WinHttpDefaultProxy(WINHTTP_PROXY_INFO* info) {
  if (!info) return Fail(ERROR_INVALID_PARAMETER);
  *info = {WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
  DWORD size = 0;
  const LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, kMachineSettings, kWinHttpSettings, RRF_RT_REG_BINARY,
                                      nullptr, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return TRUE;
  std::vector<BYTE> data(size);
  if (status != ERROR_SUCCESS || RegGetValueW(HKEY_LOCAL_MACHINE, kMachineSettings, kWinHttpSettings,
                                              RRF_RT_REG_BINARY, nullptr, data.data(), &size) != ERROR_SUCCESS)
    return Fail(ERROR_WINHTTP_INTERNAL_ERROR);
  size_t offset = 0;
  DWORD version = 0, counter = 0, flags = 0;
  std::wstring proxy, bypass;
  if (!ReadDword(data, offset, version) || !ReadDword(data, offset, counter) || !ReadDword(data, offset, flags) ||
      !ReadText(data, offset, proxy) || !ReadText(data, offset, bypass))
    return Fail(ERROR_WINHTTP_INTERNAL_ERROR);
  if ((flags & kFlagProxy) && !proxy.empty()) {
    info->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info->lpszProxy = CopyToGlobal(proxy);
    if (!bypass.empty()) info->lpszProxyBypass = CopyToGlobal(bypass);
  }
  return TRUE;
}

// Creates the key when needed and writes ProxyEnable before ProxyServer; the first failing status
// becomes the last error.
BOOL SetWinHttpUserProxy(bool enabled, const std::wstring& server) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kUserSettings, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    const DWORD enable = enabled ? 1 : 0;
    status = RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof(enable));
    if (status == ERROR_SUCCESS)
      status = RegSetValueExW(key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                              static_cast<DWORD>((server.size() + 1) * 2));
    RegCloseKey(key);
  }
  return status == ERROR_SUCCESS ? TRUE : Fail(static_cast<DWORD>(status));
}

// A proxy of corp:8080 with bypass <local> gives 12 header bytes, then 4 plus 9, then 4 plus 7: 36
// bytes in all. An empty proxy sets only the direct flag, which the reader reports as no proxy.
BOOL SetWinHttpDefaultProxy(const std::wstring& proxy, const std::wstring& bypass) {
  std::vector<BYTE> data;
  AppendDword(data, kSettingsVersion);
  AppendDword(data, 0);
  AppendDword(data, proxy.empty() ? kFlagDirect : kFlagDirect | kFlagProxy);
  for (const auto* text : {&proxy, &bypass}) {
    const std::string narrow = ToUtf8(*text);
    AppendDword(data, static_cast<DWORD>(narrow.size()));
    data.insert(data.end(), narrow.begin(), narrow.end());
  }
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMachineSettings, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                   nullptr);
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExW(key, kWinHttpSettings, 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
  }
  return status == ERROR_SUCCESS ? TRUE : Fail(static_cast<DWORD>(status));
}

}  // namespace Platform
