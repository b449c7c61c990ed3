#pragma once
// The Windows service shell: connects one service object of the process to the
// service control manager, keeps its status record and reports every change.
// What the service does on start, stop, system shutdown and device events is
// left to the derived class.

#include <mutex>
#include <string>

#include "platform/services/service_manager.h"

namespace Velqa::Tarvex {

class Service {
 public:
  // Makes this object the process's current service; does not touch Windows.
  explicit Service(std::wstring serviceName);
  virtual ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Hands the control dispatcher a one-entry table; blocks until the service has
  // stopped. When the dispatcher cannot be started the last error says why.
  void Run();

  DWORD GetState();
  void SetState(DWORD state, DWORD waitHint);
  void ReportStopped(DWORD win32ExitCode);
  void ReportStoppedWithServiceError(DWORD serviceSpecificCode);
  // The stop the service asks of itself.
  bool RequestStop();
  // SERVICE_ACCEPT_SHUTDOWN always; SERVICE_ACCEPT_STOP as asked.
  void SetAcceptStop(bool accept);

  virtual void OnStart(DWORD argc, LPWSTR* argv);
  virtual void OnStop(DWORD exitCode);
  virtual void OnOsShutdown();
  // Event data points to the device broadcast header, or is null.
  virtual DWORD OnDeviceEvent(DWORD eventType, LPVOID eventData);

 protected:
  const std::wstring& ServiceName() const { return m_serviceName; }

  std::wstring m_serviceName;
  std::string m_installationUniqueId;  // filled by the main service's start

 private:
  static void ServiceMain(DWORD argc, LPWSTR* argv);
  static DWORD ServiceControlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
  // Callers hold m_statusMutex.
  void ReportLocked();

  std::mutex m_statusMutex;
  SERVICE_STATUS_HANDLE m_statusHandle = nullptr;
  SERVICE_STATUS m_status;
};

}  // namespace Velqa::Tarvex
