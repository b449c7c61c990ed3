/*
 * Exports selected crash records from the Windows event logs into one CSV file. EventLogExport
 * runs one pass per log through ExportSource. Each pass reads a log newest first through a single
 * reused EventLogRec. ReadNext fetches a record's bytes and Parse copies the header fields and the
 * two names that follow it. The pass filters records by time, type, source and id and appends each
 * match as a UTF-8 line.
 */
#include "telemetry/event_log_export.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/string_utils.h"
#include "platform/core/system_root.h"
#include "platform/tracing/event_log.h"
#include "platform/windows.h"

namespace Velqa::Tarvex {
namespace {

constexpr std::uint32_t kErrorOpenFailed = 1006;  // ERROR_FILE_INVALID
constexpr std::size_t kHeaderSize = sizeof(EVENTLOGRECORD);

// Type 0 maps to "Critical"; any type not listed, such as 8 or 16, gets an empty Level field.
const std::map<std::uint16_t, std::wstring>& LevelNames() {
  static const std::map<std::uint16_t, std::wstring> names = {
      {0, L"Critical"}, {1, L"Error"}, {2, L"Warning"}, {4, L"Information"}};
  return names;
}

}  // namespace

std::wstring FormatLocalTime(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // Returns an empty text when the seconds cannot be converted; 0 gives "1970-01-01T00:00:00".
  if (!gmtime_r(&time, &parts)) return {};
  wchar_t text[64];
  std::swprintf(text, 64, L"%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

EventLogRec::EventLogRec(std::wstring logName) : m_logName(std::move(logName)) {}

std::uint32_t EventLogRec::ReadNext(HANDLE eventLog) {
  if (!eventLog || eventLog == INVALID_HANDLE_VALUE) return ERROR_INVALID_PARAMETER;
  std::vector<BYTE> buffer(kHeaderSize);
  DWORD read = 0, needed = 0;
  constexpr DWORD kFlags = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ;
  // The first read offers only a header-sized buffer; when the record is longer, the call fails
  // with ERROR_INSUFFICIENT_BUFFER and `needed` gives the size for the second read.
  if (!ReadEventLogW(eventLog, kFlags, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed)) {
    // Any other failure is returned, and the export loop stops at the first nonzero result.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return GetLastError();
    buffer.resize(needed);
    if (!ReadEventLogW(eventLog, kFlags, 0, buffer.data(), needed, &read, &needed)) return GetLastError();
  }
  buffer.resize(read);
  Parse(std::move(buffer));
  return 0;
}

void EventLogRec::Parse(std::vector<BYTE> record) {
  std::uint32_t length = 0;
  if (record.size() < sizeof length) return;
  std::memcpy(&length, record.data(), sizeof length);
  // The length stored in the record must fit the bytes read and cover at least the header;
  // otherwise nothing is changed.
  if (record.size() < length || length < kHeaderSize) return;
  record.resize(record.size() + 3, 0);
  EVENTLOGRECORD header;
  std::memcpy(&header, record.data(), sizeof header);
  m_buffer = std::move(record);
  m_length = header.Length;
  m_recordNumber = header.RecordNumber;
  m_timeGenerated = header.TimeGenerated;
  m_timeWritten = header.TimeWritten;
  // Only the low 16 bits are kept, so for example 0x400003E9 reads as 1001 and matches the
  // exported id list.
  m_eventId = header.EventID & 0xFFFF;
  m_eventType = header.EventType;
  m_numStrings = header.NumStrings;
  m_eventCategory = header.EventCategory;
  m_closingRecordNumber = header.ClosingRecordNumber;
  m_stringOffset = header.StringOffset;
  m_dataLength = header.DataLength;
  m_dataOffset = header.DataOffset;
  m_sourceName.clear();
  m_computerName.clear();
  if (m_length > kHeaderSize) {
    std::size_t next = 0;
    // The source name starts right after the fixed header, and the computer name follows the
    // source name's terminator.
    m_sourceName = TextAt(kHeaderSize, next);
    if (next < m_length) m_computerName = TextAt(next, next);
  }
}

std::wstring EventLogRec::TextAt(std::size_t offset, std::size_t& next) const {
  std::wstring text;
  std::size_t at = offset;
  // Units that lie whole inside the record; the text ends at a zero or the record's end.
  while (at + sizeof(wchar_t) <= m_length) {
    wchar_t unit;
    std::memcpy(&unit, m_buffer.data() + at, sizeof unit);
    at += sizeof unit;
    if (unit == 0) break;
    text += unit;
  }
  next = at;
  return text;
}

std::wstring EventLogRec::GetInsertionStrings() const {
  if (m_sourceName.empty() || m_eventId == 0 || m_numStrings == 0) return {};
  // Strings outside the record give no message rather than bytes of another.
  if (m_stringOffset < kHeaderSize || m_stringOffset >= m_length) return {};
  std::wstring message;
  std::size_t at = m_stringOffset;
  // Stops after NumStrings strings or at the record's end, whichever comes first; two strings "a"
  // and "b" give "a && b && ".
  for (std::uint16_t taken = 0; taken < m_numStrings && at + sizeof(wchar_t) <= m_length; ++taken) {
    message += TextAt(at, at);
    message += L" && ";
  }
  return message;
}

bool EventLogRec::IsSource(const std::wstring& name) const { return m_sourceName == name; }

std::wstring EventLogRec::ToCsvLine() const {
  const auto level = LevelNames().find(m_eventType);
  return m_logName + L"," + std::to_wstring(m_recordNumber) + L"," +
         (level == LevelNames().end() ? std::wstring() : level->second) + L"," + FormatLocalTime(m_timeWritten) +
         L"," + std::to_wstring(m_eventId) + L"," + m_sourceName + L"," + m_computerName + L"," +
         GetInsertionStrings();
}

EventLogExport::EventLogExport(std::wstring folder)
    : m_folder(std::move(folder)), m_csvPath(m_folder + L"\\EventlogCsv.csv") {}

std::uint32_t EventLogExport::Export(std::int32_t days) {
  // Every export starts a new file: one left by an earlier run would otherwise
  // gain this run's lines without a header.
  if (GetFileAttributesW(m_csvPath.c_str()) != INVALID_FILE_ATTRIBUTES && !DeleteFileW(m_csvPath.c_str()))
    return GetLastError();
  std::uint32_t exported = 0;
  // The Application pass runs only when the System pass succeeds and takes at least one record;
  // otherwise the System status, often 0, is returned.
  const std::uint32_t status = ExportSource(L"System", L"BugCheck", 1, {1001}, days, exported);
  if (status != 0 || exported == 0) return status;
  return ExportSource(L"Application", L"Windows Error Reporting", 4, {1001}, days, exported);
}

std::uint32_t EventLogExport::ExportSource(const std::wstring& log, const std::wstring& source,
                                           std::uint16_t typeMask, const std::vector<std::uint32_t>& eventIds,
                                           std::int32_t days, std::uint32_t& exported) {
  exported = 0;
  if (days < 1 || days > 365) return ERROR_INVALID_PARAMETER;
  HANDLE eventLog = OpenEventLogW(nullptr, log.c_str());
  if (!eventLog) return GetLastError();
  // For example, days 7 sets the cutoff 604800 seconds before now.
  const std::int64_t cutoff = static_cast<std::int64_t>(std::time(nullptr)) - std::int64_t{days} * 86400;
  std::filesystem::path host;
  if (!Platform::ToHostPath(m_csvPath, host)) {
    const DWORD error = GetLastError();
    CloseEventLog(eventLog);
    return error;
  }
  std::error_code error;
  const auto status = std::filesystem::status(host, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    CloseEventLog(eventLog);
    return static_cast<std::uint32_t>(error.value());
  }
  // A file already present is taken to have its header, so the second pass appends its lines under
  // the first pass's header.
  bool headerWritten = std::filesystem::exists(status);
  std::ofstream csv(host, std::ios::binary | std::ios::app);
  if (!csv.is_open()) {
    CloseEventLog(eventLog);
    return kErrorOpenFailed;
  }
  EventLogRec record(log);
  while (record.ReadNext(eventLog) == 0) {
    // Records come newest first, so the first one written at or before the cutoff ends the pass; a
    // failed stream also ends it.
    if (record.GetTimeWritten() <= cutoff || !csv.good()) break;
    // A record passes when its type shares a bit with the mask or its type is 0; mask 1 keeps
    // errors and mask 4 keeps informational records.
    if ((record.GetEventType() & typeMask) == 0 && record.GetEventType() != 0) continue;
    if (!record.IsSource(source)) continue;
    if (std::find(eventIds.begin(), eventIds.end(), record.GetEventId()) == eventIds.end()) continue;
    const std::wstring line = record.ToCsvLine();
    if (!headerWritten) {
      // The header goes out only before the first matching line, so a pass without matches creates
      // an empty file.
      csv << kHeader << "\r\n";
      csv.flush();
      headerWritten = true;
    }
    try {
      csv << WideToUtf8(line) << "\r\n";
    } catch (const std::exception&) {
      // A line that is no valid text is left out, yet counts.
    }
    // The count rises for every match, including a line dropped by the conversion, and the pass
    // ends once it exceeds kRecordLimit.
    if (++exported > kRecordLimit) break;
  }
  csv.close();
  CloseEventLog(eventLog);
  return 0;
}

}  // namespace Velqa::Tarvex
