/*
 * Keeps each event-log channel as a JSON file of events in the machine's eventlog folder, and
 * serves it three ways: through Append, ReadEvents and WriteEvents, through the Evt* query and
 * render calls, and through the classic OpenEventLogW and ReadEventLogW calls. FileNameOf maps a
 * channel name to a file name, and FindLog finds that file ignoring case. A query or a classic
 * open reads the whole channel into its handle object when it is made, so events appended later
 * are not seen through that handle. Every handle object is registered on a fresh eventfd, and
 * EvtClose and CloseEventLog accept only their own kinds.
 */
#include "platform/tracing/event_log.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include <json/value.h>

#include "platform/core/clock.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/security/sid.h"

namespace Platform::EventLog {
namespace {

namespace fs = std::filesystem;

// FILETIME ticks are 100 ns, so there are ten million per second.
constexpr ULONGLONG kTicksPerSecond = 10000000;

// The log file's name for a channel; empty for a name that cannot be one.
std::string FileNameOf(const std::string& channel) {
  // Rejects names that cannot be a single file in the folder: empty, ".", "..", or any name with a
  // backslash or an embedded NUL. A '/' is kept but written as "%4", so "Microsoft/Admin" is
  // stored as "Microsoft%4Admin.json".
  if (channel.empty() || channel == "." || channel == ".." || channel.find('\\') != std::string::npos ||
      channel.find('\0') != std::string::npos)
    return {};
  std::string name;
  for (const char c : channel) name += c == '/' ? std::string("%4") : std::string(1, c);
  return name + ".json";
}

// The channel's log file; channel names compare ignoring case. Empty when there is none.
fs::path FindLog(const std::string& channel) {
  // The mapped file name is compared, so lookup sees the same escaping as writing. A missing or
  // unreadable folder sets `ec`, the loop does not run, and the result is empty.
  const std::string wanted = FileNameOf(channel);
  if (wanted.empty()) return {};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(MachineFolder("eventlog"), ec))
    if (entry.is_regular_file(ec) && EqualsNoCase(FromUtf8(entry.path().filename().string()), FromUtf8(wanted)))
      return entry.path();
  return {};
}

// Reads `count` (or, with a `most`, 1 to `most`) ASCII digits at `at` into `value`.
template <typename Char>
bool ReadDigits(std::basic_string_view<Char> text, size_t& at, size_t count, unsigned& value, size_t most = 0) {
  // With `most`, up to `most` digits are read and at least `count` are required: count 1 and most
  // 7 on "123Z" read 123 and stop at 'Z'. Without it, exactly `count` digits are required. `at`
  // stays past any digits read, even on failure.
  const size_t limit = most ? most : count;
  size_t read = 0;
  value = 0;
  while (read < limit && at < text.size() && text[at] >= '0' && text[at] <= '9') {
    value = value * 10 + static_cast<unsigned>(text[at++] - '0');
    ++read;
  }
  return read >= count;
}

template <typename Char>
bool Skip(std::basic_string_view<Char> text, size_t& at, std::string_view expected) {
  // Fails before reading anything when too few characters remain, so the loop never indexes past
  // the end. On a mismatch, `at` has already moved.
  if (text.size() - at < expected.size()) return false;
  for (const char c : expected)
    if (text[at++] != static_cast<Char>(c)) return false;
  return true;
}

// "2026-01-02T03:04:05Z", with up to seven digits of a fraction before the "Z".
bool ParseUtcTime(const std::string& text, ULONGLONG& ticks) {
  const std::string_view view(text);
  size_t at = 0;
  unsigned parts[6];
  // Reads the year (4 digits), then month, day, hour, minute and second (2 each). '-' comes before
  // month and day, 'T' before the hour, and ':' before minute and second.
  for (int i = 0; i < 6; ++i) {
    if (i > 0 && !Skip(view, at, i == 3 ? "T" : i < 3 ? "-" : ":")) return false;
    if (!ReadDigits(view, at, i == 0 ? 4 : 2, parts[i])) return false;
  }
  ULONGLONG fraction = 0;
  // The fraction is scaled to seven digits, i.e. 100 ns ticks: ".5" gives 5000000 and ".1234567"
  // gives 1234567. An eighth digit is left unread and then fails the 'Z' check.
  if (at < view.size() && view[at] == '.') {
    const size_t start = ++at;
    unsigned digits = 0;
    if (!ReadDigits(view, at, 1, digits, 7)) return false;
    fraction = digits;
    for (size_t read = at - start; read < 7; ++read) fraction *= 10;
  }
  // Nothing may follow the 'Z'.
  if (!Skip(view, at, "Z") || at != view.size()) return false;
  SYSTEMTIME time{};
  time.wYear = static_cast<WORD>(parts[0]);
  time.wMonth = static_cast<WORD>(parts[1]);
  time.wDay = static_cast<WORD>(parts[2]);
  time.wHour = static_cast<WORD>(parts[3]);
  time.wMinute = static_cast<WORD>(parts[4]);
  time.wSecond = static_cast<WORD>(parts[5]);
  FILETIME fileTime{};
  // SystemTimeToFileTime rejects impossible fields, so for example month 13 fails here.
  if (!SystemTimeToFileTime(&time, &fileTime)) return false;
  ticks = TicksFromFileTime(fileTime) + fraction;
  return true;
}

// Inverse of ParseUtcTime. It always writes seven fraction digits, taken from the ticks below one
// second, so ticks ending in 5000000 print ".5000000Z". A value that cannot be converted gives an
// empty string.
std::string FormatUtcTime(ULONGLONG ticks) {
  SYSTEMTIME time{};
  const FILETIME fileTime = FileTimeFromTicks(ticks);
  if (!FileTimeToSystemTime(&fileTime, &time)) return {};
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%07lluZ", time.wYear, time.wMonth, time.wDay,
                time.wHour, time.wMinute, time.wSecond, static_cast<unsigned long long>(ticks % kTicksPerSecond));
  return text;
}

}  // namespace

namespace {

// Serializes Append's read-modify-write within this process; WriteEvents does not take this lock.
std::mutex g_appendLock;

// recordNumber, eventId, eventType, computerName and strings are written only when set or nonzero.
// The message key is always present and holds JSON null when there is no message.
Json::Value ToJson(const Event& event) {
  Json::Value record(Json::objectValue);
  record["timeCreated"] = FormatUtcTime(event.timeCreated);
  record["level"] = event.level;
  record["processId"] = event.processId;
  record["provider"] = event.provider;
  record["message"] = event.message ? Json::Value(*event.message) : Json::Value();
  if (event.recordNumber) record["recordNumber"] = event.recordNumber;
  if (event.eventId) record["eventId"] = event.eventId;
  if (event.eventType) record["eventType"] = *event.eventType;
  if (!event.computerName.empty()) record["computerName"] = event.computerName;
  if (!event.strings.empty()) {
    Json::Value& strings = record["strings"] = Json::Value(Json::arrayValue);
    for (const auto& text : event.strings) strings.append(text);
  }
  return record;
}

}  // namespace

// Returns an empty list when the channel has no file, the file does not read as JSON, or it has no
// "events" array. A record that is not an object, or has no parseable timeCreated, is skipped.
// Other fields keep their defaults when missing or out of range.
std::vector<Event> ReadEvents(const std::string& channel) {
  std::vector<Event> events;
  const fs::path log = FindLog(channel);
  Json::Value root;
  if (log.empty() || ReadMachineJson(log, root) != MachineFileRead::Read || !root["events"].isArray()) return events;
  DWORD lastNumber = 0;
  for (const auto& record : root["events"]) {
    if (!record.isObject()) continue;
    Event event;
    const Json::Value& time = record["timeCreated"];
    if (!time.isString() || !ParseUtcTime(time.asString(), event.timeCreated)) continue;
    const Json::Value& level = record["level"];
    if (level.isUInt() && level.asUInt() <= 0xFF) event.level = static_cast<BYTE>(level.asUInt());
    const Json::Value& pid = record["processId"];
    if (pid.isUInt()) event.processId = pid.asUInt();
    if (record["provider"].isString()) event.provider = record["provider"].asString();
    if (record["message"].isString()) event.message = record["message"].asString();
    const Json::Value& number = record["recordNumber"];
    // A missing or zero record number becomes one more than the previous kept record: records
    // numbered 5, none, none read as 5, 6, 7. A first record with no number becomes 1.
    event.recordNumber = number.isUInt() && number.asUInt() != 0 ? number.asUInt() : lastNumber + 1;
    lastNumber = event.recordNumber;
    if (record["eventId"].isUInt()) event.eventId = record["eventId"].asUInt();
    const Json::Value& type = record["eventType"];
    if (type.isUInt() && type.asUInt() <= 0xFFFF) event.eventType = static_cast<WORD>(type.asUInt());
    if (record["computerName"].isString()) event.computerName = record["computerName"].asString();
    if (record["strings"].isArray())
      for (const auto& text : record["strings"])
        event.strings.push_back(text.isString() ? text.asString() : std::string());
    events.push_back(std::move(event));
  }
  return events;
}

// Replaces the channel's whole file with `events`. An existing file is reused under its own
// spelling; otherwise a new file is made under the mapped name.
bool WriteEvents(const std::string& channel, const std::vector<Event>& events) {
  const std::string name = FileNameOf(channel);
  if (name.empty()) return Fail(ERROR_INVALID_NAME);
  fs::path log = FindLog(channel);
  if (log.empty()) log = MachineFolder("eventlog") / name;
  Json::Value root(Json::objectValue);
  Json::Value& list = root["events"] = Json::Value(Json::arrayValue);
  for (const auto& event : events) list.append(ToJson(event));
  return WriteMachineJson(log, root);
}

// Under g_appendLock it reads the current file, refuses a file whose JSON is invalid or whose
// "events" is not an array, adds the event and writes the whole file back.
bool Append(const std::string& channel, const Event& event) {
  const std::string name = FileNameOf(channel);
  if (name.empty()) return Fail(ERROR_INVALID_NAME);
  std::lock_guard lock(g_appendLock);
  fs::path log = FindLog(channel);
  Json::Value root(Json::objectValue);
  if (log.empty()) {
    log = MachineFolder("eventlog") / name;
  } else if (ReadMachineJson(log, root) == MachineFileRead::Invalid ||
             (root.isMember("events") && !root["events"].isArray())) {
    return Fail(ERROR_INVALID_DATA);  // a damaged log stays as it is
  }
  Event added = event;
  // An event without a record number gets one more than the last record as ReadEvents numbers it,
  // or 1 for an empty log. This reads the file a second time, under the same lock.
  if (!added.recordNumber) {
    const std::vector<Event> held = ReadEvents(channel);
    added.recordNumber = held.empty() ? 1 : held.back().recordNumber + 1;
  }
  // A new file, or one without an "events" key, gets an empty array before the append.
  if (!root["events"].isArray()) root["events"] = Json::Value(Json::arrayValue);
  root["events"].append(ToJson(added));
  return WriteMachineJson(log, root);
}

namespace {

// Every event-log object; EvtClose takes any of them.
class EvtObject : public HandleObject {
 public:
  using HandleObject::HandleObject;
};

// One event handed out by EvtNext: a copy of the event, plus the channel and record ID that
// EvtRender reports.
class EventObject : public EvtObject {
 public:
  EventObject(int fd, Event event, std::string channel, ULONGLONG recordId)
      : EvtObject(fd), event(std::move(event)), channel(std::move(channel)), recordId(recordId) {}
  const Event event;
  const std::string channel;
  const ULONGLONG recordId;
};

// An event paired with its record ID, both fixed when the query runs.
struct Match {
  Event event;
  ULONGLONG recordId;
};

// The matches of one EvtQuery, handed out in order by Next. The lock keeps the cursor consistent
// when several threads call EvtNext on the same handle.
class ResultSetObject : public EvtObject {
 public:
  ResultSetObject(int fd, std::string channel, std::vector<Match> matches)
      : EvtObject(fd), channel(std::move(channel)), m_matches(std::move(matches)) {}

  const std::string channel;

  bool Next(Match& match) {
    std::lock_guard lock(m_lock);
    // Once the cursor passes the end it stays there, so every later call returns false.
    if (m_next >= m_matches.size()) return false;
    match = m_matches[m_next++];
    return true;
  }

 private:
  std::mutex m_lock;
  std::vector<Match> m_matches;
  size_t m_next = 0;
};

// Holds nothing. Its type alone shows that a handle came from EvtCreateRenderContext, which
// EvtRender checks.
class RenderContextObject : public EvtObject {
 public:
  using EvtObject::EvtObject;
};

// Holds nothing. Its type alone shows that a handle came from EvtOpenPublisherMetadata, which
// EvtFormatMessage checks.
class PublisherObject : public EvtObject {
 public:
  using EvtObject::EvtObject;
};

// A fresh descriptor to carry an object that has none of its own.
template <typename T, typename... Args>
EVT_HANDLE Register(Args&&... args) {
  // The object needs a descriptor of its own for the handle table, and a close-on-exec eventfd
  // provides one. If it cannot be made, the errno is mapped to the last error and the handle is
  // null.
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return FailWithErrno(errno), nullptr;
  return RegisterHandle(std::make_shared<T>(fd, std::forward<Args>(args)...));
}

// Levels 1 and 2 are errors, 3 is a warning, and every other level, 0 and 4 upward included, is
// information.
WORD TypeOfLevel(BYTE level) {
  if (level == 1 || level == 2) return EVENTLOG_ERROR_TYPE;
  return level == 3 ? EVENTLOG_WARNING_TYPE : EVENTLOG_INFORMATION_TYPE;
}

// Appends `text` as UTF-16 with a terminating zero; the resize already zero-fills, so only the
// characters are copied.
void PutText(std::vector<BYTE>& record, const std::wstring& text) {
  const size_t at = record.size();
  record.resize(at + (text.size() + 1) * sizeof(WCHAR), 0);
  std::memcpy(record.data() + at, text.data(), text.size() * sizeof(WCHAR));
}

// The EVENTLOGRECORD of an event, with no user SID and no data.
std::vector<BYTE> RecordOf(const Event& event) {
  // Layout: the header, the provider name, the computer name, the insertion strings, padding to 4
  // bytes, then the total length repeated as the last DWORD. The SID offset equals the string
  // offset, and the data offset marks empty data at the end of the padding.
  std::vector<BYTE> record(sizeof(EVENTLOGRECORD), 0);
  PutText(record, FromUtf8(event.provider));
  PutText(record, FromUtf8(event.computerName.empty() ? ToUtf8(ComputerName()) : event.computerName));
  const size_t stringOffset = record.size();
  for (const auto& text : event.strings) PutText(record, FromUtf8(text));
  // Rounds up to a multiple of four, e.g. 90 bytes become 92.
  record.resize((record.size() + 3) / 4 * 4, 0);
  const size_t dataOffset = record.size();
  // The length counts the trailing DWORD that repeats it.
  const DWORD length = static_cast<DWORD>(record.size() + sizeof(DWORD));
  record.resize(length, 0);
  std::memcpy(record.data() + length - sizeof(DWORD), &length, sizeof length);
  // TimeGenerated counts seconds from 1970, while FILETIME seconds count from 1601, and kTo1970 is
  // the gap between them. Earlier times become 0, and later ones stop at 0xFFFFFFFF.
  const ULONGLONG seconds = event.timeCreated / kTicksPerSecond;
  constexpr ULONGLONG kTo1970 = 11644473600ULL;
  const DWORD time = seconds > kTo1970 ? static_cast<DWORD>(std::min<ULONGLONG>(seconds - kTo1970, 0xFFFFFFFF)) : 0;
  EVENTLOGRECORD header{};
  header.Length = length;
  header.Reserved = 0x654c664c;
  header.RecordNumber = event.recordNumber;
  header.TimeGenerated = time;
  header.TimeWritten = time;
  header.EventID = event.eventId;
  // An explicit eventType wins; otherwise the type follows the level.
  header.EventType = event.eventType ? *event.eventType : TypeOfLevel(event.level);
  header.NumStrings = static_cast<WORD>(std::min<size_t>(event.strings.size(), 0xFFFF));
  header.StringOffset = static_cast<DWORD>(stringOffset);
  header.UserSidOffset = static_cast<DWORD>(stringOffset);
  header.DataOffset = static_cast<DWORD>(dataOffset);
  std::memcpy(record.data(), &header, sizeof header);
  return record;
}

// A snapshot of one channel's events, read by ReadEventLogW. Sequential reads continue from
// m_last.
class ClassicLogObject : public HandleObject {
 public:
  ClassicLogObject(int fd, std::vector<Event> events) : HandleObject(fd), m_events(std::move(events)) {}

  // A seek read starts at the record whose number equals recordOffset. A sequential read goes one
  // step past the last record read, or starts at the first record (forwards) or the last
  // (backwards). Whole records are copied, moving in the chosen direction, until the next one does
  // not fit.
  BOOL Read(DWORD flags, DWORD recordOffset, BYTE* buffer, DWORD size, DWORD* read, DWORD* needed) {
    std::lock_guard lock(m_lock);
    const bool backwards = flags & EVENTLOG_BACKWARDS_READ;
    const ptrdiff_t step = backwards ? -1 : 1;
    ptrdiff_t at;
    if (flags & EVENTLOG_SEEK_READ) {
      const auto found = std::find_if(m_events.begin(), m_events.end(),
                                      [&](const Event& event) { return event.recordNumber == recordOffset; });
      if (found == m_events.end()) return Fail(ERROR_INVALID_PARAMETER);
      at = found - m_events.begin();
    } else if (m_last) {
      at = *m_last + step;
    } else {
      at = backwards ? static_cast<ptrdiff_t>(m_events.size()) - 1 : 0;
    }
    DWORD filled = 0;
    for (; at >= 0 && at < static_cast<ptrdiff_t>(m_events.size()); at += step) {
      const std::vector<BYTE> record = RecordOf(m_events[at]);
      // A record that does not fit ends the read if at least one record was copied. If none was,
      // the caller learns the needed size: a 120-byte record into a 100-byte buffer fails with
      // 120, and m_last is unchanged, so a retry resumes at the same record.
      if (record.size() > size - filled) {
        if (filled) break;
        *needed = static_cast<DWORD>(record.size());
        return Fail(ERROR_INSUFFICIENT_BUFFER);
      }
      std::memcpy(buffer + filled, record.data(), record.size());
      filled += static_cast<DWORD>(record.size());
      // Updated for each copied record, so the next sequential read starts after the last record
      // that fit.
      m_last = at;
    }
    *read = filled;
    // Nothing copied means the cursor ran past the end.
    return filled ? TRUE : Fail(ERROR_HANDLE_EOF);
  }

 private:
  std::mutex m_lock;
  const std::vector<Event> m_events;
  std::optional<ptrdiff_t> m_last;  // the index of the record read last
};

// The one query form this log understands: the levels and, optionally, the start time.
bool ParseQuery(const std::wstring& query, std::vector<BYTE>& levels, ULONGLONG& since) {
  // Accepts only "*[System[(Level=A or Level=B ...)]]", or the same with ") and
  // TimeCreated[@SystemTime >= 'TIME']]]" in place of the closing ")]]". Each level has one to
  // three digits and is at most 255, and TIME must be in ParseUtcTime's format.
  const std::wstring_view view(query);
  size_t at = 0;
  if (!Skip(view, at, "*[System[(")) return false;
  for (;;) {
    unsigned value = 0;
    if (!Skip(view, at, "Level=") || !ReadDigits(view, at, 1, value, 3) || value > 0xFF) return false;
    levels.push_back(static_cast<BYTE>(value));
    if (!view.substr(at).starts_with(L" or ")) break;
    at += 4;
  }
  // `since` keeps the caller's 0 here.
  if (view.substr(at) == L")]]") return true;  // no start time: every event of those levels
  if (!Skip(view, at, ") and TimeCreated[@SystemTime >= '")) return false;
  const size_t end = view.find(L'\'', at);
  if (end == std::wstring_view::npos || view.substr(end) != L"']]]") return false;
  return ParseUtcTime(ToUtf8(view.substr(at, end - at)), since);
}

}  // namespace
}  // namespace Platform::EventLog

using namespace Platform;
using namespace Platform::EventLog;

// Handles local channel-path queries only: a session handle, a null path or query, or a missing
// EvtQueryChannelPath fails. Matching events are copied now, together with their record numbers,
// and EvtQueryReverseDirection simply reverses that list.
EVT_HANDLE EvtQuery(EVT_HANDLE session, LPCWSTR path, LPCWSTR query, DWORD flags) {
  if (session || !path || !query || !(flags & EvtQueryChannelPath)) return Fail(ERROR_INVALID_PARAMETER), nullptr;
  const std::string channel = ToUtf8(path);
  // An unknown channel fails before the query text is parsed, so it reports channel-not-found even
  // when the query is also bad.
  if (FindLog(channel).empty()) return Fail(ERROR_EVT_CHANNEL_NOT_FOUND), nullptr;
  std::vector<BYTE> levels;
  ULONGLONG since = 0;
  if (!ParseQuery(query, levels, since)) return Fail(ERROR_EVT_INVALID_QUERY), nullptr;
  std::vector<Match> matching;
  const std::vector<Event> events = ReadEvents(channel);
  for (const Event& event : events) {
    // Keeps events created at or after `since` whose level is one of those listed.
    if (event.timeCreated < since || std::find(levels.begin(), levels.end(), event.level) == levels.end()) continue;
    matching.push_back({event, event.recordNumber});
  }
  if (flags & EvtQueryReverseDirection) std::reverse(matching.begin(), matching.end());
  return Register<ResultSetObject>(channel, std::move(matching));
}

// The timeout is unused because the matches are already in memory. If registering a handle fails,
// the handles already made are still returned; ERROR_NO_MORE_ITEMS is reported only when none were
// made.
BOOL EvtNext(EVT_HANDLE resultSet, DWORD eventsSize, PEVT_HANDLE events, DWORD /*timeout*/, DWORD flags,
             PDWORD returned) {
  if (!events || !returned || eventsSize == 0 || flags != 0) return Fail(ERROR_INVALID_PARAMETER);
  *returned = 0;
  auto set = LookupHandleAs<ResultSetObject>(resultSet);
  if (!set) return FALSE;
  Match next;
  while (*returned < eventsSize && set->Next(next)) {
    EVT_HANDLE handle = Register<EventObject>(next.event, set->channel, next.recordId);
    if (!handle) break;
    events[(*returned)++] = handle;
  }
  return *returned ? TRUE : Fail(ERROR_NO_MORE_ITEMS);
}

// Only the system-property context without value paths is supported.
EVT_HANDLE EvtCreateRenderContext(DWORD valuePathsCount, LPCWSTR* valuePaths, DWORD flags) {
  if (flags != EvtRenderContextSystem || valuePathsCount != 0 || valuePaths)
    return Fail(ERROR_INVALID_PARAMETER), nullptr;
  return Register<RenderContextObject>();
}

// Writes EvtSystemPropertyIdEND variants, followed by the provider and channel strings they point
// to. The size is stored before the buffer check, so a first call with no buffer learns it.
// Properties that are not set stay zeroed, which is EvtVarTypeNull.
BOOL EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, DWORD flags, DWORD bufferSize, PVOID buffer,
               PDWORD bufferUsed, PDWORD propertyCount) {
  if (!bufferUsed || !propertyCount || flags != EvtRenderEventValues) return Fail(ERROR_INVALID_PARAMETER);
  if (!LookupHandleAs<RenderContextObject>(context)) return FALSE;
  auto event = LookupHandleAs<EventObject>(fragment);
  if (!event) return FALSE;
  const std::wstring provider = FromUtf8(event->event.provider);
  const std::wstring channel = FromUtf8(event->channel);
  constexpr size_t variants = EvtSystemPropertyIdEND * sizeof(EVT_VARIANT);
  const size_t providerBytes = (provider.size() + 1) * sizeof(wchar_t);
  // Provider "App" and channel "Application" need the variants plus 4 and 12 wide characters, each
  // count including its terminator.
  const size_t needed = variants + providerBytes + (channel.size() + 1) * sizeof(wchar_t);
  *bufferUsed = static_cast<DWORD>(needed);
  *propertyCount = EvtSystemPropertyIdEND;
  if (!buffer || bufferSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  auto* bytes = static_cast<unsigned char*>(buffer);
  auto* values = static_cast<EVT_VARIANT*>(buffer);
  std::memset(buffer, 0, needed);
  auto* providerText = reinterpret_cast<wchar_t*>(bytes + variants);
  auto* channelText = reinterpret_cast<wchar_t*>(bytes + variants + providerBytes);
  std::copy(provider.begin(), provider.end(), providerText);
  std::copy(channel.begin(), channel.end(), channelText);
  // An empty provider leaves its variant null rather than pointing to an empty string.
  if (!provider.empty()) {
    values[EvtSystemProviderName].StringVal = providerText;
    values[EvtSystemProviderName].Type = EvtVarTypeString;
  }
  values[EvtSystemLevel].ByteVal = event->event.level;
  values[EvtSystemLevel].Type = EvtVarTypeByte;
  values[EvtSystemTimeCreated].FileTimeVal = event->event.timeCreated;
  values[EvtSystemTimeCreated].Type = EvtVarTypeFileTime;
  values[EvtSystemEventRecordId].UInt64Val = event->recordId;
  values[EvtSystemEventRecordId].Type = EvtVarTypeUInt64;
  values[EvtSystemProcessID].UInt32Val = event->event.processId;
  values[EvtSystemProcessID].Type = EvtVarTypeUInt32;
  values[EvtSystemChannel].StringVal = channelText;
  values[EvtSystemChannel].Type = EvtVarTypeString;
  return TRUE;
}

// Requires a nonempty publisher ID, but the handle keeps nothing from it; EvtFormatMessage uses
// only the event's stored message.
EVT_HANDLE EvtOpenPublisherMetadata(EVT_HANDLE session, LPCWSTR publisherId, LPCWSTR logFilePath, LCID /*locale*/,
                                    DWORD flags) {
  if (session || logFilePath || flags != 0 || !publisherId || !*publisherId)
    return Fail(ERROR_INVALID_PARAMETER), nullptr;
  return Register<PublisherObject>();
}

// Only whole-event formatting without values is supported, and the text is the event's stored
// message. bufferUsed counts wide characters including the terminator ("Hi" needs 3) and is set
// before the buffer check, so a sizing call learns it.
BOOL EvtFormatMessage(EVT_HANDLE publisherMetadata, EVT_HANDLE event, DWORD messageId, DWORD valueCount,
                      PEVT_VARIANT values, DWORD flags, DWORD bufferSize, LPWSTR buffer, PDWORD bufferUsed) {
  if (!bufferUsed || flags != EvtFormatMessageEvent || messageId != 0 || valueCount != 0 || values)
    return Fail(ERROR_INVALID_PARAMETER);
  *bufferUsed = 0;
  // A null publisher handle is accepted; a non-null one must be a PublisherObject.
  if (publisherMetadata && !LookupHandleAs<PublisherObject>(publisherMetadata)) return FALSE;
  auto object = LookupHandleAs<EventObject>(event);
  if (!object) return FALSE;
  // An event stored with a null message has nothing to format.
  if (!object->event.message) return Fail(ERROR_EVT_MESSAGE_NOT_FOUND);
  const std::wstring message = FromUtf8(*object->event.message);
  *bufferUsed = static_cast<DWORD>(message.size() + 1);
  if (!buffer || bufferSize < message.size() + 1) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::copy(message.begin(), message.end(), buffer);
  buffer[message.size()] = L'\0';
  return TRUE;
}

BOOL EvtClose(EVT_HANDLE object) {
  // Only event-log API objects are closed here; a classic log handle or any other handle fails the
  // lookup.
  if (!LookupHandleAs<EvtObject>(object)) return FALSE;
  return CloseHandle(object);
}

// Local machine only. A source name that maps to no file name is rejected. A valid name with no
// log falls back to Application. The handle holds a snapshot taken now.
HANDLE OpenEventLogW(LPCWSTR uncServerName, LPCWSTR sourceName) {
  if ((uncServerName && *uncServerName) || !sourceName) return Fail(ERROR_INVALID_PARAMETER), nullptr;
  std::string channel = ToUtf8(sourceName);
  if (FileNameOf(channel).empty()) return Fail(ERROR_INVALID_PARAMETER), nullptr;
  if (FindLog(channel).empty()) channel = "Application";
  return Register<ClassicLogObject>(ReadEvents(channel));
}

BOOL ReadEventLogW(HANDLE eventLog, DWORD readFlags, DWORD recordOffset, LPVOID buffer, DWORD numberOfBytesToRead,
                   DWORD* numberOfBytesRead, DWORD* minNumberOfBytesNeeded) {
  const DWORD mode = readFlags & (EVENTLOG_SEQUENTIAL_READ | EVENTLOG_SEEK_READ);
  const DWORD direction = readFlags & (EVENTLOG_FORWARDS_READ | EVENTLOG_BACKWARDS_READ);
  // Exactly one mode bit and one direction bit are allowed, and no other bits: sequential plus
  // forwards passes, while both directions or an extra flag fail. A null buffer is allowed only
  // with a size of 0.
  if (!numberOfBytesRead || !minNumberOfBytesNeeded || (!buffer && numberOfBytesToRead) ||
      (mode != EVENTLOG_SEQUENTIAL_READ && mode != EVENTLOG_SEEK_READ) ||
      (direction != EVENTLOG_FORWARDS_READ && direction != EVENTLOG_BACKWARDS_READ) || readFlags != (mode | direction))
    return Fail(ERROR_INVALID_PARAMETER);
  *numberOfBytesRead = 0;
  *minNumberOfBytesNeeded = 0;
  auto log = LookupHandleAs<ClassicLogObject>(eventLog);
  if (!log) return FALSE;
  return log->Read(readFlags, recordOffset, static_cast<BYTE*>(buffer), numberOfBytesToRead, numberOfBytesRead,
                   minNumberOfBytesNeeded);
}

// Accepts only handles made by OpenEventLogW.
BOOL CloseEventLog(HANDLE eventLog) {
  if (!LookupHandleAs<ClassicLogObject>(eventLog)) return FALSE;
  return CloseHandle(eventLog);
}
