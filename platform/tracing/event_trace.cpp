#include "platform/tracing/event_trace.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <json/json.h>

#include "platform/core/handles.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"

namespace fs = std::filesystem;

namespace {

struct Session {
  UCHAR level = 0;
  ULONG flags = 0;
  TRACEHANDLE logger = 0;
  bool operator==(const Session&) const = default;
};

struct Provider {
  GUID controlGuid{};
  WMIDPREQUEST callback = nullptr;
  PVOID context = nullptr;
  std::optional<Session> delivered;  // what the provider was last told
};

struct Enabled {
  GUID controlGuid{};
  Session session;
};

std::mutex g_mutex;  // guards everything below
std::map<TRACEHANDLE, Provider> g_providers;
std::map<TRACEHANDLE, Enabled> g_loggers;
TRACEHANDLE g_nextRegistration = 1;
// Never destroyed: a process may end with providers still registered.
std::thread* g_watcher = nullptr;
int g_stopFd = -1;

// Serialises deliveries, so callbacks never overlap and none follows an
// unregistration; recursive, since a callback may register or unregister.
std::recursive_mutex g_deliveryMutex;

std::atomic<ULONG64> g_sequence{0};

std::string GuidText(const GUID& g) {
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

fs::path SessionsFolder() { return Platform::MachineFolder("etw/sessions"); }
fs::path SessionFile(const GUID& g) { return SessionsFolder() / (GuidText(g) + ".json"); }
fs::path MessagesFile(const GUID& g) { return Platform::MachineFolder("etw") / (GuidText(g) + ".log"); }

std::optional<Session> ReadSession(const GUID& g) {
  Json::Value value;
  if (Platform::ReadMachineJson(SessionFile(g), value) != Platform::MachineFileRead::Read) return std::nullopt;
  Session session;
  session.level = static_cast<UCHAR>(Platform::UIntMember(value, "level"));
  session.flags = Platform::UIntMember(value, "flags");
  session.logger = Platform::UInt64Member(value, "logger");
  if (session.logger == 0) return std::nullopt;
  return session;
}

void Deliver(WMIDPREQUESTCODE code, const Provider& provider, TRACEHANDLE logger) {
  WNODE_HEADER header{};
  header.BufferSize = sizeof header;
  header.HistoricalContext = logger;
  header.Guid = provider.controlGuid;
  ULONG size = sizeof header;
  provider.callback(code, provider.context, &size, &header);
}

// Tells each registered provider (or only `only`) what its session now asks for.
void Refresh(std::optional<TRACEHANDLE> only = std::nullopt) {
  std::lock_guard delivery(g_deliveryMutex);
  std::map<TRACEHANDLE, Provider> providers;
  {
    std::lock_guard lock(g_mutex);
    providers = g_providers;
  }
  for (auto& [registration, provider] : providers) {
    if (only && *only != registration) continue;
    const auto session = ReadSession(provider.controlGuid);
    if (session == provider.delivered) continue;
    {
      std::lock_guard lock(g_mutex);
      auto it = g_providers.find(registration);
      if (it == g_providers.end()) continue;
      it->second.delivered = session;
      if (provider.delivered) g_loggers.erase(provider.delivered->logger);
      if (session) g_loggers[session->logger] = {provider.controlGuid, *session};
    }
    if (session)
      Deliver(WMI_ENABLE_EVENTS, provider, session->logger);
    else
      Deliver(WMI_DISABLE_EVENTS, provider, provider.delivered->logger);
  }
}

// Delivers changes that controllers in other processes make.
void Watch(int stopFd) {
  const int notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const std::string folder = SessionsFolder().string();
  if (notify < 0 ||
      ::inotify_add_watch(notify, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
    // Without a watch only this process's own controller reaches its providers.
    if (notify >= 0) ::close(notify);
    return;
  }
  // Changes made before the watch was in place.
  Refresh();
  for (;;) {
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {notify, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    alignas(inotify_event) char buffer[4096];
    while (::read(notify, buffer, sizeof buffer) > 0) {
    }
    Refresh();
  }
  ::close(notify);
}

void StartWatcherLocked() {
  if (g_watcher) return;
  g_stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (g_stopFd < 0) return;
  g_watcher = new std::thread(Watch, g_stopFd);
}

// Called without locks: the watcher may be waiting for one.
void StopWatcher(std::thread* watcher, int stopFd) {
  const std::uint64_t one = 1;
  (void)!::write(stopFd, &one, sizeof one);
  if (watcher->get_id() == std::this_thread::get_id()) {
    // Unregistered from a callback on the watcher itself: its loop ends on its
    // own, and its wake-up descriptor stays open, as it may still be polled.
    watcher->detach();
  } else {
    watcher->join();
    ::close(stopFd);
  }
  delete watcher;
}

std::string Hex(const std::uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0xF];
  }
  return text;
}

}  // namespace

ULONG RegisterTraceGuidsW(WMIDPREQUEST requestAddress, PVOID requestContext, LPCGUID controlGuid, ULONG guidCount,
                          PTRACE_GUID_REGISTRATION traceGuidReg, LPCWSTR, LPCWSTR,
                          PTRACEHANDLE registrationHandle) {
  if (!requestAddress || !controlGuid || !registrationHandle || (guidCount > 0 && !traceGuidReg))
    return ERROR_INVALID_PARAMETER;
  TRACEHANDLE registration;
  {
    std::lock_guard lock(g_mutex);
    registration = g_nextRegistration++;
    g_providers[registration] = {*controlGuid, requestAddress, requestContext, std::nullopt};
    StartWatcherLocked();
  }
  for (ULONG i = 0; i < guidCount; ++i)
    traceGuidReg[i].RegHandle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(registration));
  *registrationHandle = registration;
  Refresh(registration);
  return ERROR_SUCCESS;
}

ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle) {
  std::thread* watcher = nullptr;
  int stopFd = -1;
  {
    std::lock_guard delivery(g_deliveryMutex);
    std::lock_guard lock(g_mutex);
    auto it = g_providers.find(registrationHandle);
    if (it == g_providers.end()) return ERROR_INVALID_HANDLE;
    if (it->second.delivered) g_loggers.erase(it->second.delivered->logger);
    g_providers.erase(it);
    if (g_providers.empty()) {
      std::swap(watcher, g_watcher);
      std::swap(stopFd, g_stopFd);
    }
  }
  if (watcher) StopWatcher(watcher, stopFd);
  return ERROR_SUCCESS;
}

TRACEHANDLE GetTraceLoggerHandle(PVOID buffer) {
  if (!buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return static_cast<TRACEHANDLE>(-1);
  }
  return static_cast<const WNODE_HEADER*>(buffer)->HistoricalContext;
}

UCHAR GetTraceEnableLevel(TRACEHANDLE loggerHandle) {
  std::lock_guard lock(g_mutex);
  auto it = g_loggers.find(loggerHandle);
  if (it == g_loggers.end()) return SetLastError(ERROR_INVALID_HANDLE), 0;
  return it->second.session.level;
}

ULONG GetTraceEnableFlags(TRACEHANDLE loggerHandle) {
  std::lock_guard lock(g_mutex);
  auto it = g_loggers.find(loggerHandle);
  if (it == g_loggers.end()) return SetLastError(ERROR_INVALID_HANDLE), 0;
  return it->second.session.flags;
}

ULONG TraceMessage(TRACEHANDLE loggerHandle, ULONG messageFlags, LPCGUID messageGuid, USHORT messageNumber, ...) {
  if (!messageGuid) return ERROR_INVALID_PARAMETER;
  GUID controlGuid;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_loggers.find(loggerHandle);
    if (it == g_loggers.end()) return ERROR_INVALID_HANDLE;
    controlGuid = it->second.controlGuid;
  }
  Json::Value record;
  record["number"] = messageNumber;
  record["flags"] = messageFlags;
  if (messageFlags & TRACE_MESSAGE_GUID) record["messageGuid"] = GuidText(*messageGuid);
  if (messageFlags & TRACE_MESSAGE_SEQUENCE) record["sequence"] = Json::UInt64(++g_sequence);
  if (messageFlags & TRACE_MESSAGE_TIMESTAMP) {
    const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    record["time"] = Json::Int64(std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100);
  }
  if (messageFlags & TRACE_MESSAGE_SYSTEMINFO) {
    record["pid"] = GetCurrentProcessId();
    record["tid"] = GetCurrentThreadId();
  }
  Json::Value& arguments = record["arguments"] = Json::Value(Json::arrayValue);
  va_list args;
  va_start(args, messageNumber);
  for (;;) {
    const void* data = va_arg(args, const void*);
    if (!data) break;
    const auto size = va_arg(args, SIZE_T);
    arguments.append(Hex(static_cast<const std::uint8_t*>(data), size));
  }
  va_end(args);

  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string line = Json::writeString(writer, record) + "\n";
  const int fd = ::open(MessagesFile(controlGuid).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Platform::Win32ErrorFromErrno(errno, true);
  // One write per record keeps records of concurrent writers whole.
  const ssize_t written = ::write(fd, line.data(), line.size());
  const int err = errno;
  ::close(fd);
  return written == static_cast<ssize_t>(line.size()) ? ERROR_SUCCESS : Platform::Win32ErrorFromErrno(err);
}

namespace Platform::EventTrace {

bool EnableProvider(const GUID& controlGuid, UCHAR level, ULONG flags) {
  // A session keeps its logger handle while it changes level or flags.
  const auto previous = ReadSession(controlGuid);
  TRACEHANDLE logger = previous ? previous->logger : 0;
  if (!logger) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    logger = (static_cast<TRACEHANDLE>(now) << 8) | (controlGuid.Data1 & 0xFF) | 1;
  }
  Json::Value value;
  value["level"] = level;
  value["flags"] = flags;
  value["logger"] = Json::UInt64(logger);
  if (!Platform::WriteMachineFile(SessionFile(controlGuid), Json::writeString(Json::StreamWriterBuilder(), value)))
    return false;
  Refresh();
  return true;
}

bool DisableProvider(const GUID& controlGuid) {
  std::error_code ec;
  fs::remove(SessionFile(controlGuid), ec);
  if (ec) return Platform::FailWithErrno(ec.value(), true);
  Refresh();
  return true;
}

bool ParseGuid(std::string_view text, GUID& g) {
  unsigned int d[11];
  int end = 0;
  const std::string copy(text);
  if (copy.size() != 38 ||
      std::sscanf(copy.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &d[0], &d[1], &d[2], &d[3], &d[4], &d[5],
                  &d[6], &d[7], &d[8], &d[9], &d[10], &end) != 11 ||
      end != 38)
    return false;
  g.Data1 = d[0];
  g.Data2 = static_cast<std::uint16_t>(d[1]);
  g.Data3 = static_cast<std::uint16_t>(d[2]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<std::uint8_t>(d[3 + i]);
  return true;
}

std::vector<TraceRecord> ReadTraceMessages(const GUID& controlGuid) {
  std::vector<TraceRecord> records;
  std::ifstream in(MessagesFile(controlGuid));
  Json::CharReaderBuilder builder;
  for (std::string line; std::getline(in, line);) {
    Json::Value value;
    std::string errors;
    std::istringstream stream(line);
    if (!Json::parseFromStream(builder, stream, &value, &errors) || !value.isObject()) continue;
    TraceRecord record;
    ParseGuid(Platform::TextMember(value, "messageGuid"), record.messageGuid);
    record.number = static_cast<USHORT>(Platform::UIntMember(value, "number"));
    record.flags = Platform::UIntMember(value, "flags");
    record.sequence = Platform::UInt64Member(value, "sequence");
    record.time = Platform::Int64Member(value, "time");
    record.processId = Platform::UIntMember(value, "pid");
    record.threadId = Platform::UIntMember(value, "tid");
    // A damaged argument reads as no bytes.
    for (const auto& argument : Platform::ArrayMember(value, "arguments")) {
      auto& bytes = record.arguments.emplace_back();
      if (!argument.isString() || !Platform::FromHex(argument.asString(), bytes)) bytes.clear();
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace Platform::EventTrace
