#pragma once
// Whether both service entries should run as antimalware-light protected
// processes, the probe of the system's support for the product's code signing,
// and the adjustment of both entries at start.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/logging.h"
#include "common/process_helper.h"
#include "platform/core/win_types.h"

namespace Velqa::Tarvex {

// An unexpected end of the probe. Deliberately outside the std::exception
// family: the per-entry switching catches only those, so this one reaches the
// start's adjustment, which reports it as a failed adjustment.
class AcsSupportCheckError {
 public:
  explicit AcsSupportCheckError(std::string text) : m_text(std::move(text)) {}
  const char* what() const noexcept { return m_text.c_str(); }

 private:
  std::string m_text;
};

using AcsLogCallback = std::function<void(Logging::LogSeverity, const std::string&)>;

// False only when "AntiMalwareProcessProtectionLight" is exactly "off".
bool IsAmpplSettingEnabled();
// Setting, system support and code-signing support, all three always asked.
// Throws when the probe ends in an unexpected way.
bool CheckAmpplRequirement();
// True when at least one entry was switched; never throws.
bool AdjustAmpplAtStart();

// The real-time protection module's answer for a folder (0 supported, 316 not,
// 127 module missing). The module lives above the service host, so the entry
// code hands the query in; without one the answer is 127.
void SetRtpAmPplSupportQuery(std::function<std::int32_t(const std::wstring& folder)> query);

// Writes to the service log; Critical is written as Error.
void ServiceLogCallback(Logging::LogSeverity severity, const std::string& text);

class IAcsSupportChecker {
 public:
  virtual ~IAcsSupportChecker() = default;
  // With `errorCode`, an unexpected probe result is written there and gives
  // false; without it, it throws.
  virtual bool IsAcsSupported(const AcsLogCallback& log, const std::wstring& folder, DWORD* errorCode) = 0;
};

class AcsSupportChecker : public IAcsSupportChecker {
 public:
  AcsSupportChecker();
  explicit AcsSupportChecker(std::shared_ptr<IProcessHelper> processHelper);

  bool IsAcsSupported(const AcsLogCallback& log, const std::wstring& folder, DWORD* errorCode) override;
  // Stores the answer as "AcsSupportAvailable".
  static void StoreResult(bool supported);

 private:
  std::shared_ptr<IProcessHelper> m_processHelper;
  std::function<void(bool)> m_onResult;
};

}  // namespace Velqa::Tarvex
