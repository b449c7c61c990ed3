#pragma once
// One instance of the stand-in quarantine module: a folder of items, each an
// AES-256-GCM file under the folder's key (kept under the machine's DPAPI) and
// a metadata file. Files outside the folder are read and written only through
// the service's file-operations table.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fileprotection/abi/quarantine_abi.h"
#include "fileprotection/abi/file_operations_abi.h"
#include "modules/quarantine/item_record.h"

namespace QuarantineStandin {

using Velqa::Quarantine::QuarantineCallback;
using Velqa::Quarantine::QuarantineLogCallbacks;
using Velqa::Quarantine::QuarantineModuleItem;
using Velqa::Quarantine::QuarantineReleaseFunction;
using Velqa::Quarantine::QuarantineStatus;
using Velqa::FileOperations::FileOperationsContextV2;
using Velqa::FileOperations::FileOperationsTableV2;

class Store {
 public:
  // `folder` is a Windows path; it is created when missing (0, or the error).
  static QuarantineStatus Create(const std::string& folder, const void* fileOperations,
                                 const QuarantineLogCallbacks* log, Store*& store);

  QuarantineStatus Copy(const std::string& groupId, const std::string& path, const std::string& malware,
                        std::uint8_t type, const std::string& engineVersion, const std::string& vdfVersion);
  QuarantineStatus CopyFromContext(const std::string& groupId, FileOperationsContextV2* file, const std::string& malware,
                                   std::uint8_t type, const std::string& engineVersion,
                                   const std::string& vdfVersion);
  QuarantineStatus Migrate(const std::string& originalPath, const std::string& currentPath,
                           const std::string& malware);
  QuarantineStatus RestoreTo(const std::string& name, const std::optional<std::string>& destination);
  QuarantineStatus Delete(const std::string& name);
  QuarantineStatus ForGroup(const std::string& groupId, bool restore);
  QuarantineStatus GetItems(QuarantineModuleItem** items, std::uint32_t* count, QuarantineReleaseFunction* release);
  QuarantineStatus GetItem(const std::string& name, QuarantineModuleItem** item, QuarantineReleaseFunction* release);
  void OnItemAdded(const QuarantineCallback& callback);
  void OnItemRemoved(const QuarantineCallback& callback);

  // Hands back what GetItems or GetItem returned; unknown addresses are ignored.
  static void Release(QuarantineModuleItem* items);

 private:
  Store(std::filesystem::path folder, const FileOperationsTableV2* table, const QuarantineLogCallbacks& log);

  struct Source;
  QuarantineStatus Add(const std::string& groupId, const std::string& originalPath, FileOperationsContextV2* file,
                       const std::string& malware, std::uint8_t type, const std::string& engineVersion,
                       const std::string& vdfVersion);
  QuarantineStatus Key(std::vector<unsigned char>& key);
  std::optional<ItemRecord> ReadRecord(const std::string& name) const;
  std::vector<std::string> Names() const;
  QuarantineStatus Remove(const std::string& name);
  void Log(int severity, const std::string& message) const;

  // Table calls; each answers the status.
  using File = FileOperationsContextV2*;
  QuarantineStatus Open(const std::string& path, File& file, std::uint32_t mode, std::uint32_t disposition,
                        std::uint32_t share);
  void Close(File& file);
  QuarantineStatus Read(File file, unsigned char* buffer, std::uint64_t size, std::uint64_t& done);
  QuarantineStatus Write(File file, const unsigned char* buffer, std::uint64_t size);
  QuarantineStatus RemoveFile(File file);
  QuarantineStatus Rewind(File file);

  const std::filesystem::path m_folder;
  const FileOperationsTableV2* m_table;
  const QuarantineLogCallbacks m_log;
  mutable std::mutex m_lock;  // the key, the callbacks, item removal
  std::vector<unsigned char> m_key;
  QuarantineCallback m_added{};
  QuarantineCallback m_removed{};
};

// The data folder of the stand-in: "config.json" (forced statuses) and "journal.jsonl".
std::optional<QuarantineStatus> ForcedStatus(const char* exportName);
void Journal(const char* exportName, const std::vector<std::string>& arguments, QuarantineStatus status);

}  // namespace QuarantineStandin
