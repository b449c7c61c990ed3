/*
 * Hands over from one service instance to its twin with a one-time token. Swap stores a new GUID
 * token in the app settings and starts the twin with it as a --swap-token= argument. The twin's
 * ValidateSwapToken accepts the start when the argument matches the stored value, and then clears
 * it. The stored token is reset when Swap leaves, whether on return or on throw. A twin that is
 * too old to know tokens, or already stopped, is accepted without one.
 */
#include "service/service_swapper.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/guid_formatter.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "common/string_utils.h"
#include "platform/core/last_error.h"
#include "platform/core/random.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

constexpr std::wstring_view kTokenArgument = L"--swap-token=";
// Token support starts at build 2508 revision 6403; major and minor are not compared.
constexpr std::uint32_t kFirstBuildWithTokens = 2508;
constexpr std::uint32_t kFirstRevisionWithTokens = 6403;

}  // namespace

std::optional<std::wstring> FindSwapTokenArgument(DWORD argc, LPWSTR* argv) {
  std::optional<std::wstring> candidate;
  for (DWORD i = 0; i < argc; ++i) {
    if (!argv[i]) continue;
    const std::wstring_view argument(argv[i]);
    // Prefix match; the last matching argument wins, and a bare --swap-token= gives an empty
    // string, which validation treats as no token.
    if (argument.substr(0, kTokenArgument.size()) == kTokenArgument)
      candidate = std::wstring(argument.substr(kTokenArgument.size()));
  }
  return candidate;
}

void StoreSwapToken(const std::string& token) { GetAppSettingsStorage().Set("ServiceSwapToken", token); }

void ClearSwapToken() { StoreSwapToken(""); }

ServiceSwapper::ServiceSwapper() : ServiceSwapper(std::make_shared<WindowsServiceManager>()) {}

ServiceSwapper::ServiceSwapper(std::shared_ptr<IWindowsServiceManager> manager) : m_manager(std::move(manager)) {}

void ServiceSwapper::Swap(const std::wstring& twin, std::chrono::nanoseconds startTimeout) {
  GUID guid{};
  const HRESULT created = CoCreateGuid(&guid);
  // CoCreateGuid reports failure as a negative HRESULT.
  if (created < 0)
    throw std::system_error(static_cast<int>(created), Platform::Win32Category(), "Failed to create GUID");
  const std::string token = fmt::format("{}", guid);
  StoreSwapToken(token);
  struct ClearOnExit {
    ~ClearOnExit() { ClearSwapToken(); }
  } clear;
  try {
    StartServiceWithToken(twin, token, startTimeout);
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "ServiceSwapper: Failed to swap service: {}", e.what());
    throw;
  }
}

void ServiceSwapper::StartServiceWithToken(const std::wstring& twin, const std::string& token,
                                           std::chrono::nanoseconds startTimeout) {
  const std::wstring argument = std::wstring(kTokenArgument) + Utf8ToWide(token);
  // Truncated to whole seconds: 2500 ms becomes 2.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(startTimeout).count();
  m_manager->StartService(twin, seconds, {argument});
  Logging::Log(g_log, Logging::LogSeverity::Information, "ServiceSwapper: Started other service '{}' with swap token.",
               twin);
}

bool ServiceSwapper::ValidateSwapToken(DWORD argc, LPWSTR* argv, const std::wstring& twin) {
  if (argc < 1) {
    Logging::LogError(g_log, "ServiceSwapper: missing service name as first argument.");
    return false;
  }
  // With the twin stopped there is nothing to hand over from, so no token is needed.
  if (m_manager->IsServiceStopped(twin)) return true;

  const std::optional<std::wstring> candidate = FindSwapTokenArgument(argc, argv);
  const char* failure = "ServiceSwapper: No swap token argument found.";
  if (candidate && !candidate->empty()) {
    const std::string stored = GetAppSettingsStorage().Get("ServiceSwapToken", "");
    if (stored == WideToUtf8(*candidate)) {
      ClearSwapToken();
      return true;
    }
    failure = "ServiceSwapper: Swap token validation failed.";
  }

  const FileVersion version = m_manager->GetServiceVersion(twin);
  Logging::LogDebug(g_log, "ServiceSwapper: Checking swap token support for service '{}', version {}.{}.{}.{}", twin,
                    version.major, version.minor, version.build, version.revision);
  // For example, 2508.6402 is treated as too old and accepted without a token, while 2508.6403 or
  // any later build must present one.
  const bool twinKnowsTokens = version.build > kFirstBuildWithTokens ||
                               (version.build == kFirstBuildWithTokens && version.revision >= kFirstRevisionWithTokens);
  if (twinKnowsTokens) {
    Logging::LogError(g_log, "{} Service: '{}'.", failure, twin);
    return false;
  }
  // An older twin cannot pass a token, so any stale stored value is cleared and the start is
  // accepted.
  ClearSwapToken();
  return true;
}

}  // namespace Velqa::Tarvex
