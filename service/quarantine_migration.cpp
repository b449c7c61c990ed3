/*
 * Finds and copies the quarantine files of an earlier installation. MigrateQuarantine reads
 * "QuarantineSourcePath" and checks it without following a final link. It then lets
 * SelectQuarantineFilesToMigrate pick the files whose first kOldQuarantineHeaderSize bytes pass
 * OldQuarantineOrderingKey, and copies the largest-keyed ones into the quarantine directory.
 * ValidateQuarantineSourcePath checks the same setting but only reports, logging and sending
 * telemetry on failure.
 */
#include "service/quarantine_migration.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/data_folders.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "common/string_utils.h"
#include "common/telemetry_reporter.h"
#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/files/file.h"
#include "service/install_configurator.h"

namespace fs = std::filesystem;

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

constexpr char kHeaderText[] = "Tesvold Qua";
constexpr std::size_t kHeaderTextSize = sizeof(kHeaderText) - 1;
constexpr std::size_t kReservedOffset = 32;
constexpr std::size_t kKeyOffset = 60;

// Little-endian: bytes 01 02 00 00 at the offset read as 513.
std::uint32_t ReadUInt32(std::span<const unsigned char> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

bool IsNotFound(DWORD error) {
  switch (error) {
    // These are the Win32 errors that MigrateQuarantine treats as an absent source folder instead
    // of a failure.
    case 2: case 3: case 53: case 64: case 123: case 267:
      return true;
    default:
      return false;
  }
}

// The status of a path without following a final link, with the Win32 error of a failed query.
struct LinkStatus {
  fs::file_status status;
  DWORD error = 0;
};

LinkStatus QueryLinkStatus(const std::wstring& path) {
  fs::path host;
  if (!Platform::ToHostPath(path, host)) return {{}, GetLastError()};
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(host, ec);
  if (ec) {
    std::error_code parentError;
    // When the query fails, whether the parent exists is passed along so the errno can be turned
    // into a Win32 error.
    const bool parentExists = fs::exists(host.parent_path(), parentError);
    return {status, Platform::Win32ErrorFromErrno(ec.value(), !parentExists)};
  }
  return {status, 0};
}

[[noreturn]] void ThrowExists(const std::string& text, DWORD error) {
  throw fs::filesystem_error("exists", fs::path(text),
                             std::error_code(static_cast<int>(error), Platform::Win32Category()));
}

// The first bytes of a file, shared with every other reader and writer; empty when it cannot be read.
std::vector<unsigned char> ReadHeader(const std::wstring& path) {
  // Every share mode is granted so that a file another process holds open can still be read.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::vector<unsigned char> header(kOldQuarantineHeaderSize);
  DWORD total = 0;
  while (total < header.size()) {
    DWORD read = 0;
    // ReadFile may return fewer bytes than asked. The loop stops on a failure or a zero-byte read,
    // and a short file leaves a shorter vector that OldQuarantineOrderingKey rejects.
    if (!ReadFile(file, header.data() + total, static_cast<DWORD>(header.size() - total), &read, nullptr) ||
        read == 0)
      break;
    total += read;
  }
  CloseHandle(file);
  header.resize(total);
  return header;
}

}  // namespace

std::optional<std::uint32_t> OldQuarantineOrderingKey(std::span<const unsigned char> header) {
  if (header.size() < kOldQuarantineHeaderSize) return std::nullopt;
  // The header text must be followed by a zero byte, and the 32-bit field at offset 32 must be
  // zero. The key is the 32-bit value at offset 60, the last four of the 64 bytes.
  if (std::memcmp(header.data(), kHeaderText, kHeaderTextSize) != 0 || header[kHeaderTextSize] != 0)
    return std::nullopt;
  if (ReadUInt32(header, kReservedOffset) != 0) return std::nullopt;
  return ReadUInt32(header, kKeyOffset);
}

std::vector<std::wstring> SelectQuarantineFilesToMigrate(const std::string& folder) {
  const std::uint64_t limit = GetConfigStorage().Get("MaxQuarantineFilesToMigrate", std::uint64_t{300});
  fs::path host;
  const std::wstring windowsFolder = Utf8ToWideSimple(folder);
  if (!Platform::ToHostPath(windowsFolder, host))
    throw fs::filesystem_error("directory_iterator::directory_iterator", fs::path(folder),
                               std::error_code(static_cast<int>(GetLastError()), Platform::Win32Category()));

  struct Candidate {
    std::uint32_t key;
    std::wstring path;
  };
  std::vector<Candidate> kept;
  for (const fs::directory_entry& entry : fs::directory_iterator(host)) {
    std::error_code ec;
    const fs::file_status status = entry.status(ec);
    // An entry that vanished since listing is skipped; any other status error aborts the whole
    // selection. The status follows links, so a link to a directory is skipped as well.
    if (ec && ec != std::errc::no_such_file_or_directory)
      throw fs::filesystem_error("directory_entry::status", entry.path(), ec);
    if (ec || fs::is_directory(status)) continue;
    const std::wstring path = Platform::ToWindowsPath(entry.path());
    const std::vector<unsigned char> header = ReadHeader(path);
    if (const auto key = OldQuarantineOrderingKey(header)) kept.push_back({*key, path});
  }
  // Keys sort in descending order, and the sort is stable, so equal keys keep listing order.
  // Example: keys 5, 9, 5 with a limit of 2 select the 9 and the first 5.
  std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) { return a.key > b.key; });
  std::vector<std::wstring> selected;
  for (std::size_t i = 0; i < kept.size() && i < limit; ++i) selected.push_back(std::move(kept[i].path));
  return selected;
}

bool InstallConfigurator::ValidateQuarantineSourcePath() {
  const std::string text = m_storage.Get("QuarantineSourcePath", "");
  if (text.empty()) return true;
  const LinkStatus link = QueryLinkStatus(Utf8ToWideSimple(text));
  // An existing path must be a directory. A failed query is accepted only for errors 2 and 3, a
  // subset of the errors MigrateQuarantine skips on.
  if (link.error == 0 ? fs::is_directory(link.status) : (link.error == 2 || link.error == 3)) return true;
  const std::string reason =
      link.error != 0 ? Platform::Win32Category().message(static_cast<int>(link.error)) : "the path is not a directory";
  Logging::LogError(g_log, "InstallConfig: Failed to validate quarantine source path. Error {}", reason);
  ReportTelemetryError("InstallConfig: Failed to validate quarantine source path.", {{"error", reason}});
  return false;
}

void InstallConfigurator::MigrateQuarantine() {
  const std::string text = m_storage.Get("QuarantineSourcePath", "");
  if (text.empty()) {
    Logging::LogDebug(g_log, "No old quarantine folder to migrate -> Skip");
    return;
  }
  const LinkStatus link = QueryLinkStatus(Utf8ToWideSimple(text));
  if (link.error != 0) {
    // A not-found error skips the migration; any other error throws a filesystem_error naming the
    // path.
    if (!IsNotFound(link.error)) ThrowExists(text, link.error);
    Logging::LogDebug(g_log, "No old quarantine folder to migrate -> Skip");
    return;
  }
  Logging::Log(g_log, Logging::LogSeverity::Information, "Starting migration of quarantine files from {}", text);
  // A path that exists but is not a directory makes the directory iteration throw here.
  const std::vector<std::wstring> files = SelectQuarantineFilesToMigrate(text);
  const std::wstring target = GetQuarantineDirectory();
  for (const std::wstring& file : files) {
    // A path without a backslash wraps npos to 0, so the whole path becomes the name.
    const std::wstring name = file.substr(file.find_last_of(L'\\') + 1);
    // Existing targets are not overwritten; a failed copy is logged and the next file is copied.
    if (!CopyFileW(file.c_str(), JoinPath(target, name).c_str(), TRUE))
      Logging::LogWarning(g_log, "Failed to copy quarantine file <{}>. Error: {}", PathToUtf8(file),
                          Platform::Win32Category().message(static_cast<int>(GetLastError())));
  }
  // The count is of the files selected, including any whose copy failed.
  Logging::Log(g_log, Logging::LogSeverity::Information, "Migrated {} quarantine files from {}", files.size(), text);
}

}  // namespace Velqa::Tarvex
