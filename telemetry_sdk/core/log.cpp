/*
 * Keeps the library's single log file. The TelemetryLogWriter singleton holds the open handle
 * under a critical section. Write appends bytes at the end and, every so often, checks the size
 * and rotates the file. The free functions turn wide text into stamped UTF-8 lines: LogMessage
 * formats the text, WriteLogLine adds the local time and the line end, and WriteLogText converts
 * the text and hands the bytes to the writer. Nothing reaches disk until Open succeeds, and writes
 * are dropped before then and after Close. The file is shared for reading and writing, so several
 * processes may append to the same path.
 */
#include "telemetry_sdk/core/log.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "platform/files/file.h"
#include "platform/files/module.h"
#include "platform/files/version_resource.h"
#include "platform/processes/os_version.h"
#include "telemetry_sdk/core/utils.h"
#include "telemetry_sdk/core/wide_format.h"

namespace Velqa::Telemetry {
namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
// Append-only access: this handle can neither read the mark nor truncate, so those steps open
// their own handles by path.
constexpr DWORD kLogAccess = FILE_APPEND_DATA;
// Other handles to the file, in this or another process, may read and write while this one is
// open.
constexpr DWORD kLogSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Holds the critical section for its own scope, so every early return in the writer still leaves
// it.
class Locked {
 public:
  explicit Locked(CRITICAL_SECTION& lock) : m_lock(lock) { EnterCriticalSection(&m_lock); }
  ~Locked() { LeaveCriticalSection(&m_lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  CRITICAL_SECTION& m_lock;
};

// Reads the first three bytes through a separate read handle; a missing file, a short file or a
// failed read all count as unmarked.
bool StartsWithByteOrderMark(const std::wstring& path) {
  HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, kLogSharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  if (reader == INVALID_HANDLE_VALUE) return false;
  char head[3] = {};
  DWORD read = 0;
  const bool marked = ReadFile(reader, head, 3, &read, nullptr) && read == 3 && std::string_view(head, 3) == kByteOrderMark;
  CloseHandle(reader);
  return marked;
}

// Empties the file through a separate write handle by moving to offset 0 and setting the end
// there.
bool Truncate(const std::wstring& path) {
  HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, kLogSharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  if (writer == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER start{};
  const bool done = SetFilePointerEx(writer, start, nullptr, FILE_BEGIN) && SetEndOfFile(writer);
  CloseHandle(writer);
  return done;
}

// Opens for appending; a file that does not begin with the byte order mark is
// emptied and starts again with it.
HANDLE OpenLogFileForAppend(const std::wstring& path) {
  // Cleared first so that ERROR_ALREADY_EXISTS after OPEN_ALWAYS reliably tells an existing file
  // from one just created.
  SetLastError(ERROR_SUCCESS);
  HANDLE file = CreateFileW(path.c_str(), kLogAccess, kLogSharing, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  bool fresh = !existed;
  bool truncateFailed = false;
  if (existed && !StartsWithByteOrderMark(path)) {
    truncateFailed = !Truncate(path);
    fresh = true;
  }
  LARGE_INTEGER zero{};
  // When seeking fails or truncation failed, the file is deleted and made anew, so the caller
  // never appends to a file without the mark.
  if (!SetFilePointerEx(file, zero, nullptr, FILE_END) || truncateFailed) {
    CloseHandle(file);
    DeleteFileW(path.c_str());
    file = CreateFileW(path.c_str(), kLogAccess, kLogSharing, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return file;
    fresh = true;
  }
  // Only a new or emptied file gets the mark; a failed or short mark write closes the handle and
  // reports failure.
  if (fresh) {
    DWORD written = 0;
    if (!WriteFile(file, kByteOrderMark, 3, &written, nullptr) || written != 3) {
      CloseHandle(file);
      return INVALID_HANDLE_VALUE;
    }
  }
  return file;
}

// Formats and writes one stamped line; a formatting exception is swallowed, leaving a line with
// only the time stamp.
void WriteFormatted(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring text;
  try {
    text = FormatWideV(format, args);
  } catch (...) {
  }
  va_end(args);
  WriteLogLine(text);
}

}  // namespace

TelemetryLogWriter& TelemetryLogWriter::Instance() {
  static TelemetryLogWriter writer;
  return writer;
}

TelemetryLogWriter::TelemetryLogWriter() { InitializeCriticalSectionAndSpinCount(&m_lock, 4000); }

TelemetryLogWriter::~TelemetryLogWriter() {
  Close();
  DeleteCriticalSection(&m_lock);
}

void TelemetryLogWriter::Open(const std::wstring& path) {
  Locked lock(m_lock);
  // A second Open is ignored even with a different path; Close must come first to switch files.
  if (m_file != INVALID_HANDLE_VALUE) return;
  const std::size_t slash = path.rfind(L'\\');
  // A path whose only separator follows the drive, such as C:\x.log, skips folder creation. For
  // C:\a\b\x.log the folder is C:\a\b, and the searches from index 3 give C:\a, then C:\a\b once
  // find returns npos and substr takes the whole folder.
  if (slash != std::wstring::npos && slash > 3) {
    const std::wstring folder = path.substr(0, slash);
    // Each missing parent in turn; an existing one answers ERROR_ALREADY_EXISTS.
    for (std::size_t at = folder.find(L'\\', 3); ; at = folder.find(L'\\', at + 1)) {
      CreateDirectoryW(folder.substr(0, at).c_str(), nullptr);
      if (at == std::wstring::npos) break;
    }
  }
  HANDLE file = OpenLogFileForAppend(path);
  // On failure m_path and m_file keep their values, so the writer stays closed.
  if (file == INVALID_HANDLE_VALUE) return;
  m_path = path;
  m_file = file;
}

void TelemetryLogWriter::Close() {
  Locked lock(m_lock);
  if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
  m_file = INVALID_HANDLE_VALUE;
}

bool TelemetryLogWriter::IsOpen() {
  Locked lock(m_lock);
  return m_file != INVALID_HANDLE_VALUE;
}

void TelemetryLogWriter::Write(std::string_view bytes) {
  if (bytes.empty()) return;
  {
    Locked lock(m_lock);
    if (m_file == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER zero{};
    // Seeks to the end under the lock for every write, as another process may have appended since.
    SetFilePointerEx(m_file, zero, nullptr, FILE_END);
    DWORD written = 0;
    WriteFile(m_file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
  // Runs after the lock scope; CheckRotation takes the lock itself only when the countdown allows
  // a size check.
  CheckRotation();
}

void TelemetryLogWriter::CheckRotation() {
  const std::uint64_t limit = sizeLimit.load();
  if (limit == 0 || limit == 2147483647) return;
  // The first write checks; then the next `checkInterval` writes do not.
  std::int16_t count = m_countdown.load();
  // With interval 1000, the first write finds 0, stores 1000 and checks. The next 1000 writes
  // count down to 0 and return, and the write after them checks again. Compare-exchange keeps
  // concurrent writers from losing a decrement.
  for (;;) {
    if (count < 1) {
      if (m_countdown.compare_exchange_weak(count, checkInterval.load())) break;
    } else if (m_countdown.compare_exchange_weak(count, static_cast<std::int16_t>(count - 1))) {
      return;
    }
  }
  Locked lock(m_lock);
  if (m_file == INVALID_HANDLE_VALUE) return;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(m_file, &size)) size.QuadPart = 0;
  // A failed GetFileSizeEx counts as size 0, which skips rotation.
  if (static_cast<std::uint64_t>(size.QuadPart) < limit) return;
  // Only one process rotates: the lock file refuses every other open while it exists.
  const std::wstring lockPath = m_path + L".lck";
  // Share mode 0 with CREATE_ALWAYS makes any second open fail while this handle lives;
  // delete-on-close removes the file when it is closed below.
  HANDLE lockFile = CreateFileW(lockPath.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (lockFile == INVALID_HANDLE_VALUE) return;
  CloseHandle(m_file);
  m_file = INVALID_HANDLE_VALUE;
  // The backup name appends A.log to the whole path, so C:\d\Qov.log becomes C:\d\Qov.logA.log and
  // replaces an older backup. If reopening fails, m_file stays invalid and later writes are
  // dropped.
  MoveFileExW(m_path.c_str(), (m_path + L"A.log").c_str(), MOVEFILE_REPLACE_EXISTING);
  m_file = OpenLogFileForAppend(m_path);
  CloseHandle(lockFile);
}

void WriteLogText(const std::wstring& text) {
  const std::string bytes = Platform::ToUtf8(text);
  // Empty text, or text that converts to nothing, writes nothing.
  if (bytes.empty()) return;
  TelemetryLogWriter::Instance().Write(bytes);
}

void WriteLogLine(const std::wstring& text) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  // The year is unpadded; the other fields are padded to two digits, and milliseconds to three.
  wchar_t stamp[64];
  std::swprintf(stamp, 64, L"%hu/%02hu/%02hu %02hu:%02hu:%02hu.%03hu | ", now.wYear, now.wMonth, now.wDay, now.wHour,
                now.wMinute, now.wSecond, now.wMilliseconds);
  WriteLogText(stamp + text + L"\r\n");
}

void LogMessage(const wchar_t* format, ...) {
  std::wstring text;
  va_list args;
  va_start(args, format);
  try {
    text = FormatWideV(format, args);
  } catch (...) {
    text = L"[e] Logger FormatV exception ...; format string: ";
    if (format) text += format;
  }
  va_end(args);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
  WriteLogLine(text);
}

void WriteLogBanner(HMODULE module) {
  wchar_t name[260] = {};
  const DWORD length = GetModuleFileNameW(module, name, 260);
  // A length of 260 means the name was cut off, so no version is read then.
  if (length > 0 && length < 260) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(name, &handle);
    std::vector<BYTE> data(size);
    WORD* translation = nullptr;
    UINT translationLength = 0;
    if (size && GetFileVersionInfoW(name, handle, size, data.data()) &&
        VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translation),
                       &translationLength) &&
        translationLength >= 4) {
      wchar_t block[64];
      std::swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\FileVersion", translation[0], translation[1]);
      wchar_t* version = nullptr;
      UINT versionLength = 0;
      // Only a non-empty version shorter than 29 characters is logged.
      if (VerQueryValueW(data.data(), block, reinterpret_cast<LPVOID*>(&version), &versionLength) && version &&
          *version && versionLength < 29)
        WriteFormatted(L"Module v%s", version);
    }
  }
  const RTL_OSVERSIONINFOW info = Utils::GetWindowsVersion();
  // The Windows line is written whether or not a module version was found.
  WriteFormatted(L"Windows v%lu.%lu.%lu", info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
}

std::wstring MaskCommandLineSecrets(std::wstring commandLine) {
  constexpr std::wstring_view kSwapToken = L"--swap-token=";
  // Each match is searched again from one past its start. For app --swap-token=abc def the value
  // ends at the space, giving app --swap-token=*** def; an empty value also becomes ***.
  for (std::size_t at = commandLine.find(kSwapToken); at != std::wstring::npos;
       at = commandLine.find(kSwapToken, at + 1)) {
    const std::size_t value = at + kSwapToken.size();
    std::size_t end = value;
    while (end < commandLine.size() && commandLine[end] != L' ' && commandLine[end] != L'\t' && commandLine[end] != L'"')
      ++end;
    commandLine.replace(value, end - value, L"***");
  }
  return commandLine;
}

}  // namespace Velqa::Telemetry
