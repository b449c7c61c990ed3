/*
 * Collects crash dumps from the WER folder and enriches each one from the Application event log.
 * Gather enumerates "*.dmp" files, derives the program and product version from the two parent
 * folder names, then GatherDetailsFromEventLog walks the log backwards looking for an Application
 * Error record with the dump's process id written near the dump's time. Record strings are read
 * with TextAt, which never reads past record.Length. RemoveDump deletes a dump and its empty
 * parent folders, refusing anything that is not a regular file inside the WER folder.
 */
#include "health/crash_reports.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/data_folders.h"
#include "common/os_info.h"
#include "common/string_utils.h"
#include "health/file_utilities.h"
#include "platform/core/clock.h"
#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"

namespace fs = std::filesystem;

namespace Velqa {

bool IsWindowsBuild14393To18363() {
  // Compares only the build number; the major and minor version are ignored.
  const DWORD build = g_osInfo.GetVersionInfo().dwBuildNumber;
  return build >= 14393 && build <= 18363;
}

namespace Health::AppDumps {
namespace {

constexpr DWORD kApplicationErrorEvent = 1000;
constexpr wchar_t kApplicationErrorSource[] = L"Application Error";
constexpr std::int64_t kMatchWindowSeconds = 15;
constexpr std::size_t kRequiredStrings = 10;

// Stops at the first non-hex character and returns 0 for text with no hex digits, so a malformed
// field becomes 0 rather than an error.
std::uint64_t Hex(const std::wstring& text) { return std::wcstoull(text.c_str(), nullptr, 16); }

// The NUL-terminated text at `offset`, which must end before `end`; false otherwise.
bool TextAt(const EventLog::Record& record, std::size_t offset, std::size_t end, std::wstring& text,
            std::size_t& next) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
  text.clear();
  // Each character is copied out with memcpy because the offset comes from the log and need not be
  // aligned for wchar_t. Running into `end` without a NUL returns false, and `text` keeps whatever
  // was read so far.
  for (std::size_t at = offset; at + sizeof(wchar_t) <= end; at += sizeof(wchar_t)) {
    wchar_t c;
    std::memcpy(&c, bytes + at, sizeof c);
    // `next` points just past the terminator, which lets the caller chain reads through
    // consecutive strings.
    if (c == L'\0') return next = at + sizeof(wchar_t), true;
    text += c;
  }
  return false;
}

bool IsApplicationError(const EventLog::Record& record) {
  std::wstring source;
  std::size_t next = 0;
  // The low 16 bits of EventID must equal 1000, and the source name, stored right after the fixed
  // header, must equal "Application Error" in any letter case.
  return (record.EventID & 0xFFFF) == kApplicationErrorEvent &&
         TextAt(record, sizeof(EventLog::Record), record.Length, source, next) &&
         Platform::EqualsNoCase(source, kApplicationErrorSource);
}

std::wstring FileNameOf(const std::wstring& path) {
  const size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

std::wstring ParentOf(const std::wstring& path) {
  const size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

[[noreturn]] void ThrowInvalidParameter(const char* what) {
  throw std::system_error(static_cast<int>(ERROR_INVALID_PARAMETER), Platform::Win32Category(), what);
}

}  // namespace

ApplicationError ParseApplicationError(const EventLog::Record& record) {
  if (!IsApplicationError(record)) throw std::runtime_error("not an Application Error record");
  std::vector<std::wstring> strings;
  // Offsets come from the log: every string must lie within the record.
  if (record.StringOffset != 0) {
    std::size_t at = record.StringOffset;
    // Stopping when `at` falls back inside the fixed header prevents a string from being read out
    // of the header fields.
    for (WORD i = 0; i < record.NumStrings && at >= sizeof(EventLog::Record); ++i) {
      std::wstring text;
      if (!TextAt(record, at, record.Length, text, at)) break;
      strings.push_back(std::move(text));
    }
  }
  // Applies to truncated and unterminated strings too, because the loop stops at the first string
  // TextAt rejects.
  if (strings.size() < kRequiredStrings) throw std::runtime_error("insufficient log record strings");
  ApplicationError error;
  error.appName = strings[0];
  error.appVersion = strings[1];
  error.appTimeStamp = static_cast<std::uint32_t>(Hex(strings[2]));
  error.moduleName = strings[3];
  error.moduleVersion = strings[4];
  error.moduleTimeStamp = static_cast<std::uint32_t>(Hex(strings[5]));
  error.exceptionCode = static_cast<std::uint32_t>(Hex(strings[6]));
  error.faultOffset = Hex(strings[7]);
  error.processId = static_cast<std::uint32_t>(Hex(strings[8]));
  error.appStartTime = Hex(strings[9]);
  std::wstring* optional[] = {&error.appPath, &error.modulePath, &error.reportId, &error.packageFullName,
                              &error.packageAppId};
  // Up to five trailing strings fill the optional fields in order; with 12 strings only appPath
  // and modulePath are set.
  for (std::size_t i = 0; i < 5 && kRequiredStrings + i < strings.size(); ++i) *optional[i] = strings[kRequiredStrings + i];
  return error;
}

std::uint32_t GetDumpProcessId(const std::wstring& path) {
  // Worked example: "tarvex.exe.1234.dmp" drops ".dmp" to give "tarvex.exe.1234", the next rfind
  // yields ".1234", and wcstoul reads 1234. A name such as "a.dmp" leaves no second dot and
  // returns 0.
  std::wstring name = FileNameOf(path);
  const size_t last = name.rfind(L'.');
  if (last != std::wstring::npos) name.resize(last);
  const size_t dot = name.rfind(L'.');
  const std::wstring extension = dot == std::wstring::npos ? std::wstring() : name.substr(dot);
  if (extension.size() < 2 || extension[0] != L'.') return 0;  // "unexpected file name format"
  return static_cast<std::uint32_t>(std::wcstoul(extension.c_str() + 1, nullptr, 10));
}

bool GatherDetailsFromEventLog(Dump& dump) {
  bool found = false;
  try {
    const std::int64_t dumpTime = GetLastWriteTime(dump.path).count();
    const std::uint32_t pid = GetDumpProcessId(dump.path);
    EventLog::ReadBackwards(L"Application", [&](const EventLog::Record& record) {
      // The difference in whole seconds between the record's time and the dump's write time,
      // negative for records older than the dump.
      const std::int64_t delta = (static_cast<std::int64_t>(record.TimeGenerated) * 10000000 - dumpTime) / 10000000;
      // Records are visited newest first, so the first one more than 15 seconds older than the
      // dump ends the walk; returning true moves on to the next record.
      if (delta < -kMatchWindowSeconds) return false;
      if (!IsApplicationError(record)) return true;
      ApplicationError error;
      try {
        error = ParseApplicationError(record);
      } catch (const std::exception&) {
        return true;
      }
      // Only a record with the dump's process id that lies strictly within 15 seconds of the dump
      // time is used; the first match fills the dump and stops the walk.
      if (error.processId != pid || delta >= kMatchWindowSeconds || delta <= -kMatchWindowSeconds) return true;
      dump.appVersion = PathToUtf8OrShortPath(error.appVersion);
      dump.moduleName = PathToUtf8OrShortPath(error.moduleName);
      dump.moduleVersion = PathToUtf8OrShortPath(error.moduleVersion);
      dump.exceptionCode = error.exceptionCode;
      dump.faultOffset = error.faultOffset;
      // Converts the start time from FILETIME ticks to Unix seconds: a start of kUnixEpochTicks +
      // 600×10^7 ticks is second 600, so a record generated at second 900 gives an uptime of 300.
      dump.appUptime = record.TimeGenerated - (error.appStartTime - Platform::kUnixEpochTicks) / 10000000;
      found = true;
      return false;
    });
  } catch (const std::exception&) {
  }
  return found;
}

std::vector<Dump> Gather(const std::wstring& folder, const std::function<bool(const std::wstring&)>& filter) {
  EnumerateOptions options;
  options.recursive = true;
  options.includeFiles = true;
  options.maxFiles = 1024;
  std::vector<Dump> dumps;
  for (const File& file : EnumerateFiles(JoinPath(folder, L"*.dmp"), options)) {
    if (filter && !filter(file.path)) continue;
    Dump dump;
    dump.path = file.path;
    const std::wstring holder = ParentOf(file.path);
    // Layout assumed: <folder>\...\<version>\<program>\<name>.dmp. The holding folder's name
    // becomes fileName, and the one above it becomes productVersion.
    dump.fileName = WideToUtf8(FileNameOf(holder));
    const std::wstring version = FileNameOf(ParentOf(holder));
    dump.productVersion = version == L"nodata" ? std::string() : PathToUtf8OrShortPath(version);
    // The result is ignored; a dump with no matching record keeps empty strings and zero numbers.
    GatherDetailsFromEventLog(dump);
    dumps.push_back(std::move(dump));
  }
  return dumps;
}

void RemoveDump(const std::wstring& path, const std::wstring& werFolder) {
  // The service runs privileged: whatever lies in the WER folder must not make
  // it delete a file elsewhere, so links and paths leading out are refused.
  fs::path host, wer;
  if (!Platform::ToHostPath(path, host) || !Platform::ToHostPath(werFolder, wer)) ThrowInvalidParameter("RemoveDump");
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(host, ec);
  // symlink_status does not follow links, so a link to a file elsewhere is not a regular file here
  // and is refused.
  if (ec || !fs::is_regular_file(status)) ThrowInvalidParameter("RemoveDump");
  const fs::path canonicalWer = fs::canonical(wer, ec);
  if (ec) ThrowInvalidParameter("RemoveDump");
  const fs::path canonical = fs::canonical(host, ec);
  if (ec) ThrowInvalidParameter("RemoveDump");
  const auto inside = [&canonicalWer](const fs::path& at) {
    const auto relative = at.lexically_relative(canonicalWer);
    // lexically_relative yields "." for the WER folder itself and a path beginning with ".." for
    // anything outside, so only the WER folder and its descendants pass.
    return !relative.empty() && *relative.begin() != "..";
  };
  // Checked on the canonical path, so ".." segments or linked folders that lead outside the WER
  // folder are refused before anything is deleted.
  if (!inside(canonical.parent_path()) && canonical.parent_path() != canonicalWer) ThrowInvalidParameter("RemoveDump");
  fs::remove(canonical, ec);
  // The holding folder, the version folder and the WER folder itself, while empty.
  fs::path folder = canonical.parent_path();
  // Climbs at most three levels: holding folder, version folder, then the WER folder itself.
  // fs::remove fails on a non-empty folder, which ends the climb.
  for (int i = 0; i < 3; ++i, folder = folder.parent_path()) {
    if (folder != canonicalWer && !inside(folder)) break;
    if (!fs::remove(folder, ec)) break;
  }
}

}  // namespace Health::AppDumps
}  // namespace Velqa
