// A service for the service manager's tests, written against the raw calls.
// Command line: raw_test_service MODE LOG-FILE. It appends what it sees to
// LOG-FILE ("main A|B|C", "control N"). Modes:
//   normal        reports running, accepts stop and shutdown, stops on either;
//   stopped       reports stopped at once with service-specific code 40039;
//   pending       reports start pending and stays so;
//   stoplater     reports start pending, then after five seconds stopped with 40039 (long
//                 enough for a starter's polls to see it pending on a loaded machine);
//   hanglater     reports start pending, then after half a second stop pending, and stays so;
//   devices       registers for volume device events (logging each result), then as normal.
// Started from a shell it prints the dispatcher's error and exits with it.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/services/device_notification.h"
#include "platform/services/service_manager.h"
#include "platform/core/text.h"

namespace {

std::string g_mode;
std::thread::id g_dispatcherThread;
std::string g_log;
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};

void Log(const std::string& line) {
  std::ofstream out(g_log, std::ios::app);
  out << line << '\n';
}

void Report(DWORD state, DWORD accepted = 0, DWORD win32Exit = 0, DWORD specificExit = 0) {
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = accepted;
  g_status.dwWin32ExitCode = win32Exit;
  g_status.dwServiceSpecificExitCode = specificExit;
  SetServiceStatus(g_handle, &g_status);
}

DWORD Handler(DWORD control, DWORD, LPVOID, LPVOID) {
  // Controls belong on the thread that called the dispatcher.
  Log("control " + std::to_string(control) +
      (std::this_thread::get_id() == g_dispatcherThread ? "" : " off the dispatcher's thread"));
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING);
      Report(SERVICE_STOPPED);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      SetServiceStatus(g_handle, &g_status);
      return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

std::string Outcome(bool ok) { return ok ? "ok" : "error " + std::to_string(GetLastError()); }

// Registers with the status handle, a foreign handle and a bad filter; unregisters twice.
void TryDeviceNotifications() {
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof(filter);
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = GUID_DEVINTERFACE_VOLUME;
  HDEVNOTIFY handle = RegisterDeviceNotificationW(g_handle, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
  Log("register " + Outcome(handle != nullptr));
  Log("foreign " + Outcome(RegisterDeviceNotificationW(reinterpret_cast<HANDLE>(0x10), &filter,
                                                       DEVICE_NOTIFY_SERVICE_HANDLE) != nullptr));
  DEV_BROADCAST_HDR volume{sizeof(volume), DBT_DEVTYP_VOLUME, 0};
  Log("bad filter " + Outcome(RegisterDeviceNotificationW(g_handle, &volume, DEVICE_NOTIFY_SERVICE_HANDLE) != nullptr));
  Log("unregister " + Outcome(UnregisterDeviceNotification(handle)));
  Log("unregister again " + Outcome(UnregisterDeviceNotification(handle)));
}

void ServiceMain(DWORD argc, LPWSTR* argv) {
  std::string line = "main";
  for (DWORD i = 0; i < argc; ++i) line += (i ? "|" : " ") + Platform::ToUtf8(argv[i]);
  Log(line);
  g_handle = RegisterServiceCtrlHandlerExW(argv[0], Handler, nullptr);
  if (!g_handle) {
    Log("register failed " + std::to_string(GetLastError()));
    return;
  }
  if (g_mode == "devices") TryDeviceNotifications();
  if (g_mode == "stopped")
    Report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 40039);
  else if (g_mode == "pending")
    Report(SERVICE_START_PENDING);
  else if (g_mode == "stoplater" || g_mode == "hanglater") {
    Report(SERVICE_START_PENDING);
    std::this_thread::sleep_for(std::chrono::milliseconds(g_mode == "stoplater" ? 5000 : 500));
    if (g_mode == "stoplater")
      Report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 40039);
    else
      Report(SERVICE_STOP_PENDING);
  }
  else
    Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_mode = argv[1];
  g_log = argv[2];
  std::wstring name = L"any";
  g_dispatcherThread = std::this_thread::get_id();
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    const DWORD error = GetLastError();
    std::printf("dispatcher failed %u\n", error);
    return static_cast<int>(error);
  }
  Log("dispatcher returned");
  return 0;
}
