#pragma once
// The launch protection of one service entry. The running instance's handler
// lives in DiObjects; the real-time protection configurator calls its
// stop-accept callback to let the service take stop requests or not.

#include <functional>
#include <string>
#include <utility>

namespace Velqa::Tarvex {

class ProtectedProcessHandler {
 public:
  using StopAcceptCallback = std::function<void(bool accept)>;

  ProtectedProcessHandler(std::wstring serviceName, StopAcceptCallback stopAccept)
      : m_serviceName(std::move(serviceName)), m_stopAccept(std::move(stopAccept)) {}

  const std::wstring& ServiceName() const { return m_serviceName; }
  // May be empty; the handler itself never calls it.
  const StopAcceptCallback& StopAccept() const { return m_stopAccept; }

  // Antimalware light when enabling (and only while required), none otherwise.
  // Throws std::system_error when the entry cannot be opened or changed; a
  // system without launch protection only logs.
  void SetLaunchProtection(bool enable);
  bool IsServiceAmPplEnabled() const;

 private:
  std::wstring m_serviceName;
  StopAcceptCallback m_stopAccept;
};

}  // namespace Velqa::Tarvex
