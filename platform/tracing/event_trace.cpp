/*
 * Emulates the classic event-tracing API on files under the machine folder. Providers register a
 * callback; what they are enabled for comes from a per-provider JSON setting written by
 * EnableProvider and from the named sessions in "named.json", merged by ReadSession. Refresh
 * compares that merged setting with what each provider was last told and calls its callback to
 * enable or disable it, from the calling thread or from a watcher thread that inotify wakes when
 * other processes change the sessions folder. TraceMessage appends a binary record to the ".etl"
 * file of each named session enabling the provider, and a JSON line to the messages log while a
 * per-provider setting exists. OpenTraceW and ProcessTrace replay an ".etl" file's records to a
 * consumer callback.
 */
#include "platform/tracing/event_trace.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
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
#include "platform/core/random.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"

namespace fs = std::filesystem;

namespace {

// The level, flags and logger handle a provider is enabled with; the defaulted equality lets
// Refresh skip a provider whose setting has not changed.
struct Session {
  UCHAR level = 0;
  ULONG flags = 0;
  TRACEHANDLE logger = 0;
  bool operator==(const Session&) const = default;
};

// One per RegisterTraceGuidsW call, keyed in g_providers by its registration handle; `delivered`
// is empty before the first enable and after a disable.
struct RegisteredProvider {
  GUID controlGuid{};
  WMIDPREQUEST callback = nullptr;
  PVOID context = nullptr;
  std::optional<Session> delivered;  // what the provider was last told
};

// An entry of g_loggers: lets GetTraceEnableLevel, GetTraceEnableFlags and TraceMessage find a
// provider's GUID and setting from the logger handle alone.
struct Enabled {
  GUID controlGuid{};
  Session session;
};

std::mutex g_mutex;  // guards everything below
std::map<TRACEHANDLE, RegisteredProvider> g_providers;
// Keyed by the logger handle each enabled provider was given; Refresh and UnregisterTraceGuids
// keep it in step with `delivered`.
std::map<TRACEHANDLE, Enabled> g_loggers;
// Starts at 1, so no registration handle is 0.
TRACEHANDLE g_nextRegistration = 1;
// Never destroyed: a process may end with providers still registered.
std::thread* g_watcher = nullptr;
// An eventfd the watcher polls beside its inotify descriptor; a write to it ends the watcher's
// loop. -1 while no watcher runs.
int g_stopFd = -1;

// Serialises deliveries, so callbacks never overlap and none follows an
// unregistration; recursive, since a callback may register or unregister.
std::recursive_mutex g_deliveryMutex;

// Pre-incremented by TraceMessage, so the first sequence number handed out is 1; only messages
// with TRACE_MESSAGE_SEQUENCE advance it.
std::atomic<ULONG64> g_sequence{0};

// Braced upper-case hexadecimal, 38 characters plus the terminator, which is why the buffer holds
// 39; ParseGuid reads this form back.
std::string GuidText(const GUID& g) {
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// The watcher observes this folder, so every per-provider setting and "named.json" living here is
// what wakes other processes.
fs::path SessionsFolder() { return Platform::MachineFolder("etw/sessions"); }
fs::path SessionFile(const GUID& g) { return SessionsFolder() / (GuidText(g) + ".json"); }
// Kept in the parent "etw" folder, not the watched one, so appending messages does not wake
// watchers.
fs::path MessagesFile(const GUID& g) { return Platform::MachineFolder("etw") / (GuidText(g) + ".log"); }

// What tracelog.exe set for the provider.
std::optional<Session> ReadTracelogSession(const GUID& g) {
  Json::Value value;
  // Any outcome but a successful read, a missing file included, means no per-provider setting.
  if (Platform::ReadMachineJson(SessionFile(g), value) != Platform::MachineFileRead::Read) return std::nullopt;
  Session session;
  session.level = static_cast<UCHAR>(Platform::UIntMember(value, "level"));
  session.flags = Platform::UIntMember(value, "flags");
  session.logger = Platform::UInt64Member(value, "logger");
  // A logger of 0 counts as no setting; EnableProvider always writes a nonzero one.
  if (session.logger == 0) return std::nullopt;
  return session;
}

// ---- Named sessions ----

struct StoredSession : Platform::EventTrace::NamedSession {
  // The session's identity for ControlTraceW and EnableTraceEx2 in any process, made by NewHandle.
  TRACEHANDLE handle = 0;
  // These four are only stored and echoed back by FillProperties.
  ULONG bufferSize = 0;
  ULONG minimumBuffers = 0;
  ULONG maximumBuffers = 0;
  ULONG flushTimer = 0;
};

fs::path NamedSessionsFile() { return SessionsFolder() / "named.json"; }

// Serialises the read-modify-write of the named sessions across processes.
class NamedSessionsLock {
 public:
  // Blocks until the exclusive flock is held, retrying when a signal interrupts; closing the
  // descriptor in the destructor releases it. The lock file sits outside the watched folder, so
  // locking wakes no watcher.
  NamedSessionsLock() {
    m_fd = ::open((Platform::MachineFolder("etw") / "named.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd >= 0)
      while (::flock(m_fd, LOCK_EX) < 0 && errno == EINTR) {
      }
  }
  ~NamedSessionsLock() {
    if (m_fd >= 0) ::close(m_fd);
  }
  NamedSessionsLock(const NamedSessionsLock&) = delete;
  NamedSessionsLock& operator=(const NamedSessionsLock&) = delete;

 private:
  int m_fd = -1;
};

// Compares all bytes with a value-initialised GUID.
bool IsNullGuid(const GUID& g) {
  static constexpr GUID kNull{};
  return std::memcmp(&g, &kNull, sizeof g) == 0;
}

// Entries another process damaged are left out.
std::vector<StoredSession> ReadNamedSessions() {
  std::vector<StoredSession> sessions;
  Json::Value root;
  // A missing or unreadable file reads as no sessions.
  if (Platform::ReadMachineJson(NamedSessionsFile(), root) != Platform::MachineFileRead::Read) return sessions;
  for (const auto& entry : Platform::ArrayMember(root, "sessions")) {
    StoredSession session;
    session.name = Platform::FromUtf8(Platform::TextMember(entry, "name"));
    session.logFile = Platform::FromUtf8(Platform::TextMember(entry, "logFile"));
    session.handle = Platform::UInt64Member(entry, "handle");
    // Without a name, a log file or a handle an entry cannot be found or written to, so it is
    // dropped.
    if (session.name.empty() || session.logFile.empty() || session.handle == 0) continue;
    // The result is not checked; ParseGuid leaves `session.guid` untouched when the text does not
    // parse.
    Platform::EventTrace::ParseGuid(Platform::TextMember(entry, "guid"), session.guid);
    session.logFileMode = Platform::UIntMember(entry, "logFileMode");
    session.maximumFileSize = Platform::UIntMember(entry, "maximumFileSize");
    session.bufferSize = Platform::UIntMember(entry, "bufferSize");
    session.minimumBuffers = Platform::UIntMember(entry, "minimumBuffers");
    session.maximumBuffers = Platform::UIntMember(entry, "maximumBuffers");
    session.flushTimer = Platform::UIntMember(entry, "flushTimer");
    for (const auto& item : Platform::ArrayMember(entry, "providers")) {
      Platform::EventTrace::SessionProvider provider;
      // A provider whose GUID does not parse could never match an event, so it is skipped.
      if (!Platform::EventTrace::ParseGuid(Platform::TextMember(item, "guid"), provider.guid)) continue;
      provider.level = static_cast<UCHAR>(Platform::UIntMember(item, "level"));
      provider.matchAny = Platform::UInt64Member(item, "matchAny");
      session.providers.push_back(provider);
    }
    sessions.push_back(std::move(session));
  }
  return sessions;
}

// Rewrites the whole file; every caller holds a NamedSessionsLock across its read, change and
// write, so concurrent processes do not drop each other's changes.
bool WriteNamedSessions(const std::vector<StoredSession>& sessions) {
  Json::Value root(Json::objectValue);
  Json::Value& list = root["sessions"] = Json::Value(Json::arrayValue);
  for (const auto& session : sessions) {
    Json::Value entry;
    entry["name"] = Platform::ToUtf8(session.name);
    entry["guid"] = GuidText(session.guid);
    entry["logFile"] = Platform::ToUtf8(session.logFile);
    entry["handle"] = Json::UInt64(session.handle);
    entry["logFileMode"] = session.logFileMode;
    entry["maximumFileSize"] = session.maximumFileSize;
    entry["bufferSize"] = session.bufferSize;
    entry["minimumBuffers"] = session.minimumBuffers;
    entry["maximumBuffers"] = session.maximumBuffers;
    entry["flushTimer"] = session.flushTimer;
    Json::Value& providers = entry["providers"] = Json::Value(Json::arrayValue);
    for (const auto& provider : session.providers) {
      Json::Value item;
      item["guid"] = GuidText(provider.guid);
      item["level"] = provider.level;
      // Stored as a 64-bit JSON value so keywords above 32 bits survive.
      item["matchAny"] = Json::UInt64(provider.matchAny);
      providers.append(item);
    }
    list.append(entry);
  }
  return Platform::WriteMachineJson(NamedSessionsFile(), root);
}

// A logger handle that stands for "the named sessions" of one provider.
TRACEHANDLE NamedSessionsLogger(const GUID& g) {
  // Folds each byte of the GUID into a 64-bit value by exclusive-or then multiply, so the same
  // GUID always yields the same handle and a provider keeps its logger across refreshes.
  std::uint64_t hash = 1469598103934665603ull;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&g);
  for (size_t i = 0; i < sizeof g; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  // The top bit keeps it apart from NewHandle's values, which clear that bit; the low bit keeps it
  // nonzero.
  return hash | (1ull << 63) | 1;
}

// What the provider is asked for: the highest level and the union of the
// flags of tracelog.exe's setting and every named session that enables it.
std::optional<Session> ReadSession(const GUID& g) {
  // When a per-provider setting exists its logger is kept; otherwise the first matching named
  // session sets up NamedSessionsLogger's handle.
  auto combined = ReadTracelogSession(g);
  for (const auto& session : ReadNamedSessions())
    for (const auto& provider : session.providers) {
      if (std::memcmp(&provider.guid, &g, sizeof g) != 0) continue;
      if (!combined) combined = Session{0, 0, NamedSessionsLogger(g)};
      // For example, a setting with level 3 and flags 0x1 plus a session with level 5 and keyword
      // 0x100000006 gives level 5 and flags 0x7; keyword bits above 32 never reach the flags.
      combined->level = std::max(combined->level, provider.level);
      combined->flags |= static_cast<ULONG>(provider.matchAny & 0xFFFFFFFFu);
    }
  return combined;
}

// ---- The ".etl" file: a header, then one record per event ----

constexpr char kEtlMagic[8] = {'T', 'V', 'X', 'E', 'T', 'L', '0', '1'};
// Magic (8), header size (4), mode (4), maximum size (4), a zero word (4) and the creation time
// (8): 32 bytes, matching EtlHeader.
constexpr size_t kEtlHeaderSize = 32;
// Size (4), number (2), padding (2), flags, process id, thread id and padding (4 each), sequence
// and time (8 each) and two GUIDs (16 each): 72 bytes, matching EtlRecord and ParseEtl.
constexpr size_t kRecordFixedSize = 72;
// ProcessTrace hands the user data's length out as a USHORT, so a record carries at most 0xFFFF
// bytes of it.
constexpr size_t kMaximumUserData = 0xFFFF;

template <typename T>
void Put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
T Get(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The creation time is in 100-nanosecond ticks since 1970, the unit of record times.
std::string EtlHeader(ULONG mode, ULONG maximumFileSize) {
  std::string header(kEtlMagic, sizeof kEtlMagic);
  Put<std::uint32_t>(header, kEtlHeaderSize);
  Put<std::uint32_t>(header, mode);
  Put<std::uint32_t>(header, maximumFileSize);
  Put<std::uint32_t>(header, 0);
  const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
  Put<std::int64_t>(header, std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100);
  return header;
}

bool IsEtlHeader(std::string_view bytes) {
  // Only the magic and the header size at offset 8 are checked; the mode and limits are not.
  return bytes.size() >= kEtlHeaderSize && std::memcmp(bytes.data(), kEtlMagic, sizeof kEtlMagic) == 0 &&
         Get<std::uint32_t>(bytes.data() + 8) == kEtlHeaderSize;
}

// `userData` views the buffer the record was parsed from or built in, so the event is only usable
// while that buffer lives.
struct EtlEvent {
  GUID controlGuid{};
  GUID messageGuid{};
  USHORT number = 0;
  ULONG flags = 0;
  ULONG processId = 0;
  ULONG threadId = 0;
  ULONG64 sequence = 0;
  LONGLONG time = 0;
  std::string_view userData;
  size_t offset = 0;  // of the record in the file
  size_t size = 0;
};

// The records up to the first damaged one; false when the header is not ours.
bool ParseEtl(std::string_view bytes, std::vector<EtlEvent>& events) {
  // Not ours: the caller reports ERROR_BAD_FORMAT or, when trimming, keeps only the header.
  if (!IsEtlHeader(bytes)) return false;
  size_t offset = kEtlHeaderSize;
  // `offset` never passes the end, since it only grows by sizes checked to fit, so the subtraction
  // cannot wrap.
  while (bytes.size() - offset >= kRecordFixedSize) {
    const char* at = bytes.data() + offset;
    const std::uint32_t size = Get<std::uint32_t>(at);
    // A size below the fixed part, past the end or over the user-data limit ends the parse, so a
    // record half written by another process is left out. For example a 114-byte file with one
    // record of size 82 parses that record and stops at offset 114.
    if (size < kRecordFixedSize || size > bytes.size() - offset || size - kRecordFixedSize > kMaximumUserData) break;
    EtlEvent event;
    event.number = Get<std::uint16_t>(at + 4);
    event.flags = Get<std::uint32_t>(at + 8);
    event.processId = Get<std::uint32_t>(at + 12);
    event.threadId = Get<std::uint32_t>(at + 16);
    event.sequence = Get<std::uint64_t>(at + 24);
    event.time = Get<std::int64_t>(at + 32);
    event.controlGuid = Get<GUID>(at + 40);
    event.messageGuid = Get<GUID>(at + 56);
    event.userData = bytes.substr(offset + kRecordFixedSize, size - kRecordFixedSize);
    event.offset = offset;
    event.size = size;
    events.push_back(event);
    offset += size;
  }
  return true;
}

// The layout ParseEtl reads; the zero words at offsets 6 and 20 are padding.
std::string EtlRecord(const EtlEvent& event) {
  std::string record;
  Put<std::uint32_t>(record, static_cast<std::uint32_t>(kRecordFixedSize + event.userData.size()));
  Put<std::uint16_t>(record, event.number);
  Put<std::uint16_t>(record, 0);
  Put<std::uint32_t>(record, event.flags);
  Put<std::uint32_t>(record, event.processId);
  Put<std::uint32_t>(record, event.threadId);
  Put<std::uint32_t>(record, 0);
  Put<std::uint64_t>(record, event.sequence);
  Put<std::int64_t>(record, event.time);
  Put<GUID>(record, event.controlGuid);
  Put<GUID>(record, event.messageGuid);
  record.append(event.userData);
  return record;
}

// 2 for a missing file in an existing folder, 3 for a missing folder.
DWORD OpenError(const fs::path& host, int err) {
  std::error_code ec;
  // The folder is looked at after the failure, to tell a missing file from a missing folder.
  const bool folderMissing = (err == ENOENT || err == ENOTDIR) && !fs::is_directory(host.parent_path(), ec);
  return Platform::Win32ErrorFromErrno(err, folderMissing);
}

// Owns a descriptor; flock locks taken through Lock go away when the destructor closes it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return m_fd; }
  bool Lock(int operation) {
    while (::flock(m_fd, operation) < 0)
      if (errno != EINTR) return false;
    return true;
  }

 private:
  int m_fd;
};

// Sizes the read by fstat and stops at an early end of file, shrinking the result, so a file
// truncated meanwhile yields what was there; false only when fstat fails.
bool ReadAll(int fd, std::string& content) {
  struct stat info{};
  if (::fstat(fd, &info) < 0) return false;
  content.resize(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < content.size()) {
    // pread at explicit offsets leaves the file position alone.
    const ssize_t n = ::pread(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  content.resize(done);
  return true;
}

// Repeats until every byte is written, retrying on EINTR; a write of 0 bytes counts as failure.
bool WriteAt(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

// Appends one record to a session's file; a circular file first drops its
// oldest records so that it stays within its maximum size.
DWORD AppendToSessionFile(const StoredSession& session, const std::string& record) {
  fs::path host;
  if (!Platform::ToHostPath(session.logFile, host)) return GetLastError();
  // O_CREAT recreates a file removed while the session runs.
  FileDescriptor file(::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  // The exclusive lock orders appends from several processes and waits for a ProcessTrace holding
  // the shared lock.
  if (file.get() < 0 || !file.Lock(LOCK_EX)) return OpenError(host, errno);
  struct stat info{};
  std::string head(kEtlHeaderSize, '\0');
  if (::fstat(file.get(), &info) < 0) return Platform::Win32ErrorFromErrno(errno);
  const ssize_t headRead = ::pread(file.get(), head.data(), head.size(), 0);
  std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  // maximumFileSize is in megabytes; 0 gives a limit of 0, which turns off trimming below.
  const std::uint64_t limit = std::uint64_t{session.maximumFileSize} * 1024 * 1024;
  const bool circular = (session.logFileMode & EVENT_TRACE_FILE_MODE_CIRCULAR) != 0;
  if (headRead != static_cast<ssize_t>(head.size()) || !IsEtlHeader(head)) {
    // Removed or emptied while the session ran: it starts a new file.
    const std::string header = EtlHeader(session.logFileMode, session.maximumFileSize);
    if (::ftruncate(file.get(), 0) < 0 || !WriteAt(file.get(), header, 0)) return Platform::Win32ErrorFromErrno(errno);
    size = header.size();
  } else if (circular && limit > 0 && size + record.size() > limit) {
    std::string content;
    if (!ReadAll(file.get(), content)) return Platform::Win32ErrorFromErrno(errno);
    std::vector<EtlEvent> events;
    ParseEtl(content, events);
    // Drop a quarter at a time, so a full file is not rewritten for every event.
    const std::uint64_t keep = limit * 3 / 4;
    size_t first = 0;
    std::uint64_t total = kEtlHeaderSize + record.size();
    for (const auto& event : events) total += event.size;
    while (first < events.size() && total > keep) total -= events[first++].size;
    // The file's own header is kept, with its original creation time and mode.
    std::string rewritten = content.substr(0, kEtlHeaderSize);
    for (size_t i = first; i < events.size(); ++i) rewritten.append(content, events[i].offset, events[i].size);
    if (::ftruncate(file.get(), 0) < 0 || !WriteAt(file.get(), rewritten, 0)) return Platform::Win32ErrorFromErrno(errno);
    size = rewritten.size();
  }
  // A record that alone with the header exceeds the limit is dropped, yet the call reports
  // success.
  if (circular && limit > 0 && kEtlHeaderSize + record.size() > limit) return ERROR_SUCCESS;  // never fits
  return WriteAt(file.get(), record, static_cast<off_t>(size)) ? ERROR_SUCCESS
                                                                          : Platform::Win32ErrorFromErrno(errno);
}

// A new session's file: circular and sequential sessions begin a new one, an
// append session goes on with a file of its own format.
DWORD PrepareSessionFile(const fs::path& host, ULONG mode, ULONG maximumFileSize) {
  const bool append = (mode & EVENT_TRACE_FILE_MODE_APPEND) != 0;
  FileDescriptor file(::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (file.get() < 0 || !file.Lock(LOCK_EX)) return OpenError(host, errno);
  if (append) {
    std::string head(kEtlHeaderSize, '\0');
    const ssize_t n = ::pread(file.get(), head.data(), head.size(), 0);
    // A new or empty file receives a header before any record.
    if (n == 0) return WriteAt(file.get(), EtlHeader(mode, maximumFileSize), 0) ? ERROR_SUCCESS
                                                                               : Platform::Win32ErrorFromErrno(errno);
    // A non-empty file that is not in this format is refused rather than overwritten.
    if (n != static_cast<ssize_t>(head.size()) || !IsEtlHeader(head)) return ERROR_BAD_FORMAT;
    return ERROR_SUCCESS;
  }
  // Circular and sequential sessions lose whatever the file held.
  if (::ftruncate(file.get(), 0) < 0 || !WriteAt(file.get(), EtlHeader(mode, maximumFileSize), 0))
    return Platform::Win32ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

// The UTF-16 text at `offset` of a properties block, when it ends inside the block.
bool BlockText(const EVENT_TRACE_PROPERTIES* properties, ULONG offset, std::wstring& text) {
  // The offset must lie past the fixed structure, inside the block and on a 2-byte boundary; text
  // without a terminator before the block ends is refused.
  const ULONG size = properties->Wnode.BufferSize;
  if (offset < sizeof(EVENT_TRACE_PROPERTIES) || offset >= size || offset % sizeof(char16_t) != 0) return false;
  const char* begin = reinterpret_cast<const char*>(properties) + offset;
  const size_t room = (size - offset) / sizeof(char16_t);
  std::u16string units;
  for (size_t n = 0; n < room; ++n) {
    const char16_t unit = Get<char16_t>(begin + n * sizeof(char16_t));
    if (unit == u'\0') {
      text = Platform::FromUtf16(units);
      return true;
    }
    units.push_back(unit);
  }
  return false;
}

// Writes nothing when the offset is out of range or the text and its terminator do not fit.
void PutBlockText(EVENT_TRACE_PROPERTIES* properties, ULONG offset, const std::wstring& text) {
  const ULONG size = properties->Wnode.BufferSize;
  if (offset < sizeof(EVENT_TRACE_PROPERTIES) || offset >= size || offset % sizeof(char16_t) != 0) return;
  const std::u16string units = Platform::ToUtf16(text);
  if ((size - offset) / sizeof(char16_t) < units.size() + 1) return;
  std::memcpy(reinterpret_cast<char*>(properties) + offset, units.c_str(), (units.size() + 1) * sizeof(char16_t));
}

// Names go to whatever offsets the caller's block sets; NumberOfBuffers reports the stored
// minimum.
void FillProperties(EVENT_TRACE_PROPERTIES* properties, const StoredSession& session) {
  properties->Wnode.HistoricalContext = session.handle;
  properties->Wnode.Guid = session.guid;
  properties->BufferSize = session.bufferSize;
  properties->MinimumBuffers = session.minimumBuffers;
  properties->MaximumBuffers = session.maximumBuffers;
  properties->MaximumFileSize = session.maximumFileSize;
  properties->LogFileMode = session.logFileMode;
  properties->FlushTimer = session.flushTimer;
  properties->NumberOfBuffers = session.minimumBuffers;
  PutBlockText(properties, properties->LogFileNameOffset, session.logFile);
  PutBlockText(properties, properties->LoggerNameOffset, session.name);
}

TRACEHANDLE NewHandle() {
  TRACEHANDLE handle = 0;
  // A failed random draw falls back to the steady clock's count.
  if (!Platform::KernelRandom(&handle, sizeof handle))
    handle = static_cast<TRACEHANDLE>(std::chrono::steady_clock::now().time_since_epoch().count());
  // Never 0 and never the consumers' invalid value.
  return (handle | 1) & ~(TRACEHANDLE{1} << 63);
}

// ---- Consumers ----

struct Consumer {
  // The host path; the file is read afresh at each ProcessTrace.
  fs::path file;
  PEVENT_RECORD_CALLBACK callback = nullptr;
  PVOID context = nullptr;
};

// Separate from g_mutex; consumer handles are counted from 1 apart from every other handle.
std::mutex g_consumersMutex;
std::map<TRACEHANDLE, Consumer> g_consumers;
TRACEHANDLE g_nextConsumer = 1;

// The header carries the logger handle in HistoricalContext, where GetTraceLoggerHandle finds it.
// Called with no lock on g_mutex, so the callback may call GetTraceEnableLevel or
// GetTraceEnableFlags, which take it.
void Deliver(WMIDPREQUESTCODE code, const RegisteredProvider& provider, TRACEHANDLE logger) {
  WNODE_HEADER header{};
  header.BufferSize = sizeof header;
  header.HistoricalContext = logger;
  header.Guid = provider.controlGuid;
  ULONG size = sizeof header;
  provider.callback(code, provider.context, &size, &header);
}

// Tells each registered provider (or only `only`) what its session now asks for.
void Refresh(std::optional<TRACEHANDLE> only = std::nullopt) {
  // Held for the whole pass so deliveries from the caller and from the watcher never interleave.
  std::lock_guard delivery(g_deliveryMutex);
  std::map<TRACEHANDLE, RegisteredProvider> providers;
  {
    std::lock_guard lock(g_mutex);
    // A copy, so callbacks may register or unregister while the loop runs.
    providers = g_providers;
  }
  for (auto& [registration, provider] : providers) {
    if (only && *only != registration) continue;
    // The files are read without g_mutex held.
    const auto session = ReadSession(provider.controlGuid);
    if (session == provider.delivered) continue;
    {
      std::lock_guard lock(g_mutex);
      auto it = g_providers.find(registration);
      // A provider unregistered by an earlier callback of this pass is skipped.
      if (it == g_providers.end()) continue;
      it->second.delivered = session;
      // The old entry goes before the new one is added, so a level change under the same logger
      // replaces the entry instead of losing it.
      if (provider.delivered) g_loggers.erase(provider.delivered->logger);
      if (session) g_loggers[session->logger] = {provider.controlGuid, *session};
    }
    // `provider` is the snapshot, so a disable goes out with the logger handle the provider was
    // enabled with.
    if (session)
      Deliver(WMI_ENABLE_EVENTS, provider, session->logger);
    else
      Deliver(WMI_DISABLE_EVENTS, provider, provider.delivered->logger);
  }
}

// Delivers changes that controllers in other processes make.
void Watch(int stopFd) {
  // Non-blocking, so the drain loop below ends when the queue is empty.
  const int notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const std::string folder = SessionsFolder().string();
  // Writes, renames in and out, and removals in the sessions folder all change what ReadSession
  // returns.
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
    // A stop takes priority over pending changes.
    if (fds[0].revents) break;
    alignas(inotify_event) char buffer[4096];
    // Event contents are not examined: any change leads to a full Refresh, which delivers nothing
    // when no setting differs.
    while (::read(notify, buffer, sizeof buffer) > 0) {
    }
    Refresh();
  }
  ::close(notify);
}

// Called with g_mutex held; when eventfd fails no watcher starts, and the next registration tries
// again.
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
    // Waits for the loop to leave, then closes the wake-up descriptor it polled.
    watcher->join();
    ::close(stopFd);
  }
  delete watcher;
}

// Lower-case hexadecimal, two digits per byte; ReadTraceMessages decodes it with FromHex.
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
  // The two name arguments are not used.
  if (!requestAddress || !controlGuid || !registrationHandle || (guidCount > 0 && !traceGuidReg))
    return ERROR_INVALID_PARAMETER;
  TRACEHANDLE registration;
  {
    std::lock_guard lock(g_mutex);
    registration = g_nextRegistration++;
    g_providers[registration] = {*controlGuid, requestAddress, requestContext, std::nullopt};
    // The first registration starts the watcher; it runs until the last provider unregisters.
    StartWatcherLocked();
  }
  for (ULONG i = 0; i < guidCount; ++i)
    traceGuidReg[i].RegHandle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(registration));
  *registrationHandle = registration;
  // Runs after the handle is stored, so a setting already in force reaches the callback, on this
  // thread, before RegisterTraceGuidsW returns.
  Refresh(registration);
  return ERROR_SUCCESS;
}

ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle) {
  std::thread* watcher = nullptr;
  int stopFd = -1;
  {
    // The same lock order as Refresh; holding the delivery lock means no callback for this
    // registration is running, and none follows.
    std::lock_guard delivery(g_deliveryMutex);
    std::lock_guard lock(g_mutex);
    auto it = g_providers.find(registrationHandle);
    if (it == g_providers.end()) return ERROR_INVALID_HANDLE;
    if (it->second.delivered) g_loggers.erase(it->second.delivered->logger);
    g_providers.erase(it);
    // The last provider stops the watcher; swapping it out lets StopWatcher run after both locks
    // are released, since the watcher's own Refresh waits on them.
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
  // `buffer` is the WNODE_HEADER Deliver passed to the callback.
  return static_cast<const WNODE_HEADER*>(buffer)->HistoricalContext;
}

UCHAR GetTraceEnableLevel(TRACEHANDLE loggerHandle) {
  std::lock_guard lock(g_mutex);
  auto it = g_loggers.find(loggerHandle);
  // A logger not currently enabled reads as level 0, told apart from a real 0 only by the last
  // error.
  if (it == g_loggers.end()) return SetLastError(ERROR_INVALID_HANDLE), 0;
  return it->second.session.level;
}

ULONG GetTraceEnableFlags(TRACEHANDLE loggerHandle) {
  std::lock_guard lock(g_mutex);
  auto it = g_loggers.find(loggerHandle);
  if (it == g_loggers.end()) return SetLastError(ERROR_INVALID_HANDLE), 0;
  return it->second.session.flags;
}

// The arguments after messageNumber are pairs of a data pointer and a SIZE_T length, ended by a
// null pointer.
ULONG TraceMessage(TRACEHANDLE loggerHandle, ULONG messageFlags, LPCGUID messageGuid, USHORT messageNumber, ...) {
  if (!messageGuid) return ERROR_INVALID_PARAMETER;
  GUID controlGuid;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_loggers.find(loggerHandle);
    if (it == g_loggers.end()) return ERROR_INVALID_HANDLE;
    controlGuid = it->second.controlGuid;
  }
  EtlEvent event;
  event.controlGuid = controlGuid;
  event.number = messageNumber;
  event.flags = messageFlags;
  Json::Value record;
  record["number"] = messageNumber;
  record["flags"] = messageFlags;
  // Without TRACE_MESSAGE_GUID the record's message GUID stays null, and ProcessTrace reports the
  // control GUID instead.
  if (messageFlags & TRACE_MESSAGE_GUID) {
    record["messageGuid"] = GuidText(*messageGuid);
    event.messageGuid = *messageGuid;
  }
  if (messageFlags & TRACE_MESSAGE_SEQUENCE) record["sequence"] = Json::UInt64(event.sequence = ++g_sequence);
  if (messageFlags & TRACE_MESSAGE_TIMESTAMP) {
    const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    event.time = std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100;
    record["time"] = Json::Int64(event.time);
  }
  if (messageFlags & TRACE_MESSAGE_SYSTEMINFO) {
    // Process and thread ids are recorded only with TRACE_MESSAGE_SYSTEMINFO; otherwise they stay
    // 0.
    record["pid"] = event.processId = GetCurrentProcessId();
    record["tid"] = event.threadId = GetCurrentThreadId();
  }
  std::string userData;
  Json::Value& arguments = record["arguments"] = Json::Value(Json::arrayValue);
  va_list args;
  va_start(args, messageNumber);
  for (;;) {
    const void* data = va_arg(args, const void*);
    if (!data) break;
    const auto size = va_arg(args, SIZE_T);
    // The JSON line keeps each argument apart; the ".etl" user data concatenates them, losing
    // their boundaries.
    arguments.append(Hex(static_cast<const std::uint8_t*>(data), size));
    userData.append(static_cast<const char*>(data), size);
  }
  va_end(args);

  ULONG result = ERROR_SUCCESS;
  // An event too large for a record is lost to the sessions, as a full buffer loses it.
  if (userData.size() <= kMaximumUserData) {
    event.userData = userData;
    const std::string etlRecord = EtlRecord(event);
    // The sessions are reread for every message, so a session started in another process receives
    // events without any delivery.
    for (const auto& session : ReadNamedSessions())
      for (const auto& provider : session.providers)
        if (std::memcmp(&provider.guid, &controlGuid, sizeof controlGuid) == 0) {
          if (const DWORD status = AppendToSessionFile(session, etlRecord)) result = status;
          // One copy per session even if the provider is listed twice; a failure is remembered
          // while later sessions are still written, and the last failure is returned.
          break;
        }
  }
  // The JSON line is written only while a per-provider setting exists, named sessions alone not
  // sufficing.
  if (!ReadTracelogSession(controlGuid)) return result;

  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string line = Json::writeString(writer, record) + "\n";
  const int fd = ::open(MessagesFile(controlGuid).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Platform::Win32ErrorFromErrno(errno, true);
  // One write per record keeps records of concurrent writers whole.
  const ssize_t written = ::write(fd, line.data(), line.size());
  const int err = errno;
  ::close(fd);
  return written == static_cast<ssize_t>(line.size()) ? result : Platform::Win32ErrorFromErrno(err);
}

ULONG StartTraceW(PTRACEHANDLE sessionHandle, LPCWSTR sessionName, PEVENT_TRACE_PROPERTIES properties) {
  if (!sessionHandle || !sessionName || !*sessionName || !properties) return ERROR_INVALID_PARAMETER;
  // The block must at least hold the fixed structure, since BlockText and FillProperties address
  // texts past it.
  if (properties->Wnode.BufferSize < sizeof(EVENT_TRACE_PROPERTIES)) return ERROR_BAD_LENGTH;
  StoredSession session;
  // The log file name is taken from the block, not from an argument; an empty one is refused.
  if (!BlockText(properties, properties->LogFileNameOffset, session.logFile) || session.logFile.empty())
    return ERROR_INVALID_PARAMETER;
  fs::path host;
  if (!Platform::ToHostPath(session.logFile, host)) return GetLastError();
  session.name = sessionName;
  session.guid = properties->Wnode.Guid;
  // A null GUID in the block is replaced by a new one, returned through the block below.
  if (IsNullGuid(session.guid) && CoCreateGuid(&session.guid) != S_OK) return ERROR_NOT_ENOUGH_MEMORY;
  session.logFileMode = properties->LogFileMode;
  session.maximumFileSize = properties->MaximumFileSize;
  session.bufferSize = properties->BufferSize;
  session.minimumBuffers = properties->MinimumBuffers;
  session.maximumBuffers = properties->MaximumBuffers;
  session.flushTimer = properties->FlushTimer;
  session.handle = NewHandle();
  {
    // Held across the name check, the file preparation and the write, so two processes cannot
    // start sessions of the same name.
    NamedSessionsLock lock;
    auto sessions = ReadNamedSessions();
    for (const auto& running : sessions)
      if (Platform::EqualsNoCase(running.name, session.name)) return ERROR_ALREADY_EXISTS;
    // The file is prepared before the session is recorded, so a failure here leaves no session
    // behind.
    if (const DWORD status = PrepareSessionFile(host, session.logFileMode, session.maximumFileSize)) return status;
    sessions.push_back(session);
    if (!WriteNamedSessions(sessions)) return GetLastError();
  }
  *sessionHandle = session.handle;
  properties->Wnode.HistoricalContext = session.handle;
  properties->Wnode.Guid = session.guid;
  return ERROR_SUCCESS;
}

ULONG ControlTraceW(TRACEHANDLE sessionHandle, LPCWSTR sessionName, PEVENT_TRACE_PROPERTIES properties,
                    ULONG controlCode) {
  if (!properties) return ERROR_INVALID_PARAMETER;
  if (properties->Wnode.BufferSize < sizeof(EVENT_TRACE_PROPERTIES)) return ERROR_BAD_LENGTH;
  if (controlCode != EVENT_TRACE_CONTROL_QUERY && controlCode != EVENT_TRACE_CONTROL_STOP &&
      controlCode != EVENT_TRACE_CONTROL_FLUSH)
    return ERROR_INVALID_PARAMETER;
  // A non-empty name takes precedence over the handle.
  const bool byName = sessionName && *sessionName;
  if (!byName && sessionHandle == 0) return ERROR_INVALID_PARAMETER;
  bool stopped = false;
  {
    NamedSessionsLock lock;
    auto sessions = ReadNamedSessions();
    auto it = std::find_if(sessions.begin(), sessions.end(), [&](const StoredSession& session) {
      return byName ? Platform::EqualsNoCase(session.name, sessionName) : session.handle == sessionHandle;
    });
    if (it == sessions.end()) return ERROR_WMI_INSTANCE_NOT_FOUND;
    // Events are written as they come: a flush has nothing left to write.
    if (controlCode == EVENT_TRACE_CONTROL_FLUSH) return ERROR_SUCCESS;
    // QUERY and STOP both fill the caller's block; STOP reports the session as it was before
    // removal.
    FillProperties(properties, *it);
    if (controlCode == EVENT_TRACE_CONTROL_STOP) {
      sessions.erase(it);
      if (!WriteNamedSessions(sessions)) return GetLastError();
      stopped = true;
    }
  }
  // Run after the lock is released, so this process's providers hear of the end at once; other
  // processes learn of it through their watchers.
  if (stopped) Refresh();
  return ERROR_SUCCESS;
}

ULONG EnableTraceEx2(TRACEHANDLE sessionHandle, LPCGUID providerId, ULONG controlCode, UCHAR level,
                     ULONGLONG matchAnyKeyword, ULONGLONG, ULONG, PENABLE_TRACE_PARAMETERS) {
  if (!providerId || IsNullGuid(*providerId)) return ERROR_INVALID_PARAMETER;
  if (controlCode != EVENT_CONTROL_CODE_ENABLE_PROVIDER && controlCode != EVENT_CONTROL_CODE_DISABLE_PROVIDER &&
      controlCode != EVENT_CONTROL_CODE_CAPTURE_STATE)
    return ERROR_INVALID_PARAMETER;
  {
    NamedSessionsLock lock;
    auto sessions = ReadNamedSessions();
    auto it = std::find_if(sessions.begin(), sessions.end(),
                           [&](const StoredSession& session) { return session.handle == sessionHandle; });
    if (it == sessions.end()) return ERROR_INVALID_HANDLE;
    // Capture state is accepted for a known session and does nothing else.
    if (controlCode == EVENT_CONTROL_CODE_CAPTURE_STATE) return ERROR_SUCCESS;
    auto& providers = it->providers;
    const auto same = [&](const Platform::EventTrace::SessionProvider& provider) {
      return std::memcmp(&provider.guid, providerId, sizeof(GUID)) == 0;
    };
    // Removing the provider's existing entry first makes ENABLE a replacement and DISABLE a
    // removal, so a provider appears at most once per session.
    providers.erase(std::remove_if(providers.begin(), providers.end(), same), providers.end());
    if (controlCode == EVENT_CONTROL_CODE_ENABLE_PROVIDER) providers.push_back({*providerId, level, matchAnyKeyword});
    if (!WriteNamedSessions(sessions)) return GetLastError();
  }
  // Providers in this process are told at once; others through their watchers.
  Refresh();
  return ERROR_SUCCESS;
}

TRACEHANDLE OpenTraceW(PEVENT_TRACE_LOGFILEW logfile) {
  // Only file mode with an EVENT_RECORD callback is accepted; real-time mode is refused.
  if (!logfile || !logfile->LogFileName || !(logfile->ProcessTraceMode & PROCESS_TRACE_MODE_EVENT_RECORD) ||
      (logfile->ProcessTraceMode & PROCESS_TRACE_MODE_REAL_TIME) || !logfile->EventRecordCallback)
    return SetLastError(ERROR_INVALID_PARAMETER), INVALID_PROCESSTRACE_HANDLE;
  Consumer consumer;
  if (!Platform::ToHostPath(logfile->LogFileName, consumer.file)) return INVALID_PROCESSTRACE_HANDLE;
  FileDescriptor file(::open(consumer.file.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return SetLastError(OpenError(consumer.file, errno)), INVALID_PROCESSTRACE_HANDLE;
  std::string head(kEtlHeaderSize, '\0');
  // The header is checked only here; ProcessTrace reads and parses the file again.
  if (::pread(file.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()) || !IsEtlHeader(head))
    return SetLastError(ERROR_BAD_FORMAT), INVALID_PROCESSTRACE_HANDLE;
  consumer.callback = logfile->EventRecordCallback;
  consumer.context = logfile->Context;
  std::lock_guard lock(g_consumersMutex);
  const TRACEHANDLE handle = g_nextConsumer++;
  g_consumers[handle] = consumer;
  return handle;
}

ULONG ProcessTrace(PTRACEHANDLE handleArray, ULONG handleCount, LPFILETIME startTime, LPFILETIME endTime) {
  // More than 64 handles is refused.
  if (!handleArray || handleCount == 0 || handleCount > 64) return ERROR_INVALID_PARAMETER;
  std::vector<Consumer> consumers;
  {
    std::lock_guard lock(g_consumersMutex);
    for (ULONG i = 0; i < handleCount; ++i) {
      auto it = g_consumers.find(handleArray[i]);
      // An unknown handle fails the call before any callback runs.
      if (it == g_consumers.end()) return ERROR_INVALID_HANDLE;
      consumers.push_back(it->second);
    }
  }
  // Stored times count from 1970, FILETIME from 1601.
  constexpr LONGLONG k1601To1970 = 116444736000000000LL;
  const auto bound = [](const FILETIME* time, LONGLONG fallback) {
    if (!time) return fallback;
    // FILETIME 116444736000000000 plus 10000000 becomes 10000000, one second after 1970 in stored
    // ticks.
    return static_cast<LONGLONG>((std::uint64_t{time->dwHighDateTime} << 32) | time->dwLowDateTime) - k1601To1970;
  };
  const LONGLONG from = bound(startTime, INT64_MIN);
  const LONGLONG to = bound(endTime, INT64_MAX);
  for (const auto& consumer : consumers) {
    FileDescriptor file(::open(consumer.file.c_str(), O_RDONLY | O_CLOEXEC));
    // The shared lock lets several readers in while keeping out a writer in the middle of an
    // append.
    if (file.get() < 0 || !file.Lock(LOCK_SH)) return OpenError(consumer.file, errno);
    std::string content;
    if (!ReadAll(file.get(), content)) return Platform::Win32ErrorFromErrno(errno);
    std::vector<EtlEvent> events;
    if (!ParseEtl(content, events)) return ERROR_BAD_FORMAT;
    for (const auto& event : events) {
      // Both bounds are inclusive; a record written without TRACE_MESSAGE_TIMESTAMP has time 0 and
      // falls before any start after 1970.
      if ((startTime && event.time < from) || (endTime && event.time > to)) continue;
      EVENT_RECORD record{};
      record.EventHeader.Size = sizeof(EVENT_HEADER);
      record.EventHeader.Flags = EVENT_HEADER_FLAG_TRACE_MESSAGE;
      record.EventHeader.ThreadId = event.threadId;
      record.EventHeader.ProcessId = event.processId;
      record.EventHeader.TimeStamp.QuadPart = event.time;
      record.EventHeader.ProviderId = IsNullGuid(event.messageGuid) ? event.controlGuid : event.messageGuid;
      record.EventHeader.EventDescriptor.Id = event.number;
      // Fits, since ParseEtl never accepts more than 0xFFFF bytes of user data.
      record.UserDataLength = static_cast<USHORT>(event.userData.size());
      // Points into `content`, so the data is valid only during the callback.
      record.UserData = const_cast<char*>(event.userData.data());
      record.UserContext = consumer.context;
      consumer.callback(&record);
    }
  }
  return ERROR_SUCCESS;
}

ULONG CloseTrace(TRACEHANDLE traceHandle) {
  std::lock_guard lock(g_consumersMutex);
  return g_consumers.erase(traceHandle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace Platform::EventTrace {

bool EnableProvider(const GUID& controlGuid, UCHAR level, ULONG flags) {
  // A session keeps its logger handle while it changes level or flags.
  const auto previous = ReadSession(controlGuid);
  // `previous` may carry a named-sessions logger, which the setting then adopts, so the provider's
  // logger does not change.
  TRACEHANDLE logger = previous ? previous->logger : 0;
  if (!logger) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // Shifted clock ticks with the GUID's low byte and the low bit set: nonzero, so
    // ReadTracelogSession accepts it.
    logger = (static_cast<TRACEHANDLE>(now) << 8) | (controlGuid.Data1 & 0xFF) | 1;
  }
  Json::Value value;
  value["level"] = level;
  value["flags"] = flags;
  value["logger"] = Json::UInt64(logger);
  // Rewriting the file in the watched folder wakes watchers in other processes.
  if (!Platform::WriteMachineFile(SessionFile(controlGuid), Json::writeString(Json::StreamWriterBuilder(), value)))
    return false;
  // Delivers to this process's providers without waiting for the watcher.
  Refresh();
  return true;
}

bool DisableProvider(const GUID& controlGuid) {
  std::error_code ec;
  // A missing file is not an error for fs::remove, so disabling twice succeeds.
  fs::remove(SessionFile(controlGuid), ec);
  if (ec) return Platform::FailWithErrno(ec.value(), true);
  Refresh();
  return true;
}

bool ParseGuid(std::string_view text, GUID& g) {
  unsigned int d[11];
  int end = 0;
  const std::string copy(text);
  // The fixed length and the count of consumed characters in `end` together demand that the whole
  // text match the pattern.
  if (copy.size() != 38 ||
      std::sscanf(copy.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &d[0], &d[1], &d[2], &d[3], &d[4], &d[5],
                  &d[6], &d[7], &d[8], &d[9], &d[10], &end) != 11 ||
      end != 38)
    return false;
  g.Data1 = d[0];
  g.Data2 = static_cast<std::uint16_t>(d[1]);
  g.Data3 = static_cast<std::uint16_t>(d[2]);
  // Nothing of `g` is written before every field parsed.
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<std::uint8_t>(d[3 + i]);
  return true;
}

std::vector<TraceRecord> ReadTraceMessages(const GUID& controlGuid) {
  std::vector<TraceRecord> records;
  // A missing file reads as no records.
  std::ifstream in(MessagesFile(controlGuid));
  Json::CharReaderBuilder builder;
  for (std::string line; std::getline(in, line);) {
    Json::Value value;
    std::string errors;
    std::istringstream stream(line);
    // Lines that are not JSON objects, a torn last line included, are skipped.
    if (!Json::parseFromStream(builder, stream, &value, &errors) || !value.isObject()) continue;
    TraceRecord record;
    // A record without a message GUID keeps the default GUID, since ParseGuid changes nothing on
    // failure.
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

std::string FormatGuid(const GUID& guid) { return GuidText(guid); }

std::vector<NamedSession> ListSessions() {
  std::vector<NamedSession> list;
  // Each entry is sliced to NamedSession, dropping the handle and buffer settings.
  for (auto& session : ReadNamedSessions()) list.push_back(std::move(session));
  return list;
}

}  // namespace Platform::EventTrace
