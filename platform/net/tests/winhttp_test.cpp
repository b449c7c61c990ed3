/*
 * Exercises the WinHTTP proxy exports through the winhttp.dll loaded from a temporary system root,
 * as product code would call them. The per-user setting must follow the impersonated thread's user
 * and come back after RevertToSelf. The machine default must read as no proxy, then as the named
 * proxy written by SetWinHttpDefaultProxy, and then fail on a damaged value.
 */
#include "platform/net/winhttp.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/core/memory.h"
#include "platform/registry/registry.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"
#include "platform/security/token.h"

namespace {

// The exports as product code reaches them: winhttp.dll from the machine's system folder.
struct WinHttp {
  // RTLD_NOW resolves the module's symbols at load. When the file is missing, both pointers stay
  // null, and the tests assert them before any call.
  WinHttp() {
    module = ::dlopen((Platform::SystemRoot() / "drive_c/Windows/System32/winhttp.dll").c_str(), RTLD_NOW);
    if (!module) return;
    user = reinterpret_cast<decltype(user)>(::dlsym(module, "WinHttpGetIEProxyConfigForCurrentUser"));
    machine = reinterpret_cast<decltype(machine)>(::dlsym(module, "WinHttpGetDefaultProxyConfiguration"));
  }
  ~WinHttp() {
    if (module) ::dlclose(module);
  }
  void* module = nullptr;
  BOOL (*user)(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG*) = nullptr;
  BOOL (*machine)(WINHTTP_PROXY_INFO*) = nullptr;
};

void SetUserProxy(DWORD enable, const wchar_t* server) { ASSERT_TRUE(Platform::SetWinHttpUserProxy(enable != 0, server)); }

// Returns only the proxy string, empty when none is set. All three strings the export may fill are
// GlobalAlloc'd and are freed here, whether used or not.
std::wstring UserProxy(const WinHttp& api) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  EXPECT_TRUE(api.user(&config));
  std::wstring proxy = config.lpszProxy ? config.lpszProxy : L"";
  for (LPWSTR text : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass})
    if (text) GlobalFree(text);
  return proxy;
}

}  // namespace

TEST(WinHttp, UserSettingFollowsTheImpersonatedUser) {
  // A fresh system root, so no proxy is set before the test writes one.
  Platform::Testing::TempSystemRoot root;
  WinHttp api;
  ASSERT_TRUE(api.user && api.machine) << "winhttp.dll installed into System32 with its exports";
  EXPECT_EQ(UserProxy(api), L"");
  SetUserProxy(1, L"own:3128");
  EXPECT_EQ(UserProxy(api), L"own:3128");

  // The thread now runs as the token's user, so HKEY_CURRENT_USER reads that user's settings,
  // which hold no proxy yet.
  HANDLE token = Platform::OpenTokenHandle(Platform::MakeUserToken(65534, 1), TOKEN_ALL_ACCESS);
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(UserProxy(api), L"") << "another user, another setting";
  SetUserProxy(1, L"http=a:80;https=b:443");
  EXPECT_EQ(UserProxy(api), L"http=a:80;https=b:443");
  SetUserProxy(0, L"http=a:80;https=b:443");
  EXPECT_EQ(UserProxy(api), L"") << "a disabled proxy is no proxy";
  RevertToSelf();
  CloseHandle(token);
  EXPECT_EQ(UserProxy(api), L"own:3128");
}

TEST(WinHttp, MachineDefaultProxy) {
  Platform::Testing::TempSystemRoot root;
  WinHttp api;
  ASSERT_TRUE(api.machine);
  WINHTTP_PROXY_INFO info{};
  ASSERT_TRUE(api.machine(&info));
  EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NO_PROXY);
  EXPECT_EQ(info.lpszProxy, nullptr);

  ASSERT_TRUE(Platform::SetWinHttpDefaultProxy(L"corp:8080", L"<local>"));
  ASSERT_TRUE(api.machine(&info));
  EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NAMED_PROXY);
  EXPECT_EQ(std::wstring(info.lpszProxy), L"corp:8080");
  EXPECT_EQ(std::wstring(info.lpszProxyBypass), L"<local>");
  GlobalFree(info.lpszProxy);
  GlobalFree(info.lpszProxyBypass);

  // A damaged value is an error, not a silent direct connection.
  const BYTE junk[] = {0x18, 0, 0, 0, 1};
  // The five bytes are too short for the three leading four-byte fields, so parsing fails with
  // ERROR_WINHTTP_INTERNAL_ERROR instead of reporting no proxy.
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0,
                  nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  RegSetValueExW(key, L"WinHttpSettings", 0, REG_BINARY, junk, sizeof(junk));
  RegCloseKey(key);
  EXPECT_FALSE(api.machine(&info));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INTERNAL_ERROR);
}
