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

 private:
  std::wstring m_serviceName;
  StopAcceptCallback m_stopAccept;
};

}  // namespace Velqa::Tarvex
