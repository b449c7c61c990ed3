/*
 * Prepares the data folders and removes leftover unpacked archive files at start.
 * EnsureDataFolders creates each missing folder on disk and then its elevated sub-folder.
 * RemoveUnpackedArchiveFiles lists the program-data temp folder, keeps names with the engine's
 * prefix and suffix, and checks each one again without following links. It then deletes through
 * IFileOperationsAccess: Open with no sharing, then SetInformation with the delete-disposition
 * class, so the file goes away when the handle closes. DefaultFileOperations is the fallback when
 * no implementation is registered.
 */
#include "service/start_housekeeping.h"

#include <filesystem>
#include <system_error>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/logging.h"
#include "common/path_normalization.h"
#include "common/string_utils.h"
#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/files/file.h"
#include "platform/files/file_disposition.h"

namespace fs = std::filesystem;

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

constexpr std::string_view kUnpackedPrefix = "qirm_ke_";
constexpr std::string_view kUnpackedSuffix = ".tmp";
constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kOpenExisting = 1;
constexpr std::uint32_t kShareNone = 0;
constexpr std::uint32_t kAttributeNormal = 0x80;
constexpr std::uint32_t kFileFlags = 0x20;
// The only class DefaultFileOperations::SetInformation accepts; the first byte of the buffer is
// read as the delete flag.
constexpr std::uint32_t kDispositionClass = 4;
// With the lock violation below, these Open errors mean another party holds the file, and they are
// logged as "in use" rather than as a failure.
constexpr std::uint32_t kSharingViolation = 32;
constexpr std::uint32_t kLockViolation = 33;

fs::path HostPath(const std::wstring& path, const char* operation) {
  fs::path host;
  // A failed conversion becomes a filesystem_error that names the operation and carries the last
  // Win32 error.
  if (!Platform::ToHostPath(path, host))
    throw fs::filesystem_error(operation, std::error_code(static_cast<int>(GetLastError()), Platform::Win32Category()));
  return host;
}

class DefaultFileOperations : public IFileOperationsAccess {
 public:
  bool Open(const std::string& utf8Path, std::shared_ptr<void>& file, std::uint32_t openMode, std::uint32_t,
            std::uint32_t shareMode, std::uint32_t, std::uint32_t, std::uint32_t& error) override {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself, not its target, so the
    // attribute check below sees and refuses it. The share mode comes from the caller.
    HANDLE handle = CreateFileW(Utf8ToWide(utf8Path).c_str(), openMode, shareMode, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      return false;
    }
    // The handle is owned before the checks, so every refusal below closes it.
    std::shared_ptr<void> owner(handle, [](void* h) { CloseHandle(h); });
    // The name may have been swapped for a link or a folder since it was listed.
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) {
      error = GetLastError();
      return false;
    }
    // Checked on the open handle rather than the name, so the object refused or accepted is
    // exactly the one that was opened.
    if (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
      error = ERROR_ACCESS_DENIED;
      return false;
    }
    file = std::move(owner);
    error = 0;
    return true;
  }

  bool SetInformation(const std::shared_ptr<void>& file, std::uint32_t informationClass, const void* buffer,
                      std::uint32_t size, std::uint32_t& error) override {
    // Needs the disposition class and at least one byte; anything else is ERROR_INVALID_PARAMETER.
    if (informationClass != kDispositionClass || !buffer || size < 1) {
      error = ERROR_INVALID_PARAMETER;
      return false;
    }
    // Any non-zero first byte marks the file for deletion; the system removes it once all handles
    // to it are closed.
    FILE_DISPOSITION_INFO disposition{*static_cast<const std::uint8_t*>(buffer) != 0};
    if (!SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof(disposition))) {
      error = GetLastError();
      return false;
    }
    error = 0;
    return true;
  }
};

void RemoveUnpackedArchiveFile(IFileOperationsAccess& operations, const std::string& path) {
  std::shared_ptr<void> file;
  std::uint32_t error = 0;
  // With no sharing, the open fails while anyone else has the file open; the file is then logged
  // at debug level and left in place.
  if (!operations.Open(path, file, kGenericAll, kOpenExisting, kShareNone, kAttributeNormal, kFileFlags, error)) {
    if (error == kSharingViolation || error == kLockViolation)
      Logging::LogDebug(g_log, "Can't open unpacked archive file \"{}\" for deletion. The file is in use. Error: {}",
                        path, error);
    else
      Logging::LogDebug(g_log, "Failed to open unpacked archive file \"{}\" for deletion. Error: {}", path, error);
    return;
  }
  const std::uint8_t deleteFile = 1;
  // The deletion completes when `file` is released on return. A failing call here is not logged.
  if (operations.SetInformation(file, kDispositionClass, &deleteFile, sizeof(deleteFile), error))
    Logging::LogDebug(g_log, "Deleted unpacked archive file \"{}\"", path);
}

}  // namespace

bool IsUnpackedArchiveFileName(std::string_view name) {
  // "qirm_ke_.tmp" (12 characters) is the shortest name that matches; "QIRM_KE_a.tmp" does not
  // match, because the comparison is case-sensitive.
  return name.size() >= kUnpackedPrefix.size() + kUnpackedSuffix.size() && name.starts_with(kUnpackedPrefix) &&
         name.ends_with(kUnpackedSuffix);
}

std::shared_ptr<IFileOperationsAccess> MakeDefaultFileOperations() {
  return std::make_shared<DefaultFileOperations>();
}

void EnsureDataFolders() {
  for (const std::wstring& folder : {GetSettingsDirectory(), GetCommonDataDirectory()}) {
    const std::wstring onDisk = ResolveOnDiskPath(folder);
    const fs::path host = HostPath(onDisk, "create_directories");
    // create_directories runs only for a missing folder. CreateElevatedDirectory runs on every
    // start, whether or not the folder already existed.
    if (!fs::exists(fs::status(host))) fs::create_directories(host);
    CreateElevatedDirectory(onDisk);
  }
}

void RemoveUnpackedArchiveFiles() {
  try {
    // A registered implementation is preferred, so tests or other wiring can replace the system
    // calls.
    auto operations = DiObjects::Get<IFileOperationsAccess>();
    if (!operations) {
      Logging::LogWarning(g_log, "FileOperationsHandler is empty, fallback to default.");
      operations = MakeDefaultFileOperations();
    }
    const std::wstring folder = GetProgramDataTempDirectory();
    const fs::path host = HostPath(folder, "directory_iterator");
    // skip_permission_denied makes a folder that cannot be opened give an empty listing instead of
    // an exception.
    for (const auto& entry : fs::directory_iterator(host, fs::directory_options::skip_permission_denied)) {
      const std::string name = entry.path().filename().string();
      if (!IsUnpackedArchiveFileName(name)) continue;
      // The folder may be writable by others: only a regular file of its own is
      // deleted, checked right before it is handed over; links are never followed.
      std::error_code ec;
      // symlink_status does not follow links; on error the type is not "regular", so the entry is
      // skipped.
      if (fs::symlink_status(entry.path(), ec).type() != fs::file_type::regular) continue;
      // The path handed on is rebuilt from the folder's own spelling and the listed name.
      RemoveUnpackedArchiveFile(*operations, WideToUtf8(JoinPath(folder, Utf8ToWide(name))));
    }
  } catch (const std::exception& e) {
    // Every failure, including an unreadable folder path, is only a debug line; start goes on.
    Logging::LogDebug(g_log, "Error during cleanup of core sdk unpack directory. Error: {}", e.what());
  }
}

}  // namespace Velqa::Tarvex
