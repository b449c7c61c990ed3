/*
 * Controls one named trace session through the Windows trace control calls: query, start, provider
 * enable and disable, flush and stop. m_enabled holds the providers enabled through this object,
 * and StopSession disables them before stopping the session. An append-mode log is rotated into
 * numbered copies when it grows past its threshold or when a start fails. StopTraceSession, the
 * rolling-file helpers and RemoveTraceSessionFiles work from names and paths alone.
 */
#include "health/etl_trace.h"

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/data_folders.h"
#include "common/guid_formatter.h"
#include "common/logging.h"
#include "common/string_utils.h"
#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "platform/files/file.h"
#include "platform/files/file_info.h"
#include "platform/processes/process.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

// The fixed session stopped by RemoveTraceSessionFiles before it deletes files.
constexpr wchar_t kUpdateTraceSession[] = L"TvxTrace_ADCBB346-B508-4FCD-AE63-CC27DB861FA5";
constexpr GUID kUpdateTraceGuid{0xADCBB346, 0xB508, 0x4FCD, {0xAE, 0x63, 0xCC, 0x27, 0xDB, 0x86, 0x1F, 0xA5}};

// Mode value for a circular log. Any other value appends.
constexpr std::uint32_t kCircular = 1;
// Rotation keeps numbered copies 1 to 3 beside the live file.
constexpr unsigned kRollingCopies = 3;

// The block the system reads: the structure, then room for the session name
// (256 bytes) and the log file name (2048 bytes), both UTF-16.
struct TraceProperties {
  EVENT_TRACE_PROPERTIES properties{};
  char16_t loggerName[128]{};
  char16_t logFileName[1024]{};

  // Tells the system the size of the whole block, names included, so it may read and write past
  // the structure.
  TraceProperties() { properties.Wnode.BufferSize = sizeof *this; }
};
// Fixes the layout: 2424 bytes less the 256 and 2048 bytes of names leaves 120 for the structure.
static_assert(sizeof(TraceProperties) == 2424);

// Query blocks use the same Wnode flags and client context that StartSession sets.
TraceProperties QueryBlock(const GUID& guid = {}) {
  TraceProperties block;
  block.properties.Wnode.Flags = WNODE_FLAG_TRACED_GUID;
  block.properties.Wnode.ClientContext = 1;
  block.properties.Wnode.Guid = guid;
  return block;
}

bool IsNotFound(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case 53:   // bad network path
    case 64:   // network name gone
    case 123:  // invalid name
    case 267:  // not a folder
      return true;
    default:
      return false;
  }
}

std::filesystem::filesystem_error FileSystemError(const char* operation, const std::wstring& path, DWORD error) {
  return std::filesystem::filesystem_error(operation, std::filesystem::path(PathToUtf8(path)),
                                           std::error_code(static_cast<int>(error), Platform::Win32Category()));
}

// Throws for a failure other than "not there".
bool FileExists(const std::wstring& path) {
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD error = GetLastError();
  if (IsNotFound(error)) return false;
  throw FileSystemError("exists", path, error);
}

// Returns false on any failure and leaves size unchanged. The halves combine so that high 1 and
// low 0 give 4294967296.
bool FileSize(const std::wstring& path, std::uint64_t& size) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  return true;
}

void Rename(const std::wstring& from, const std::wstring& to) {
  Logging::Log(g_log, Logging::LogSeverity::Information, "ETL: Rename rolling file from {} to {}", PathToUtf8(from),
               PathToUtf8(to));
  // Replaces the target, so each rotation step overwrites the copy it moves onto.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
    throw FileSystemError("rename", from, GetLastError());
}

}  // namespace

// Default settings: 8 MB maximum, append mode, 4 KB buffers, and 1 to 3 buffers.
EtlTrace::EtlTrace(std::wstring sessionName, const GUID& sessionGuid, std::wstring logFilePath,
                   std::uint32_t flushTimer) {
  m_config.sessionName = std::move(sessionName);
  m_config.guid = sessionGuid;
  m_config.logFile = std::move(logFilePath);
  m_config.flushTimerSeconds = flushTimer;
  m_config.maximumFileSizeMb = 8;
  m_config.mode = 0;
  m_config.bufferSizeKb = 4;
  m_config.minimumBuffers = 1;
  m_config.maximumBuffers = 3;
}

EtlTrace::EtlTrace(const EtlTraceConfig& config) : m_config(config) {}

ULONG EtlTrace::QuerySession(TRACEHANDLE& handle) {
  auto block = QueryBlock();
  const ULONG status =
      ControlTraceW(0, m_config.sessionName.c_str(), &block.properties, EVENT_TRACE_CONTROL_QUERY);
  // The handle comes from HistoricalContext on success and is 0 otherwise, which callers read as
  // "not running".
  handle = status == ERROR_SUCCESS ? block.properties.Wnode.HistoricalContext : 0;
  return status;
}

bool EtlTrace::IsRunning() {
  TRACEHANDLE handle = 0;
  return QuerySession(handle) == ERROR_SUCCESS && handle != 0;
}

ULONG EtlTrace::StartSession() {
  TRACEHANDLE handle = 0;
  const ULONG query = QuerySession(handle);
  // A session that is not found is not an error: it is treated as stopped, and starting goes
  // ahead.
  if (query != ERROR_SUCCESS && query != ERROR_WMI_INSTANCE_NOT_FOUND) {
    Logging::LogWarning(g_log, "ETL: Failed to get trace session handle");
    return query;
  }
  const std::string name = WideToUtf8(m_config.sessionName);
  if (handle != 0) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "ETL: Trace session '{}' is already running. Nothing to start",
                 name);
    return ERROR_SUCCESS;
  }
  Logging::Log(g_log, Logging::LogSeverity::Information, "ETL: Starting trace session to log into {} (mode={})",
               PathToUtf8(m_config.logFile), m_config.mode == kCircular ? "circular" : "append");
  std::uint64_t size = 0;
  // Only append logs rotate. With the 8 MB default the threshold is 8 × 786432 = 6291456 bytes,
  // and a larger file is moved to copy 1 before the start.
  if (m_config.mode != kCircular && FileSize(m_config.logFile, size) &&
      size > std::uint64_t{m_config.maximumFileSizeMb} * 786432)
    RotateRollingFiles(m_config.logFile, kRollingCopies);

  TraceProperties block;
  const std::u16string path = Platform::ToUtf16(m_config.logFile);
  // The block has room for 1023 units and the terminator; a longer path would overrun it.
  if (path.size() >= std::size(block.logFileName)) {
    Logging::LogWarning(g_log, "ETL: Log file path of trace session '{}' is too long ({} UTF-16 units)", name,
                        path.size());
    return ERROR_INVALID_PARAMETER;
  }
  auto& properties = block.properties;
  properties.Wnode.Flags = WNODE_FLAG_TRACED_GUID;
  properties.Wnode.ClientContext = 1;
  properties.BufferSize = m_config.bufferSizeKb;
  properties.MinimumBuffers = m_config.minimumBuffers;
  properties.MaximumBuffers = m_config.maximumBuffers;
  properties.MaximumFileSize = m_config.maximumFileSizeMb;
  properties.LogFileMode = EVENT_TRACE_USE_GLOBAL_SEQUENCE |
                           (m_config.mode == kCircular ? EVENT_TRACE_FILE_MODE_CIRCULAR : EVENT_TRACE_FILE_MODE_APPEND);
  properties.FlushTimer = m_config.flushTimerSeconds;
  // Both names are found by their offsets inside the same block, which BufferSize covers.
  properties.LoggerNameOffset = offsetof(TraceProperties, loggerName);
  properties.LogFileNameOffset = offsetof(TraceProperties, logFileName);
  // Copies no terminator. The zeroed array supplies it, since the size check above leaves at least
  // one unit free.
  path.copy(block.logFileName, path.size());

  const ULONG status = StartTraceW(&handle, m_config.sessionName.c_str(), &properties);
  if (status == ERROR_SUCCESS) {
    Logging::Log(g_log, Logging::LogSeverity::Information,
                 "ETL: Trace session '{}' started successfully (maxSize={}MB, flush={}s)", name,
                 m_config.maximumFileSizeMb, m_config.flushTimerSeconds);
    return ERROR_SUCCESS;
  }
  Logging::LogWarning(g_log, "ETL: Starting trace session '{}' failed with {} by process {}", name, status,
                      GetCurrentProcessId());
  return status;
}

// On failure, rotates an existing append-mode file and tries once more. Every failure, including a
// std::exception from rotation, is only logged.
void EtlTrace::Start() {
  try {
    const ULONG status = StartSession();
    if (status == ERROR_SUCCESS) return;
    Logging::LogWarning(g_log, "ETL: Failed to start trace. Status: {}", status);
    if (m_config.mode != kCircular && FileExists(m_config.logFile))
      RotateRollingFiles(m_config.logFile, kRollingCopies);
    const ULONG retry = StartSession();
    if (retry != ERROR_SUCCESS) Logging::LogWarning(g_log, "ETL: Failed to restart trace. Status: {}", retry);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "ETL: Failed to start trace. Error: {}, LastError: {}", e.what(), GetLastError());
  }
}

ULONG EtlTrace::StopSession() {
  TRACEHANDLE handle = 0;
  const ULONG query = QuerySession(handle);
  if (query != ERROR_SUCCESS && query != ERROR_WMI_INSTANCE_NOT_FOUND) {
    Logging::LogWarning(g_log, "ETL: Failed to get trace session handle");
    return query;
  }
  if (handle == 0) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "ETL: Trace session is not running. Nothing to stop");
    return ERROR_SUCCESS;
  }
  // Disables each provider enabled here before stopping. The first failure returns at once and
  // leaves both m_enabled and the session as they were.
  for (const auto& provider : m_enabled) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "ETL: Stopping trace provider {}", provider.guid);
    const ULONG status =
        EnableTraceEx2(handle, &provider.guid, EVENT_CONTROL_CODE_DISABLE_PROVIDER, 4, 0, 0, 0, nullptr);
    if (status != ERROR_SUCCESS) {
      Logging::LogWarning(g_log, "ETL: Stopping trace provider failed with {}", status);
      return status;
    }
  }
  m_enabled.clear();
  const ULONG status = StopTraceSession(m_config.sessionName, m_config.guid);
  if (status != ERROR_SUCCESS) Logging::LogWarning(g_log, "ETL: Stopping trace session failed with {}", status);
  return status;
}

void EtlTrace::Stop() {
  try {
    const ULONG status = StopSession();
    if (status != ERROR_SUCCESS) Logging::LogWarning(g_log, "ETL: Failed to stop trace. Status: {}", status);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "ETL: Failed to stop trace. Error: {}, LastError: {}", e.what(), GetLastError());
  }
}

void EtlTrace::EnableProviders(const std::vector<TraceProvider>& providers) {
  try {
    TRACEHANDLE handle = 0;
    const ULONG query = QuerySession(handle);
    if (query != ERROR_SUCCESS || handle == 0) {
      Logging::LogWarning(g_log, "ETL: Failed to enable trace provider. Status: {}",
                          query != ERROR_SUCCESS ? query : ERROR_WMI_INSTANCE_NOT_FOUND);
    } else {
      // Rebuilds m_enabled from this call alone. After a failure it holds the providers that
      // succeeded, and the ones after the failing one are never tried.
      m_enabled.clear();
      bool failed = false;
      for (const auto& provider : providers) {
        Logging::Log(g_log, Logging::LogSeverity::Information, "ETL: Starting trace provider {} with level={} flags=0x{:X}",
                     provider.guid, static_cast<unsigned>(provider.level), provider.keywords);
        const ULONG status = EnableTraceEx2(handle, &provider.guid, EVENT_CONTROL_CODE_ENABLE_PROVIDER, provider.level,
                                            provider.keywords, 0, 0, nullptr);
        if (status != ERROR_SUCCESS) {
          Logging::LogWarning(g_log, "ETL: EnableTrace failed with {} for provider {}", status, provider.guid);
          // Stores the status so the shared warning below reports it.
          SetLastError(status);
          failed = true;
          break;
        }
        m_enabled.push_back(provider);
      }
      if (!failed) return;
    }
    Logging::LogWarning(g_log, "ETL: Failed to enable trace provider. Status: {}", GetLastError());
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "ETL: Failed to enable trace provider. Error: {}, LastError: {}", e.what(),
                        GetLastError());
  }
}

void EtlTrace::Flush() {
  try {
    // A session that is not running is not flushed, and no warning is logged.
    if (!IsRunning()) return;
    TraceProperties block;
    block.properties.Wnode.Flags = WNODE_FLAG_TRACED_GUID;
    const ULONG status =
        ControlTraceW(0, m_config.sessionName.c_str(), &block.properties, EVENT_TRACE_CONTROL_FLUSH);
    if (status != ERROR_SUCCESS)
      Logging::LogWarning(g_log, "ETL: Failed to flush trace buffers for '{}'. Status: {}",
                          WideToUtf8(m_config.sessionName), status);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "ETL: Failed to flush trace. Error: {}", e.what());
  }
}

// Queries by name to get the handle, then stops by that handle. A session that is not found counts
// as stopped and returns success.
ULONG StopTraceSession(const std::wstring& sessionName, const GUID& sessionGuid) {
  const std::string name = WideToUtf8(sessionName);
  Logging::Log(g_log, Logging::LogSeverity::Information, "ETL: Stopping trace session '{}'", name);
  auto query = QueryBlock(sessionGuid);
  const ULONG found = ControlTraceW(0, sessionName.c_str(), &query.properties, EVENT_TRACE_CONTROL_QUERY);
  if (found == ERROR_WMI_INSTANCE_NOT_FOUND) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "ETL: No trace session '{}' found. Nothing to stop", name);
    return ERROR_SUCCESS;
  }
  if (found != ERROR_SUCCESS) {
    Logging::LogWarning(g_log, "ETL: Failed to get trace session '{}' handle", name);
    return found;
  }
  TraceProperties stop;
  stop.properties.Wnode.Guid = sessionGuid;
  const ULONG status = ControlTraceW(query.properties.Wnode.HistoricalContext, sessionName.c_str(), &stop.properties,
                                    EVENT_TRACE_CONTROL_STOP);
  if (status != ERROR_SUCCESS)
    Logging::LogDebug(g_log, "ETL: Failed to stop trace session '{}', error={}", name, status);
  return status;
}

// Puts the number before the extension of the last path element. For example, "C:\logs\trace.etl"
// with 2 gives "C:\logs\trace2.etl". A dot only in a folder name is ignored, so "C:\v1.0\trace"
// with 2 gives "C:\v1.0\trace2".
std::wstring GetRollingFileName(const std::wstring& path, unsigned n) {
  const size_t slash = path.find_last_of(L"\\/");
  const size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
  const size_t dot = path.rfind(L'.');
  const std::wstring number = std::to_wstring(n);
  if (dot == std::wstring::npos || dot < nameStart) return path + number;
  return path.substr(0, dot) + number + path.substr(dot);
}

// With count 3, the oldest copy (trace3) is deleted, trace2 becomes trace3, trace1 becomes trace2,
// and the live file becomes trace1. A count of 0 does nothing.
void RotateRollingFiles(const std::wstring& path, unsigned count) {
  if (count == 0) return;
  const std::wstring last = GetRollingFileName(path, count);
  if (FileExists(last)) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "ETL: Remove rolling file {}", PathToUtf8(last));
    DeleteFileW(last.c_str());
  }
  // Counting down to 2 keeps n - 1 at 1 or more. A count of 1 skips this loop and only renames the
  // live file.
  for (unsigned n = count; n >= 2; --n) {
    const std::wstring from = GetRollingFileName(path, n - 1);
    if (FileExists(from)) Rename(from, GetRollingFileName(path, n));
  }
  if (FileExists(path)) Rename(path, GetRollingFileName(path, 1));
}

void RemoveTraceSessionFiles(const std::wstring& path) {
  try {
    // Files are removed only when the session was stopped or was never running, since a running
    // session still holds its log file.
    if (StopTraceSession(kUpdateTraceSession, kUpdateTraceGuid) != ERROR_SUCCESS) return;
    const auto remove = [](const std::wstring& file) {
      if (!FileExists(file)) return;
      Logging::Log(g_log, Logging::LogSeverity::Information, "ETL: Removing trace session file {}", PathToUtf8(file));
      DeleteFileW(file.c_str());
    };
    for (unsigned n = 1; n <= kRollingCopies; ++n) remove(GetRollingFileName(path, n));
    remove(path);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "ETL: Failed to remove trace session file. Error: {}, LastError: {}", e.what(),
                        GetLastError());
  }
}

}  // namespace Velqa::Tarvex
