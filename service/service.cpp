/*
 * Connects one Service object per process to the service control manager. The constructor stores
 * the object in a file-level pointer, Run starts the dispatcher, and the static ServiceMain and
 * control handler reach the object through that pointer. Every status change goes through one
 * mutex-guarded SERVICE_STATUS record that ReportLocked sends. Reports need the handle that
 * ServiceMain stores after it registers the control handler. Start, stop, shutdown and device
 * events are virtual hooks; the base versions move the status to running or stopped.
 */
#include "service/service.h"

#include <exception>
#include <string>

#include "common/logging.h"
#include "common/string_utils.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_logger("Tarvex");

// "Register service error" of the product's error category.
constexpr DWORD kRegisterServiceError = 40020;

// The callbacks of the dispatcher carry no object; they reach it through this.
Service* g_currentService = nullptr;

// Runs `body`; an exception is logged with its text and passed on.
template <typename Body>
auto LoggedCall(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    Logging::LogError(g_logger, "{}", e.what());
    throw;
  }
}

}  // namespace

Service::Service(std::wstring serviceName)
    : m_serviceName(std::move(serviceName)),
      m_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0} {
  g_currentService = this;
}

Service::~Service() = default;

void Service::Run() {
  SERVICE_TABLE_ENTRYW table[] = {{m_serviceName.data(), &Service::ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    const DWORD error = GetLastError();
    Logging::LogWarning(g_logger, "StartServiceCtrlDispatcher failed with error code {}", error);
    // Clears the pointer, so the object is not reached after the dispatcher could not start.
    g_currentService = nullptr;
    // The caller learns why from the last error; logging must not change it.
    SetLastError(error);
  }
}

DWORD Service::GetState() {
  return LoggedCall([this] {
    std::lock_guard lock(m_statusMutex);
    return m_status.dwCurrentState;
  });
}

void Service::SetState(DWORD state, DWORD waitHint) {
  LoggedCall([&] {
    std::lock_guard lock(m_statusMutex);
    m_status.dwCurrentState = state;
    m_status.dwWaitHint = waitHint;
    // Every state change restarts the checkpoint at zero.
    m_status.dwCheckPoint = 0;
    ReportLocked();
  });
}

void Service::ReportStopped(DWORD win32ExitCode) {
  LoggedCall([&] {
    std::lock_guard lock(m_statusMutex);
    m_status.dwWin32ExitCode = win32ExitCode;
    m_status.dwCurrentState = SERVICE_STOPPED;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = 0;
    ReportLocked();
  });
}

void Service::ReportStoppedWithServiceError(DWORD serviceSpecificCode) {
  LoggedCall([&] {
    std::lock_guard lock(m_statusMutex);
    m_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    m_status.dwServiceSpecificExitCode = serviceSpecificCode;
    m_status.dwCurrentState = SERVICE_STOPPED;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = 0;
    ReportLocked();
  });
}

bool Service::RequestStop() {
  return LoggedCall([this] {
    // Reports stop-pending first and then hands over to the virtual OnStop; with the base OnStop
    // this ends in SERVICE_STOPPED with exit code 0.
    SetState(SERVICE_STOP_PENDING, 0);
    OnStop(0);
    return true;
  });
}

void Service::SetAcceptStop(bool accept) {
  std::lock_guard lock(m_statusMutex);
  m_status.dwControlsAccepted |= SERVICE_ACCEPT_SHUTDOWN;
  if (accept)
    m_status.dwControlsAccepted |= SERVICE_ACCEPT_STOP;
  else
    m_status.dwControlsAccepted &= ~SERVICE_ACCEPT_STOP;
  // Until ServiceMain has stored a handle, the flags are only kept and go out with the next
  // report.
  if (m_statusHandle && reinterpret_cast<HANDLE>(m_statusHandle) != INVALID_HANDLE_VALUE) ReportLocked();
}

void Service::OnStart(DWORD, LPWSTR*) {
  LoggedCall([this] { SetState(SERVICE_RUNNING, 0); });
}

void Service::OnStop(DWORD exitCode) {
  LoggedCall([&] {
    Logging::Log(g_logger, Logging::LogSeverity::Information, "Service stop with exit code {}", exitCode);
    // A nonzero code is reported as a service-specific error: for example, 5 appears as
    // ERROR_SERVICE_SPECIFIC_ERROR with specific code 5.
    if (exitCode == 0)
      ReportStopped(0);
    else
      ReportStoppedWithServiceError(exitCode);
  });
}

void Service::OnOsShutdown() {
  // Logging failures are swallowed, so the stopped report below is always made.
  try {
    Logging::Flush();
    Logging::Log(g_logger, Logging::LogSeverity::Information, "The service has stopped");
  } catch (const std::exception& e) {
    Logging::LogError(g_logger, "{}", e.what());
  }
  ReportStopped(0);
}

DWORD Service::OnDeviceEvent(DWORD, LPVOID) { return 0; }

void Service::ReportLocked() {
  // A refused report changes nothing the service could act on.
  SetServiceStatus(m_statusHandle, &m_status);
}

void Service::ServiceMain(DWORD argc, LPWSTR* argv) {
  Logging::Log(g_logger, Logging::LogSeverity::Information, "Start Service main");
  std::string arguments;
  for (DWORD i = 0; i < argc; ++i) {
    if (i) arguments += ' ';
    arguments += WideToUtf8(argv[i]);
  }
  Logging::Log(g_logger, Logging::LogSeverity::Information, "Service started with arguments: {}", arguments);

  Service* service = g_currentService;
  if (!service) {
    Logging::LogError(g_logger, "Service instance is nullptr");
    return;
  }
  const SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(service->m_serviceName.c_str(), &Service::ServiceControlHandler, nullptr);
  {
    std::lock_guard lock(service->m_statusMutex);
    service->m_statusHandle = handle;
  }
  if (!handle) {
    const DWORD error = GetLastError();
    Logging::LogError(g_logger, "The RegisterServiceCtrlHandler of {} failed with error code {}",
                      WideToUtf8(service->m_serviceName), error);
    // A last error of 0 falls back to the product's own register error code.
    service->ReportStoppedWithServiceError(error ? error : kRegisterServiceError);
    return;
  }
  service->SetState(SERVICE_START_PENDING, 0);
  service->OnStart(argc, argv);
}

DWORD Service::ServiceControlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID) {
  Service* service = g_currentService;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      if (service) {
        service->SetState(SERVICE_STOP_PENDING, 0);
        service->OnStop(0);
      }
      break;
    case SERVICE_CONTROL_INTERROGATE:
      if (service) {
        // Answers an interrogate by resending the current record unchanged.
        std::lock_guard lock(service->m_statusMutex);
        service->ReportLocked();
      }
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      if (service) service->OnOsShutdown();
      break;
    case SERVICE_CONTROL_DEVICEEVENT:
      if (service) service->OnDeviceEvent(eventType, eventData);
      break;
    default:
      Logging::LogWarning(g_logger, "Not supported service control command received! Control code {}", control);
      break;
  }
  // Every control, supported or not, is acknowledged with NO_ERROR.
  return NO_ERROR;
}

}  // namespace Velqa::Tarvex
