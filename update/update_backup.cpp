/*
 * Copies the relevant files of an installation folder into a backup folder before an update, and
 * later copies back each backup file whose SHA-1 thumbprint no longer appears in the installation.
 * CreateBackup picks the backup folder, stores it in the app settings under the key the
 * constructor reads, and copies the tree with CopyDirectory. Restore hashes both trees and copies
 * back only unmatched files, renaming a target that refuses the copy aside first. Remove deletes
 * both possible backup folders. All walks go through ListFolder, which skips links, and file
 * errors surface as std::filesystem::filesystem_error with Win32 codes.
 */
#include "update/update_backup.h"

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "common/path_normalization.h"
#include "common/string_utils.h"
#include "common/telemetry_reporter.h"
#include "fileprotection/path_exists.h"
#include "fileprotection/realtime_protection_service.h"
#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "platform/files/file.h"
#include "platform/files/file_info.h"
#include "platform/files/find_file.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

// Carries the chosen backup folder from CreateBackup to the constructor of a later instance, so
// Restore reads from the fallback folder when CreateBackup had to switch to it.
constexpr char kBackupDirKey[] = "Update.BackupDir";
constexpr wchar_t kBackupName[] = L"updateBackup";
constexpr wchar_t kFallbackBackupName[] = L"updateBackup2";
constexpr DWORD kCannotMake = 82;  // ERROR_CANNOT_MAKE
// Upper bound on the numbered ".N.updbak" names RenameAside tries for one file.
constexpr int kRenameCandidates = 100;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Strips trailing separators but never below three characters, then cuts at the last separator:
// "C:\App\bin\" gives "C:\App", "C:\" gives "C:", and a name with no separator gives the empty
// text.
std::wstring ParentOf(std::wstring path) {
  while (path.size() > 3 && IsSeparator(path.back())) path.pop_back();
  const auto cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

// Converts through UTF-8 so the wide Windows path can be stored in a thrown filesystem_error.
std::filesystem::path HostText(const std::wstring& path) { return std::filesystem::path(WideToUtf8(path)); }

// Wraps a Win32 error code in the exception type the standard file-system functions throw, so
// callers catch one type; the what text names the matching standard function.
std::filesystem::filesystem_error FileSystemError(const std::string& what, const std::wstring& path, DWORD error) {
  return std::filesystem::filesystem_error(what, HostText(path),
                                           std::error_code(static_cast<int>(error), Platform::Win32Category()));
}

std::filesystem::filesystem_error FileSystemError(const std::string& what, const std::wstring& first,
                                                  const std::wstring& second, DWORD error) {
  return std::filesystem::filesystem_error(what, HostText(first), HostText(second),
                                           std::error_code(static_cast<int>(error), Platform::Win32Category()));
}

// Both codes mean the source is gone, which CopyBackupFile treats as a skip rather than a failure.
bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// folder and regular are both false for reparse points, so no walk below descends into or copies a
// link.
struct Entry {
  std::wstring name;
  bool folder = false;
  bool regular = false;
};

// The entries of one folder, without "." and "..".
std::vector<Entry> ListFolder(const std::wstring& folder) {
  std::vector<Entry> entries;
  WIN32_FIND_DATAW data{};
  // ERROR_FILE_NOT_FOUND here means the folder exists but nothing matches "*"; a missing folder
  // gives ERROR_PATH_NOT_FOUND and throws.
  HANDLE find = FindFirstFileW(JoinPath(folder, L"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return entries;  // nothing in it
    throw FileSystemError("directory_iterator::directory_iterator", folder, error);
  }
  for (;;) {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") {
      const bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      const bool folderEntry = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      entries.push_back({name, folderEntry && !link, !folderEntry && !link});
    }
    // FindClose runs before both exits of the loop: the normal end at ERROR_NO_MORE_FILES and the
    // throw on any other error.
    if (!FindNextFileW(find, &data)) {
      const DWORD error = GetLastError();
      FindClose(find);
      if (error == ERROR_NO_MORE_FILES) break;
      throw FileSystemError("directory_iterator::operator++", folder, error);
    }
  }
  return entries;
}

// Calls `onFile(path, relative path)` for every regular file below `folder`
// whose sub-folders `descend(relative path)` accepts.
template <typename Descend, typename OnFile>
void WalkFiles(const std::wstring& folder, const std::wstring& relative, Descend descend, OnFile onFile) {
  // descend sees the path relative to the walk's root, such as "bin\sub", which is the same text
  // CopyDirectory passes to IsPathRelevant, so both walks exclude the same folders.
  for (const auto& entry : ListFolder(folder)) {
    const std::wstring path = JoinPath(folder, entry.name);
    const std::wstring entryRelative = relative.empty() ? entry.name : relative + L'\\' + entry.name;
    if (entry.folder) {
      if (descend(entryRelative)) WalkFiles(path, entryRelative, descend, onFile);
    } else if (entry.regular) {
      onFile(path, entryRelative);
    }
  }
}

// Creates missing ancestors first, recursing upward until the parent is three characters or
// shorter (a drive root or its "C:" form), then the folder itself. An existing directory returns
// at once, and ERROR_ALREADY_EXISTS from the create call is accepted.
void CreateDirectories(const std::wstring& folder) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  const std::wstring parent = ParentOf(folder);
  if (parent.size() > 3 && parent != folder) CreateDirectories(parent);
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    throw FileSystemError("create_directories", folder, GetLastError());
}

// Deletes a folder with everything in it through the platform.
void RemoveTree(const std::wstring& folder) {
  // Depth-first, because RemoveDirectoryW fails on a folder that still has contents; every entry
  // that is not a plain folder goes through DeleteFileW.
  for (const auto& entry : ListFolder(folder)) {
    const std::wstring path = JoinPath(folder, entry.name);
    if (entry.folder) {
      RemoveTree(path);
    } else if (!DeleteFileW(path.c_str())) {
      throw FileSystemError("remove_all", path, GetLastError());
    }
  }
  if (!RemoveDirectoryW(folder.c_str())) throw FileSystemError("remove_all", folder, GetLastError());
}

// Uses the last dot only when it lies in the final path element: "bin\a.b\readme" gives the empty
// text, "bin\X.DLL" gives ".dll".
std::wstring LowerExtension(const std::wstring& relativePath) {
  const auto name = relativePath.find_last_of(L"\\/");
  const auto dot = relativePath.find_last_of(L'.');
  if (dot == std::wstring::npos || (name != std::wstring::npos && dot < name)) return {};
  return Platform::ToLowerNoCase(relativePath.substr(dot));
}

// The real-time module's temporary files, normalised; none without the module.
std::vector<std::wstring> RealTimeTempFiles() {
  // The paths are normalised the same way IsFileRelevant normalises its path, so the test there is
  // plain equality.
  auto service = std::dynamic_pointer_cast<RealTimeProtectionService>(DiObjects::Get<IRealTimeProtectionService>());
  std::vector<std::wstring> files;
  if (!service) return files;
  for (const auto& file : service->GetTempFiles()) files.push_back(RemoveLongPathPrefix(NormalizePath(Utf8ToWide(file))));
  return files;
}

// Two lowercase digits per byte, high nibble first: byte 0xA7 gives "a7", so a 20-byte SHA-1
// becomes 40 characters.
std::string Hex(const unsigned char* bytes, unsigned int length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

}  // namespace

// Links come out with folder false, the same as regular files.
std::vector<UpdateFolderEntry> ListUpdateFolder(const std::wstring& folder) {
  std::vector<UpdateFolderEntry> entries;
  for (auto& entry : ListFolder(folder)) entries.push_back({std::move(entry.name), entry.folder});
  return entries;
}

void CreateDirectoryTree(const std::wstring& folder) { CreateDirectories(folder); }

// PathExists guards the call because RemoveTree lists the folder first and that throws on a
// missing folder.
void RemoveDirectoryIfExists(const std::wstring& folder) {
  if (PathExists(folder)) RemoveTree(folder);
}

UpdateBackup::UpdateBackup(std::wstring installationFolder) : m_installationFolder(std::move(installationFolder)) {
  if (m_installationFolder.empty()) throw std::invalid_argument("Wrong input parameter");
  m_backupFolder = Utf8ToWide(
      GetAppSettingsStorage().Get(kBackupDirKey, WideToUtf8(JoinPath(m_installationFolder, kBackupName))));
}

// With root "C:\App\" (7 characters), "C:\App\bin\x.dll" gives "bin\x.dll". With "C:\App" (6
// characters), the leftover "\bin\x.dll" loses its leading separator and gives the same result. A
// path no longer than the root gives the empty text. The root is only cut by length and never
// compared.
std::wstring UpdateBackup::GetRelativePath(const std::wstring& path, std::size_t rootLength) {
  if (path.size() <= rootLength) return {};
  std::wstring relative = path.substr(rootLength);
  const auto first = relative.find_first_not_of(L"\\/");
  return first == std::wstring::npos ? std::wstring() : relative.substr(first);
}

// Hashes the content in 1024-byte reads, then the relative path, so a backup copy matches its
// original only when both the bytes and the relative path agree. A file that cannot be opened
// contributes only its path, and an OpenSSL init or final failure returns the empty text.
std::string UpdateBackup::GetThumbprint(const std::wstring& file, std::size_t rootLength) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) return {};
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    char buffer[1024];
    DWORD read = 0;
    // Stops at end of file, when a successful read returns zero bytes, or at a read error; what
    // was read so far stays in the digest.
    while (ReadFile(handle, buffer, sizeof(buffer), &read, nullptr) && read > 0)
      EVP_DigestUpdate(context.get(), buffer, read);
    CloseHandle(handle);
  }
  // The relative path as UTF-16LE code units, whatever the width of wchar_t.
  const std::u16string units = Platform::ToUtf16(GetRelativePath(file, rootLength));
  std::string bytes;
  bytes.reserve(units.size() * 2);
  // Low byte first: unit 0x0041 becomes bytes 0x41, 0x00.
  for (char16_t unit : units) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  EVP_DigestUpdate(context.get(), bytes.data(), bytes.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
  return Hex(digest, length);
}

// A substring test on the relative path, so any path that contains "updateBackup" anywhere is
// skipped. This keeps CopyDirectory from copying the backup folder into itself and keeps Restore
// from hashing it as installation content.
bool UpdateBackup::IsPathRelevant(const std::wstring& relativePath) const {
  const std::wstring coreTemp =
      GetRelativePath(JoinPath(GetCoreSdkDirectory(), L"temp-tvx"), m_installationFolder.size());
  for (const std::wstring& excluded :
       {std::wstring(kBackupName), std::wstring(kFallbackBackupName), coreTemp, std::wstring(L"qirm_ke_malware_names"),
        std::wstring(L"qirm_ke_detection_names"), std::wstring(L"crt_templates"), std::wstring(L"qirm-local-vdf")}) {
    // An engine folder outside the installation has no relative part; an empty one would exclude everything.
    if (!excluded.empty() && relativePath.find(excluded) != std::wstring::npos) return false;
  }
  return true;
}

// Folder exclusions come first, then .log, .tmp and .updbak files in any letter case through
// LowerExtension, then an exact match of the normalised full path against the real-time module's
// temp files, which are fetched again on each call.
bool UpdateBackup::IsFileRelevant(const std::wstring& path, const std::wstring& relativePath) const {
  if (!IsPathRelevant(relativePath)) return false;
  const std::wstring extension = LowerExtension(relativePath);
  if (extension == L".log" || extension == L".tmp" || extension == L".updbak") return false;
  const auto tempFiles = RealTimeTempFiles();
  if (tempFiles.empty()) return true;
  const std::wstring normalized = RemoveLongPathPrefix(NormalizePath(path));
  for (const auto& temp : tempFiles)
    if (temp == normalized) return false;
  return true;
}

// Resets the setting to the default folder before choosing, so an earlier fallback is not reused;
// reading it back makes m_backupFolder exactly the stored text.
void UpdateBackup::CreateBackup() {
  auto& settings = GetAppSettingsStorage();
  settings.Set(kBackupDirKey, WideToUtf8(JoinPath(m_installationFolder, kBackupName)));
  m_backupFolder = Utf8ToWide(settings.Get(kBackupDirKey, std::string()));
  // An existing default folder is never written into. The fallback goes next to it, and when the
  // fallback also exists the backup throws kCannotMake before copying anything.
  if (PathExists(m_backupFolder)) {
    const std::wstring fallback = JoinPath(ParentOf(m_backupFolder), kFallbackBackupName);
    ReportTelemetryWarning("Could not use default backup directory! Switched to fallback backup directory");
    if (PathExists(fallback))
      throw std::filesystem::filesystem_error("Cannot create backup! No free directory name",
                                              std::error_code(static_cast<int>(kCannotMake), Platform::Win32Category()));
    m_backupFolder = fallback;
    // Stored so a later instance's constructor finds the fallback.
    settings.Set(kBackupDirKey, WideToUtf8(m_backupFolder));
  }
  Logging::Log(g_log, Logging::LogSeverity::Information, "Create backup of directory {} to {}", m_installationFolder,
               m_backupFolder);
  // CopyDirectory always cuts paths at the installation root length, so each file lands at the
  // same relative path under m_backupFolder.
  const std::size_t count = CopyDirectory(m_installationFolder);
  Logging::LogDebug(g_log, "Files backed up: {}", count);
}

// Recursive: an excluded folder is skipped whole, each relevant regular file is copied, and the
// returned count sums the files handled at every level.
std::size_t UpdateBackup::CopyDirectory(const std::wstring& folder) {
  std::size_t count = 0;
  const std::size_t rootLength = m_installationFolder.size();
  for (const auto& entry : ListFolder(folder)) {
    const std::wstring path = JoinPath(folder, entry.name);
    const std::wstring relative = GetRelativePath(path, rootLength);
    if (entry.folder) {
      if (!IsPathRelevant(relative)) {
        Logging::LogDebug(g_log, "Folder [{}] was skipped because is not relevant, skipping... ", path);
        continue;
      }
      count += CopyDirectory(path);
    } else if (entry.regular && IsFileRelevant(path, relative)) {
      Logging::LogDebug(g_log, "Create backup copy of file {}", path);
      CopyBackupFile(path, JoinPath(m_backupFolder, relative));
      ++count;
    }
  }
  return count;
}

// Creates the target's folders first because CopyFileW does not create them. FALSE lets the copy
// overwrite an existing target, a successful copy is flushed to disk, and a missing source is
// logged and skipped.
void UpdateBackup::CopyBackupFile(const std::wstring& source, const std::wstring& target) {
  CreateDirectories(ParentOf(target));
  if (CopyFileW(source.c_str(), target.c_str(), FALSE)) {
    FlushFile(target);
    return;
  }
  const DWORD error = GetLastError();
  if (IsMissing(error)) {
    Logging::Log(g_log, Logging::LogSeverity::Information,
                 "Path [{}] was expected but not found when copying, skipping... ", source);
    return;
  }
  throw FileSystemError("filesystem::copy_file", source, target, error);
}

// Two passes: every backup file is hashed with no exclusions and kept with its thumbprint, then
// the relevant installation files are hashed. Only backup files whose thumbprint has no match are
// copied back, and installation files absent from the backup are left alone. Any std::exception
// becomes Failed after logging, and files already restored stay restored.
RestoreResult UpdateBackup::Restore() {
  try {
    // Cleared so a second Restore on the same instance starts from empty sets.
    m_backupThumbprints.clear();
    m_installationThumbprints.clear();
    // Each tree is hashed against its own root length, so a backup file and its original share a
    // thumbprint when their content and relative path agree.
    const std::size_t backupRoot = m_backupFolder.size();
    const std::size_t installationRoot = m_installationFolder.size();
    std::vector<std::pair<std::wstring, std::string>> backupFiles;
    WalkFiles(
        m_backupFolder, {}, [](const std::wstring&) { return true; },
        [&](const std::wstring& path, const std::wstring&) {
          backupFiles.emplace_back(path, GetThumbprint(path, backupRoot));
          m_backupThumbprints.insert(backupFiles.back().second);
        });
    WalkFiles(
        m_installationFolder, {}, [&](const std::wstring& relative) { return IsPathRelevant(relative); },
        [&](const std::wstring& path, const std::wstring& relative) {
          if (IsFileRelevant(path, relative)) m_installationThumbprints.insert(GetThumbprint(path, installationRoot));
        });

    // An empty backup leaves changed false and gives NothingChanged.
    bool changed = false;
    for (const auto& thumbprint : m_backupThumbprints)
      if (!m_installationThumbprints.count(thumbprint)) changed = true;
    if (!changed) {
      Logging::Log(g_log, Logging::LogSeverity::Information, "Skip file restore because nothing has changed");
      return RestoreResult::NothingChanged;
    }

    Logging::Log(g_log, Logging::LogSeverity::Information, "Restore files from directory {} to {}", m_backupFolder,
                 m_installationFolder);
    std::size_t count = 0;
    for (const auto& [path, thumbprint] : backupFiles) {
      if (m_installationThumbprints.count(thumbprint)) {
        Logging::LogDebug(g_log, "Skip restore for this file because nothing has changed. File <{}>", path);
        continue;
      }
      Logging::LogDebug(g_log, "Restore file {}", path);
      RestoreFile(path, GetRelativePath(path, backupRoot));
      ++count;
    }
    Logging::Log(g_log, Logging::LogSeverity::Information, "Files restored: {}", count);
    return RestoreResult::Restored;
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Restore failed! {}", e.what());
    return RestoreResult::Failed;
  }
}

// A copy that throws is retried once after the target is renamed aside; a second failure
// propagates to Restore.
void UpdateBackup::RestoreFile(const std::wstring& backupFile, const std::wstring& relativePath) {
  const std::wstring target = JoinPath(m_installationFolder, relativePath);
  try {
    CopyBackupFile(backupFile, target);
  } catch (const std::filesystem::filesystem_error&) {
    RenameAside(target);
    CopyBackupFile(backupFile, target);
  }
}

// Tries "file.updbak", then "file.1.updbak" through "file.100.updbak", and moves the file to the
// chosen name. The moved file is then marked for deletion at the next restart through
// MOVEFILE_DELAY_UNTIL_REBOOT with a null target. Either step throws filesystem_error when it
// fails.
void UpdateBackup::RenameAside(const std::wstring& file) {
  std::wstring candidate = file + L".updbak";
  for (int attempt = 1; attempt <= kRenameCandidates && PathExists(candidate); ++attempt) {
    candidate = file + L"." + std::to_wstring(attempt) + L".updbak";
    if (attempt == kRenameCandidates) break;  // the last one is taken without a test
  }
  Logging::LogDebug(g_log, "Rename {} to {}", file, candidate);
  if (!MoveFileExW(file.c_str(), candidate.c_str(), 0)) throw FileSystemError("rename", file, candidate, GetLastError());
  if (!MoveFileExW(candidate.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
    throw std::filesystem::filesystem_error("Rename failed",
                                            std::error_code(static_cast<int>(GetLastError()), Platform::Win32Category()));
}

// Tries both fixed names under the installation folder whatever folder the setting names; a
// filesystem_error on one is logged and the other is still tried.
void UpdateBackup::Remove() {
  for (const wchar_t* name : {kBackupName, kFallbackBackupName}) {
    const std::wstring folder = JoinPath(m_installationFolder, name);
    try {
      if (!PathExists(folder)) continue;
      RemoveTree(folder);
      Logging::Log(g_log, Logging::LogSeverity::Information, "Removed backup directory '{}'", folder);
    } catch (const std::filesystem::filesystem_error& e) {
      Logging::Log(g_log, Logging::LogSeverity::Information,
                   "Could not remove old backup directory! Reason: '{}' Code: '{}'", e.what(), e.code().value());
    }
  }
}

// Depth-first with an explicit stack. Every folder is searched, and any entry whose name ends in
// the exact, case-sensitive ".updbak" is deleted. A failed delete is logged and the walk goes on,
// while a listing failure ends the whole walk with one error log.
void RemoveUpdateRestoreLeftovers(const std::wstring& folder) {
  Logging::LogDebug(g_log, "Remove temporary restore file leftovers in {}", folder);
  try {
    std::vector<std::wstring> pending = {folder};
    while (!pending.empty()) {
      const std::wstring current = pending.back();
      pending.pop_back();
      for (const auto& entry : ListFolder(current)) {
        const std::wstring path = JoinPath(current, entry.name);
        if (entry.folder) pending.push_back(path);
        // Text from the first ':' on is dropped before the suffix test: "x.updbak:s" tests as
        // "x.updbak".
        const std::wstring name = entry.name.substr(0, entry.name.find(L':'));
        const auto dot = name.find_last_of(L'.');
        if (dot == std::wstring::npos || name.compare(dot, std::wstring::npos, L".updbak") != 0) continue;
        Logging::LogDebug(g_log, "Remove temporary restore file leftover {}", path);
        if (!DeleteFileW(path.c_str())) {
          const DWORD error = GetLastError();
          Logging::LogWarning(g_log, "Remove restore file leftover <{}> failed! Error <{}>, code <{}>", path,
                              Platform::Win32ErrorText(error), error);
        }
      }
    }
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Remove restore file leftovers failed! {}", e.what());
  }
}

}  // namespace Velqa::Tarvex
