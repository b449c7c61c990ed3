// The service process's side of the service control manager: the control
// dispatcher, the control handler's registration and status reports.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/services/device_notification.h"
#include "platform/services/service_channel.h"
#include "platform/services/service_database.h"
#include "platform/services/service_manager.h"
#include "platform/core/machine_file.h"
#include "platform/core/text.h"
#include "platform/tracing/event_trace.h"

namespace Platform {
namespace {

// One instance per process, created by StartServiceCtrlDispatcherW and published through
// g_dispatcher. Its address doubles as the status handle. channelMutex serialises reports to the
// supervisor. stateMutex guards the handler, its context and the two flags that end the
// dispatcher's loop.
struct Dispatcher {
  std::mutex channelMutex;  // one report and its acknowledgement at a time
  // The descriptor inherited from the supervisor, whose number arrives in the environment; reports
  // and their acknowledgements travel over it.
  int channel = -1;
  std::wstring serviceName;

  // Held by the main thread, by callers of SetServiceStatus and RegisterServiceCtrlHandlerExW, and
  // by the dispatcher's loop, each briefly and never while a handler runs.
  std::mutex stateMutex;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  LPVOID context = nullptr;
  // Set only after a SERVICE_STOPPED status was acknowledged; mainReturned is set once service
  // main has returned. The loop ends only when both are true.
  bool stopped = false;
  bool mainReturned = false;
  // An eventfd; writing to it wakes the dispatcher's poll so that it re-checks the two flags.
  int wake = -1;
};

// The compare-exchange in StartServiceCtrlDispatcherW lets only the first caller install a
// dispatcher. The pointer is never cleared, so a second call fails even after the first has
// returned.
std::atomic<Dispatcher*> g_dispatcher{nullptr};

// The handle is the dispatcher's own address, so SetServiceStatus and RegisterDeviceNotificationW
// check a handle by comparing pointers, with no table lookup.
SERVICE_STATUS_HANDLE StatusHandle(Dispatcher* dispatcher) {
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(dispatcher);
}

// Adds 1 to the eventfd counter. Several wakes before the loop reads the counter collapse into one
// readable event and one pass of the loop.
void Wake(Dispatcher& dispatcher) {
  const std::uint64_t one = 1;
  if (::write(dispatcher.wake, &one, sizeof(one)) < 0) {
  }
}

// Sends one message to the supervisor and waits for its acknowledgement.
bool Report(Dispatcher& dispatcher, const Json::Value& message) {
  // The lock spans the send and the receive, so one thread cannot consume the acknowledgement
  // meant for another thread's message.
  std::lock_guard lock(dispatcher.channelMutex);
  Json::Value ack;
  // A receive that timed out reports ETIMEDOUT. Every other failure, a closed channel included,
  // reports EPIPE.
  if (!ServiceChannel::Send(dispatcher.channel, message) ||
      !ServiceChannel::Receive(dispatcher.channel, ack, ServiceChannel::kServiceTimeoutMs))
    return FailWithErrno(errno == ETIMEDOUT ? ETIMEDOUT : EPIPE);
  return true;
}

int Listen(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL. With Linux's 108-byte sun_path, the longest path
  // accepted is 107 bytes.
  if (path.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  // Only the service's own account may send it controls: the socket file takes
  // the mode of the socket when it is bound.
  if (::fchmod(fd, 0600) != 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 16) != 0) {
    // errno is saved because close may overwrite it before the caller reads it.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Takes one control request from a connection, runs the handler and answers.
void ServeControl(Dispatcher& dispatcher, int connection) {
  // A request that does not arrive within the timeout gets no answer. A Control or EventType that
  // is missing or not unsigned reads as 0.
  Json::Value request;
  if (!ServiceChannel::Receive(connection, request, ServiceChannel::kServiceTimeoutMs)) return;
  const DWORD control = request["Control"].isUInt() ? request["Control"].asUInt() : 0;
  const DWORD eventType = request["EventType"].isUInt() ? request["EventType"].asUInt() : 0;
  LPHANDLER_FUNCTION_EX handler;
  LPVOID context;
  {
    // The handler and context are copied under the lock and called without it. A handler that
    // calls RegisterServiceCtrlHandlerExW or SetServiceStatus would otherwise block on this same
    // non-recursive mutex.
    std::lock_guard lock(dispatcher.stateMutex);
    handler = dispatcher.handler;
    context = dispatcher.context;
  }
  // Only a device event that carries a broadcast gets event data. For every other control the
  // handler receives nullptr.
  std::vector<unsigned char> broadcast;
  if (control == SERVICE_CONTROL_DEVICEEVENT && request.isMember("Broadcast")) {
    GUID classGuid{};
    // A missing or unparsable Class leaves the zero GUID in the rebuilt broadcast.
    if (request["Class"].isString()) EventTrace::ParseGuid(request["Class"].asString(), classGuid);
    broadcast = DeviceBroadcastBytes(classGuid, request["Broadcast"]);
  }
  // Before service main has registered a handler, every control is answered with
  // ERROR_SERVICE_CANNOT_ACCEPT_CTRL.
  const DWORD result = handler ? handler(control, eventType, broadcast.empty() ? nullptr : broadcast.data(), context)
                               : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  // The result of the send is not checked; the connection is closed right after this function
  // returns.
  Json::Value reply(Json::objectValue);
  reply["Result"] = result;
  ServiceChannel::Send(connection, reply);
}

}  // namespace
}  // namespace Platform

using namespace Platform;
namespace Db = Platform::ServiceDatabase;

// Turns the calling thread into the service's control dispatcher. It takes the channel from the
// environment, claims the process-wide dispatcher, takes the Start message, opens the control
// socket, runs service main on its own thread and then serves controls here until both the stop
// and the return have happened.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable) {
  if (!serviceTable || !serviceTable[0].lpServiceProc) return Fail(ERROR_INVALID_PARAMETER);
  const char* variable = std::getenv(ServiceChannel::kEnvironmentName);
  char* end = nullptr;
  // The variable must be an entire decimal number naming an open descriptor. "7x", an empty value
  // or a closed descriptor fails the checks below.
  const long fd = variable ? std::strtol(variable, &end, 10) : -1;
  if (!variable || end == variable || *end || fd < 0 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0)
    return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  Dispatcher* expected = nullptr;
  auto* dispatcher = new Dispatcher;  // lives as long as the process: handles may be used late
  if (!g_dispatcher.compare_exchange_strong(expected, dispatcher)) {
    delete dispatcher;
    return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  }
  // Processes the service starts are not services themselves.
  ::unsetenv(ServiceChannel::kEnvironmentName);
  // Marked close-on-exec so programs that the service starts do not inherit the channel.
  dispatcher->channel = static_cast<int>(fd);
  ::fcntl(dispatcher->channel, F_SETFD, FD_CLOEXEC);

  Json::Value start;
  // The first message must be Start with at least one argument; the first argument is the service
  // name.
  if (!ServiceChannel::Receive(dispatcher->channel, start, ServiceChannel::kServiceTimeoutMs) ||
      start["Type"].asString() != "Start" || !start["Arguments"].isArray() || start["Arguments"].empty())
    return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  std::vector<std::wstring> args;
  for (const auto& arg : start["Arguments"]) args.push_back(FromUtf8(arg.asString()));
  // Until this is set, RegisterServiceCtrlHandlerExW and RegisterDeviceNotificationW treat the
  // process as having no dispatcher.
  dispatcher->serviceName = args[0];

  // The socket's name comes from the same Key as the database files, so the manager's
  // DeliverControlRequest finds it from the service name alone.
  const std::string socketPath = Db::ControlSocketPath(Db::Key(dispatcher->serviceName)).string();
  const int listener = Listen(socketPath);
  dispatcher->wake = ::eventfd(0, EFD_CLOEXEC);
  if (listener < 0 || dispatcher->wake < 0) return FailWithErrno(errno);

  // An own-process service runs the table's first entry whatever its name.
  const LPSERVICE_MAIN_FUNCTIONW serviceMain = serviceTable[0].lpServiceProc;
  // The lambda is mutable and owns its copy of args, so the argv pointers into those strings stay
  // valid while serviceMain runs. argv ends with a null entry, as C's does.
  std::thread mainThread([dispatcher, serviceMain, args]() mutable {
    std::vector<LPWSTR> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    serviceMain(static_cast<DWORD>(args.size()), argv.data());
    Json::Value returned(Json::objectValue);
    returned["Type"] = "Returned";
    // The return is reported before mainReturned is set. The flag is set even if the report fails,
    // so the loop can still end.
    Report(*dispatcher, returned);
    std::lock_guard lock(dispatcher->stateMutex);
    dispatcher->mainReturned = true;
    Wake(*dispatcher);
  });

  // Controls run here, on the dispatcher's thread, until the service has
  // reported stopped and service main has returned.
  for (;;) {
    {
      // Both conditions are needed. A service that has reported stopped while main is still
      // running keeps receiving controls.
      std::lock_guard lock(dispatcher->stateMutex);
      if (dispatcher->stopped && dispatcher->mainReturned) break;
    }
    pollfd items[2] = {{listener, POLLIN, 0}, {dispatcher->wake, POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, simply goes round again.
    if (::poll(items, 2, -1) < 0) continue;
    // The counter is drained so that the eventfd does not stay readable and make poll return at
    // once forever.
    if (items[1].revents) {
      std::uint64_t count;
      if (::read(dispatcher->wake, &count, sizeof(count)) < 0) {
      }
    }
    if (items[0].revents) {
      // Connections are served one at a time on this thread, so a slow handler delays every later
      // control.
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        ServeControl(*dispatcher, connection);
        ::close(connection);
      }
    }
  }
  // Service main has already returned when the loop ends, so the join waits only for the thread to
  // finish.
  mainThread.join();
  ::close(listener);
  ::unlink(socketPath.c_str());
  ::unlink(Db::DeviceRegistrationPath(Db::Key(dispatcher->serviceName)).c_str());
  // Success is reported only after the socket file and the device-registration file are gone.
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Binds the control handler of the one service this process hosts. The name must match the one
// received at start, ignoring case.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
  Dispatcher* dispatcher = g_dispatcher.load();
  if (!dispatcher || dispatcher->serviceName.empty()) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  if (!handler || !serviceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!EqualsNoCase(serviceName, dispatcher->serviceName)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  // A second registration replaces the first handler and context; each returns the same handle.
  std::lock_guard lock(dispatcher->stateMutex);
  dispatcher->handler = handler;
  dispatcher->context = context;
  return StatusHandle(dispatcher);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status) {
  Dispatcher* dispatcher = g_dispatcher.load();
  if (!dispatcher || statusHandle != StatusHandle(dispatcher)) return Fail(ERROR_INVALID_HANDLE);
  if (!status) return Fail(ERROR_INVALID_ADDRESS);
  // Only the seven defined states, from SERVICE_STOPPED through SERVICE_PAUSED, are accepted.
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
    return Fail(ERROR_INVALID_DATA);
  Json::Value message(Json::objectValue);
  message["Type"] = "Status";
  message["ServiceType"] = status->dwServiceType;
  message["CurrentState"] = status->dwCurrentState;
  message["ControlsAccepted"] = status->dwControlsAccepted;
  message["Win32ExitCode"] = status->dwWin32ExitCode;
  message["ServiceSpecificExitCode"] = status->dwServiceSpecificExitCode;
  message["CheckPoint"] = status->dwCheckPoint;
  message["WaitHint"] = status->dwWaitHint;
  // A status counts only once the supervisor has acknowledged it. After a failed report, stopped
  // stays false and the dispatcher keeps running.
  if (!Report(*dispatcher, message)) return FALSE;
  if (status->dwCurrentState == SERVICE_STOPPED) {
    std::lock_guard lock(dispatcher->stateMutex);
    dispatcher->stopped = true;
    Wake(*dispatcher);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace Platform {
namespace {

// Maps each live notification handle to the interface class it asked for. Several handles may name
// the same class.
struct DeviceRegistrations {
  std::mutex mutex;
  std::map<HDEVNOTIFY, GUID> live;
};

// Writes the classes of the live registrations where the machine finds them; called with the mutex held.
void RecordRegistrations(const DeviceRegistrations& registrations) {
  // Without a started dispatcher there is no service name to key the file by, so nothing is
  // written.
  Dispatcher* dispatcher = g_dispatcher.load();
  if (!dispatcher || dispatcher->serviceName.empty()) return;
  Json::Value root(Json::objectValue);
  // The whole file is rewritten on each change, so it always lists the current set, with a class
  // repeated once per handle that registered it.
  Json::Value& classes = root["Classes"] = Json::Value(Json::arrayValue);
  for (const auto& [handle, classGuid] : registrations.live)
    classes.append(Platform::EventTrace::FormatGuid(classGuid));
  WriteMachineJson(ServiceDatabase::DeviceRegistrationPath(ServiceDatabase::Key(dispatcher->serviceName)), root);
}

DeviceRegistrations& Registrations() {
  static auto* registrations = new DeviceRegistrations;  // outlives static destructors
  return *registrations;
}

}  // namespace
}  // namespace Platform

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID notificationFilter, DWORD flags) {
  using namespace Platform;
  Dispatcher* dispatcher = g_dispatcher.load();
  // Only notifications aimed at this process's own service status handle are supported; window
  // handles are rejected.
  if ((flags & DEVICE_NOTIFY_SERVICE_HANDLE) == 0 || !dispatcher || dispatcher->serviceName.empty() ||
      recipient != static_cast<HANDLE>(StatusHandle(dispatcher))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const auto* filter = static_cast<const DEV_BROADCAST_HDR*>(notificationFilter);
  // The filter must be a device-interface header whose size covers the full
  // DEV_BROADCAST_DEVICEINTERFACE_W, because its class GUID is read below.
  if (!filter || filter->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
      filter->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  auto& registrations = Registrations();
  std::lock_guard lock(registrations.mutex);
  // A fresh one-byte allocation gives every registration a distinct address to serve as its key.
  // UnregisterDeviceNotification frees it.
  auto handle = reinterpret_cast<HDEVNOTIFY>(new char);
  registrations.live.emplace(handle, static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(notificationFilter)->dbcc_classguid);
  RecordRegistrations(registrations);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
  auto& registrations = Platform::Registrations();
  std::lock_guard lock(registrations.mutex);
  // An unknown handle, or one already unregistered, fails before anything is freed, so no
  // allocation is deleted twice.
  if (registrations.live.erase(handle) == 0) return Platform::Fail(ERROR_INVALID_HANDLE);
  Platform::RecordRegistrations(registrations);
  delete reinterpret_cast<char*>(handle);
  return TRUE;
}
