#pragma once
// The hand-over from the running instance to its twin: the running one stores
// a one-time token and starts the twin with it; the twin checks it at start.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/windows_service_manager.h"

namespace Velqa::Tarvex {

class IServiceSwapper {
 public:
  virtual ~IServiceSwapper() = default;
  // Throws the failure of the step that failed.
  virtual void Swap(const std::wstring& twin, std::chrono::nanoseconds startTimeout) = 0;
};

class ServiceSwapper : public IServiceSwapper {
 public:
  ServiceSwapper();
  explicit ServiceSwapper(std::shared_ptr<IWindowsServiceManager> manager);

  void Swap(const std::wstring& twin, std::chrono::nanoseconds startTimeout) override;
  // Starts the twin with "--swap-token=<token>" and waits until it runs.
  void StartServiceWithToken(const std::wstring& twin, const std::string& token,
                             std::chrono::nanoseconds startTimeout);
  // Whether this instance may start: always while the twin is stopped;
  // otherwise with the stored token, or next to a twin too old for tokens.
  bool ValidateSwapToken(DWORD argc, LPWSTR* argv, const std::wstring& twin);

 private:
  std::shared_ptr<IWindowsServiceManager> m_manager;
};

// The text after the last start argument beginning with "--swap-token=", if any.
std::optional<std::wstring> FindSwapTokenArgument(DWORD argc, LPWSTR* argv);

void StoreSwapToken(const std::string& token);
void ClearSwapToken();

}  // namespace Velqa::Tarvex
