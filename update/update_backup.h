#pragma once
// The copy of the installation folder made before an update, and the restore
// of every file that differs from it after a failed or interrupted update.
// Files in use are renamed aside to ".updbak" names, deleted at the next
// restart or by RemoveUpdateRestoreLeftovers at a later start.

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "service/host_services.h"

namespace Velqa::Tarvex {

class UpdateBackup : public IUpdateBackup {
 public:
  // `installationFolder` with its trailing separator; empty throws "Wrong input parameter".
  explicit UpdateBackup(std::wstring installationFolder);

  void CreateBackup() override;
  RestoreResult Restore() override;
  void Remove() override;

  const std::wstring& BackupFolder() const { return m_backupFolder; }

  // The path without its first `rootLength` characters and leading separators.
  static std::wstring GetRelativePath(const std::wstring& path, std::size_t rootLength);
  // SHA-1 over the file's bytes and the UTF-16LE units of its relative path, in hex.
  static std::string GetThumbprint(const std::wstring& file, std::size_t rootLength);

 private:
  bool IsPathRelevant(const std::wstring& relativePath) const;
  bool IsFileRelevant(const std::wstring& path, const std::wstring& relativePath) const;
  std::size_t CopyDirectory(const std::wstring& folder);
  void CopyBackupFile(const std::wstring& source, const std::wstring& target);
  void RestoreFile(const std::wstring& backupFile, const std::wstring& relativePath);
  void RenameAside(const std::wstring& file);

  std::wstring m_installationFolder;
  std::wstring m_backupFolder;
  std::unordered_set<std::string> m_backupThumbprints;
  std::unordered_set<std::string> m_installationThumbprints;
};

// File helpers of the updater, over the platform; failures are the standard
// file-system errors.
struct UpdateFolderEntry {
  std::wstring name;
  bool folder = false;  // a directory, not a link
};
// The entries of one folder, without "." and "..".
std::vector<UpdateFolderEntry> ListUpdateFolder(const std::wstring& folder);
void CreateDirectoryTree(const std::wstring& folder);
// Removes the folder with everything in it, when it exists.
void RemoveDirectoryIfExists(const std::wstring& folder);

// Deletes the ".updbak" files under `folder`; logs and goes on after errors.
void RemoveUpdateRestoreLeftovers(const std::wstring& folder);

}  // namespace Velqa::Tarvex
