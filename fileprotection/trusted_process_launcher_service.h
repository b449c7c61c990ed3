#pragma once
// The internal service "trustedprocesslauncher": starts programs as trusted
// processes of the real-time module under the client's own token, tells
// whether a process is trusted, and withdraws trust for the service's life.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "service/trusted_process_launcher.h"

namespace Velqa::Tarvex {

class TrustedProcessLauncherService : public ITrustedProcessLauncherService {
 public:
  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override;
  void SetEventCallback(Messaging::EventSink sink) override { m_sink = std::move(sink); }

  bool IsTrustedProcess(DWORD processId) override;
  void UntrustProcess(DWORD processId);
  // `tokenOwnerPid` must be the client's own process (system error 5 otherwise).
  DWORD LaunchTrustedProcess(const std::string& path, const std::string& parameters, std::int64_t token,
                             DWORD tokenOwnerPid, DWORD clientPid);

  static constexpr std::size_t kMaxUntrusted = 1000;

 private:
  Messaging::EventSink m_sink;
  std::mutex m_listLock;
  std::deque<DWORD> m_untrusted;
};

}  // namespace Velqa::Tarvex
