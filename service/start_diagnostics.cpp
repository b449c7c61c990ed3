/*
 * Gathers support text for the service log around a start. GetLoadedMinifilters walks the filter
 * manager's list by first asking each record's size and then reading it, and prints each filter's
 * name and altitude. LogStartFailureDiagnostics lists the executables and libraries of two folders
 * with version and SHA-256, then logs the System and Application event logs. For those logs,
 * GetErrorAndWarningEvents builds a query for recent error and warning events and hands the query
 * handle to RenderEventRecords, which renders each event's system values and message. The public
 * functions log or return failures as text or an empty list rather than passing them on.
 */
#include "service/start_diagnostics.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "common/conversion_exception.h"
#include "common/crypto_hash.h"
#include "common/data_folders.h"
#include "common/logging.h"
#include "common/os_info.h"
#include "common/string_utils.h"
#include "platform/core/clock.h"
#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/files/filter_manager.h"

namespace Velqa::Tarvex {
namespace {

namespace fs = std::filesystem;

const Logging::Logger g_log("Tarvex");

// Width in characters that the filter name column is padded to, so the altitudes line up; a longer
// name is never cut and simply pushes its altitude to the right.
constexpr std::size_t kNameField = 25;
constexpr std::size_t kMaxEventRecords = 100;
constexpr EventLogDuration kEventLookBack{1728000000000LL};  // 48 hours
// Any shorter look-back, zero and negative included, is raised to this in
// GetErrorAndWarningEvents.
constexpr std::int64_t kMinimumLookBackSeconds = 5;
// The path argument is taken as a channel name such as "System", and results come newest first, so
// the record cap keeps the most recent events.
constexpr DWORD kQueryFlags = EvtQueryChannelPath | EvtQueryReverseDirection;
// The filter enumeration calls report HRESULTs, so the Win32 buffer-size code is wrapped once here
// to compare against them.
constexpr HRESULT kInsufficientBuffer = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

// ---- loaded filters ----

std::string Utf16ToUtf8(std::u16string_view units) {
  bool valid = false;
  // Invalid input is reported through `valid` rather than thrown; the check below turns it into a
  // ConversionException carrying the text and ERROR_NO_UNICODE_TRANSLATION.
  const std::wstring text = Platform::FromUtf16(units, &valid);
  if (!valid) throw ConversionException("Invalid UTF-16 text", ConversionException::Input(text), ERROR_NO_UNICODE_TRANSLATION);
  return WideToUtf8(text);
}

// Each unit becomes four upper-case hex digits, with units separated by one blank: units 0x41 and
// 0x42 give "HEX[0041 0042]", and an empty name gives "HEX[]".
std::string HexName(std::u16string_view units) {
  std::string text = "HEX[";
  for (std::size_t i = 0; i < units.size(); ++i)
    text += fmt::format("{}{:04X}", i == 0 ? "" : " ", static_cast<unsigned>(units[i]));
  return text + "]";
}

// Falls back to the hex form only when conversion throws, so a filter name is always shown in some
// form. The altitude in AppendFilter is converted without this fallback, and a failure there
// reaches the catch in GetLoadedMinifilters.
std::string NameText(std::u16string_view units) {
  try {
    return Utf16ToUtf8(units);
  } catch (const std::exception&) {
    try {
      return HexName(units);
    } catch (const std::exception& e) {
      return std::string("Unable to get hex representation. Error: ") + e.what();
    }
  }
}

// Blanks up to the width in characters, not bytes.
std::string PadRight(std::string text, std::size_t width) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is one per code
  // point: "fltä" is 5 bytes but 4 characters, so width 25 appends 21 blanks.
  const auto characters = static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  if (characters < width) text.append(width - characters, ' ');
  return text;
}

// A text of the record; a field that points outside the record counts as absent.
std::u16string RecordText(const std::vector<unsigned char>& record, USHORT offset, USHORT length) {
  // The sum is formed in size_t so two USHORTs cannot wrap: offset 0xFFF0 with length 0x20 gives
  // 0x10010, which exceeds any smaller record and yields an empty text.
  if (std::size_t{offset} + length > record.size()) return {};
  // Lengths are in bytes, so a 10-byte field gives 5 units; an odd trailing byte is dropped by the
  // division.
  std::u16string units(length / sizeof(char16_t), u'\0');
  std::memcpy(units.data(), record.data() + offset, units.size() * sizeof(char16_t));
  return units;
}

void AppendFilter(std::string& text, const std::vector<unsigned char>& record) {
  FILTER_AGGREGATE_STANDARD_INFORMATION info{};
  // Copies the fixed header out of the byte buffer instead of casting, so the vector's alignment
  // does not matter. The caller has already checked that the record is at least this large.
  std::memcpy(&info, record.data(), sizeof info);
  std::u16string name, altitude;
  // A record with neither flag keeps both texts empty and is listed as two spaces followed by 25
  // blanks.
  if (info.Flags & FLTFL_ASI_IS_MINIFILTER) {
    const auto& mini = info.Type.MiniFilter;
    name = RecordText(record, mini.FilterNameBufferOffset, mini.FilterNameLength);
    altitude = RecordText(record, mini.FilterAltitudeBufferOffset, mini.FilterAltitudeLength);
  } else if (info.Flags & FLTFL_ASI_IS_LEGACYFILTER) {
    const auto& legacy = info.Type.LegacyFilter;
    name = RecordText(record, legacy.FilterNameBufferOffset, legacy.FilterNameLength);
    altitude = RecordText(record, legacy.FilterAltitudeBufferOffset, legacy.FilterAltitudeLength);
  }
  text += "  " + PadRight(NameText(name), kNameField) + Utf16ToUtf8(altitude) + "\n";
}

// Closes the enumeration on every way out of GetLoadedMinifilters, throws included; both the
// invalid value and null count as "nothing opened".
struct FilterFindCloser {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~FilterFindCloser() {
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) FilterFindClose(handle);
  }
};

// ---- event logs ----

struct EvtHandleCloser {
  // unique_ptr calls this only for a non-null handle, so a null publisher handed to
  // RenderEventRecords is never passed to EvtClose.
  void operator()(void* handle) const { EvtClose(handle); }
};
using EvtOwner = std::unique_ptr<void, EvtHandleCloser>;

std::string LocalTimeText(ULONGLONG fileTimeTicks) {
  const FILETIME fileTime = Platform::FileTimeFromTicks(fileTimeTicks);
  SYSTEMTIME utc{}, local{};
  FileTimeToSystemTime(&fileTime, &utc);
  // If conversion to local time fails, the UTC fields are printed instead, with nothing marking
  // the difference.
  const SYSTEMTIME& shown = SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ? local : utc;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", shown.wYear, shown.wMonth, shown.wDay, shown.wHour,
                     shown.wMinute, shown.wSecond, shown.wMilliseconds);
}

// The event's message; empty when it cannot be formatted, the error in `error`.
std::wstring FormatEventMessage(EVT_HANDLE publisher, EVT_HANDLE event, DWORD& error) {
  DWORD size = 0;
  // The first call has no buffer and only asks for the size in wide characters. Any error other
  // than an insufficient buffer ends the function with an empty message and that error.
  if (!EvtFormatMessage(publisher, event, 0, 0, nullptr, EvtFormatMessageEvent, 0, nullptr, &size) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    error = GetLastError();
    return {};
  }
  std::wstring message(size, L'\0');
  if (!EvtFormatMessage(publisher, event, 0, 0, nullptr, EvtFormatMessageEvent, size, message.data(), &size)) {
    error = GetLastError();
    return {};
  }
  error = GetLastError();
  // The reported size includes the terminator; cutting at the first null drops it, along with
  // anything after it.
  message.resize(std::wcslen(message.c_str()));
  return message;
}

}  // namespace

std::string GetLoadedMinifilters() {
  // Starts with a line feed so that the list begins on its own line after the caller's "Loaded
  // minifilters: " prefix.
  std::string text = "\n";
  try {
    DWORD size = 0;
    FilterFindCloser find;
    // The zero-size probe is expected to fail with an insufficient buffer and report the needed
    // size. Any other result, success included, or a size below the fixed header, takes the
    // failure path with the last Win32 error.
    if (FilterFindFirst(FilterAggregateStandardInformation, nullptr, 0, &size, &find.handle) != kInsufficientBuffer ||
        size < sizeof(FILTER_AGGREGATE_STANDARD_INFORMATION))
      throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(), "FilterFindFirst failed");
    std::vector<unsigned char> record(size);
    HRESULT result = FilterFindFirst(FilterAggregateStandardInformation, record.data(), size, &size, &find.handle);
    // Each further record is probed and then read in the same way. The loop ends as soon as a
    // probe reports anything other than an insufficient buffer, which is how the end of the list
    // shows up.
    while (result == S_OK) {
      AppendFilter(text, record);
      result = FilterFindNext(find.handle, FilterAggregateStandardInformation, nullptr, 0, &size);
      if (result != kInsufficientBuffer || size < sizeof(FILTER_AGGREGATE_STANDARD_INFORMATION)) break;
      record.assign(size, 0);
      result = FilterFindNext(find.handle, FilterAggregateStandardInformation, record.data(), size, &size);
    }
  } catch (const std::exception& e) {
    text += "Failed to retrieve loaded minifilters. Error ";
    text += e.what();
  }
  return text;
}

void LogBinaryFileDiagnostics(const std::wstring& folder) {
  try {
    Logging::Log(g_log, Logging::LogSeverity::Information, "Collecting binary file diagnostics from: {}",
                 PathToUtf8(folder));
    fs::path host;
    // A folder that cannot be converted is reported once, through the outer catch, with the last
    // Win32 error.
    if (!Platform::ToHostPath(folder, host))
      throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(), "Invalid folder path");
    // Lists only the direct entries, with no recursion. An error from the iterator itself ends the
    // whole listing in the outer catch, while an error on a single file is logged in the inner
    // one.
    for (const fs::directory_entry& entry : fs::directory_iterator(host)) {
      std::error_code ec;
      // The error_code overload makes an entry whose status cannot be read count as "not a regular
      // file", so it is skipped instead of thrown.
      if (!entry.is_regular_file(ec)) continue;
      const fs::path extension = entry.path().extension();
      // fs::path comparison is case-sensitive, so "APP.EXE" is not listed.
      if (extension != ".exe" && extension != ".dll") continue;
      // Filled from the host path first, so a failure before the joined path exists still names
      // the file in its log line.
      std::string shownPath = Platform::ToUtf8(Platform::ToWindowsPath(entry.path()));
      try {
        // The shown and hashed path is rebuilt from the caller's folder spelling plus the file
        // name.
        const std::wstring path = JoinPath(folder, Utf8ToWide(entry.path().filename().string()));
        shownPath = PathToUtf8(path);
        FileVersion version;
        try {
          g_osInfo.GetFileVersion(shownPath, version.major, version.minor, version.build, version.revision);
        } catch (const std::system_error& e) {
          // A file without a version resource shows 0.0.0.0.
          const int code = e.code().value();
          // Only these three "no version resource" codes are absorbed and leave 0.0.0.0. Any other
          // code is rethrown to the per-file catch, so that file gets no line with a hash.
          if (code != static_cast<int>(ERROR_RESOURCE_DATA_NOT_FOUND) &&
              code != static_cast<int>(ERROR_RESOURCE_TYPE_NOT_FOUND) &&
              code != static_cast<int>(ERROR_RESOURCE_NAME_NOT_FOUND))
            throw;
          version = FileVersion{};
        }
        const std::string hash = CryptoHash::GetFileSha256(path);
        Logging::Log(g_log, Logging::LogSeverity::Information, " - {}, Version: {}, Hash: {}", shownPath,
                     version.ToString(), hash);
      } catch (const std::exception& e) {
        // Captured first thing in the handler, before the logging call runs.
        const DWORD lastError = GetLastError();
        Logging::LogError(g_log, "Failed to log binary file diagnostics for {}. LastError: {}, Error: {}", shownPath,
                          lastError, e.what());
      }
    }
  } catch (const std::exception& e) {
    const DWORD lastError = GetLastError();
    Logging::LogError(g_log, "Failed to log binary file diagnostics for {}. LastError: {}, Error: {}",
                      Platform::ToUtf8(folder), lastError, e.what());
  }
}

void LogSystemEventLogErrors(const std::string& eventLogName) {
  try {
    // With these arguments: the last 48 hours, at most 100 events, in the order the query returns
    // them.
    const auto records = GetErrorAndWarningEvents(Utf8ToWide(eventLogName), kMaxEventRecords, kEventLookBack);
    if (records.empty()) {
      Logging::Log(g_log, Logging::LogSeverity::Information, "No error and warning events found in {} event log",
                   eventLogName);
      return;
    }
    Logging::Log(g_log, Logging::LogSeverity::Information, "Error and warning events found in {} event log",
                 eventLogName);
    for (const auto& record : records)
      Logging::Log(g_log, Logging::LogSeverity::Information, " - [{}] [{}] [Pid={}] {}", record.time,
                   static_cast<unsigned>(record.level), record.processId, record.message);
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Failed to collect system event log errors: {}", e.what());
  }
}

std::vector<EventSummaryRecord> GetErrorAndWarningEvents(const std::wstring& eventLogName, std::size_t maximum,
                                                         EventLogDuration lookBack) {
  try {
    // 48 hours becomes 172800 seconds and is kept; a look-back of 2 seconds becomes 5.
    const std::int64_t seconds =
        std::max(std::chrono::duration_cast<std::chrono::seconds>(lookBack).count(), kMinimumLookBackSeconds);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // FILETIME counts 100 ns ticks, so 10,000,000 per second: 5 seconds moves the start back by
    // 50,000,000 ticks.
    const ULONGLONG startTicks = Platform::TicksFromFileTime(now) - static_cast<ULONGLONG>(seconds) * 10000000ULL;
    const FILETIME startTime = Platform::FileTimeFromTicks(startTicks);
    SYSTEMTIME start{};
    FileTimeToSystemTime(&startTime, &start);
    // Whole-second UTC in the form "YYYY-MM-DDThh:mm:ssZ", which the query compares with each
    // event's SystemTime attribute.
    const std::string since = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", start.wYear, start.wMonth,
                                          start.wDay, start.wHour, start.wMinute, start.wSecond, "Z");
    const std::wstring query = Utf8ToWide(
        "*[System[(Level=2 or Level=3) and TimeCreated[@SystemTime >= '" + since + "']]]");
    EVT_HANDLE handle = EvtQuery(nullptr, eventLogName.c_str(), query.c_str(), kQueryFlags);
    // A failed query is logged as a warning and gives an empty list rather than an exception.
    if (!handle) {
      Logging::LogWarning(g_log, "Failed to create query (error: {})", GetLastError());
      return {};
    }
    // Ownership of the query handle passes here. A null publisher makes RenderEventRecords open
    // each event's own provider for its message.
    return RenderEventRecords(handle, nullptr, maximum);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Error in GetErrorAndWarningEvents: {}", e.what());
    return {};
  }
}

std::vector<EventSummaryRecord> RenderEventRecords(EVT_HANDLE query, EVT_HANDLE publisher, std::size_t maximum) {
  // Both handles are owned before anything can return, so every path closes them, the
  // render-context failure included.
  const EvtOwner queryOwner(query);
  const EvtOwner publisherOwner(publisher);
  std::vector<EventSummaryRecord> records;
  // Renders only the system properties, so each value sits at the index of its
  // EVT_SYSTEM_PROPERTY_ID in the buffer.
  const EvtOwner context(EvtCreateRenderContext(0, nullptr, EvtRenderContextSystem));
  if (!context) {
    Logging::LogWarning(g_log, "Failed to create render context (error: {})", GetLastError());
    return records;
  }
  // Starts as "end of results", so stopping at the cap, which never calls EvtNext again, logs no
  // warning.
  DWORD nextError = ERROR_NO_MORE_ITEMS;
  while (records.size() < maximum) {
    EVT_HANDLE next = nullptr;
    DWORD returned = 0;
    // Fetches one event per call and waits without limit; the end of the results shows as
    // ERROR_NO_MORE_ITEMS in nextError.
    if (!EvtNext(query, 1, &next, INFINITE, 0, &returned)) {
      nextError = GetLastError();
      break;
    }
    const EvtOwner event(next);
    DWORD used = 0, count = 0;
    // A size probe: it is expected to fail with an insufficient buffer and to return the needed
    // bytes in `used`. A skipped event does not count toward `maximum`.
    if (!EvtRender(context.get(), next, EvtRenderEventValues, 0, nullptr, &used, &count) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      Logging::LogWarning(g_log, "EvtRender size check failed (error: {})", GetLastError());
      continue;
    }
    // Whole variants, so the values can be read in place.
    std::vector<EVT_VARIANT> buffer((used + sizeof(EVT_VARIANT) - 1) / sizeof(EVT_VARIANT) + 1);
    // The byte count is rounded up to whole variants plus one spare: with 16-byte variants, 100
    // bytes give 7 + 1 = 8 variants, which is 128 bytes.
    if (!EvtRender(context.get(), next, EvtRenderEventValues, used, buffer.data(), &used, &count)) {
      Logging::LogWarning(g_log, "EvtRender failed (error: {})", GetLastError());
      continue;
    }
    const auto value = [&](EVT_SYSTEM_PROPERTY_ID id) {
      // A property past the rendered count reads as a zeroed variant, so that field becomes 0 in
      // the record.
      return static_cast<DWORD>(id) < count ? buffer[id] : EVT_VARIANT{};
    };
    EventSummaryRecord record;
    record.time = LocalTimeText(value(EvtSystemTimeCreated).FileTimeVal);
    record.processId = value(EvtSystemProcessID).UInt32Val;
    record.level = value(EvtSystemLevel).ByteVal;

    EvtOwner eventPublisher;
    EVT_HANDLE messagePublisher = publisher;
    const EVT_VARIANT provider = value(EvtSystemProviderName);
    // Only without a caller's publisher and with a string provider name. This handle closes at the
    // end of the iteration; if opening it fails, the message is formatted with a null publisher.
    if (!publisher && provider.Type == EvtVarTypeString && provider.StringVal) {
      eventPublisher.reset(EvtOpenPublisherMetadata(nullptr, provider.StringVal, nullptr, 0, 0));
      messagePublisher = eventPublisher.get();
    }
    DWORD formatError = ERROR_SUCCESS;
    const std::wstring message = FormatEventMessage(messagePublisher, next, formatError);
    // An event whose message cannot be formatted is logged and dropped, and it does not count
    // toward `maximum`.
    if (message.empty()) {
      Logging::LogWarning(g_log, "EvtFormatMessage failed (error: {})", formatError);
      continue;
    }
    record.message = WideToUtf8(message);
    records.push_back(std::move(record));
  }
  // Only a real EvtNext error is reported; the end of the results is not.
  if (nextError != ERROR_NO_MORE_ITEMS && records.size() < maximum)
    Logging::LogWarning(g_log, "EvtNext failed (error: {})", nextError);
  return records;
}

void LogStartFailureDiagnostics() {
  // The folders themselves are looked up here; a failure there must not leave the failure path.
  try {
    // The program's own folder is listed first. If looking up a folder throws, the later folder
    // listing is skipped, but the event logs below still run.
    LogBinaryFileDiagnostics(GetModuleDirectory(nullptr));
    LogBinaryFileDiagnostics(GetCoreSdkDirectory());
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Failed to log binary file diagnostics. Error: {}", e.what());
  }
  // Outside the try, because LogSystemEventLogErrors catches its own failures.
  LogSystemEventLogErrors("System");
  LogSystemEventLogErrors("Application");
}

}  // namespace Velqa::Tarvex
