#pragma once
// The binding of the quarantine module "quarantine.dll": loads the library,
// creates the module's instance and offers one operation per export. Exports
// are looked up on first use; a missing one answers the lookup's error (127)
// and is looked up again at the next call. Statuses pass unchanged; nothing
// here logs or throws.

#include <atomic>
#include <cstdint>
#include <string>

#include "fileprotection/abi/quarantine_abi.h"
#include "platform/core/win_types.h"

namespace Velqa::Quarantine {

// The module's item array, handed back to the module when dropped.
class QuarantineItemList {
 public:
  QuarantineItemList() = default;
  ~QuarantineItemList();
  QuarantineItemList(const QuarantineItemList&) = delete;
  QuarantineItemList& operator=(const QuarantineItemList&) = delete;

  std::uint32_t Count() const { return m_count; }
  // An empty item (all zero) for an index outside 0..Count()-1.
  const QuarantineModuleItem& operator[](std::uint32_t index) const;
  // Releases a held array, then keeps the given one.
  void Reset(QuarantineModuleItem* items = nullptr, std::uint32_t count = 0,
             QuarantineReleaseFunction release = nullptr);

 private:
  QuarantineModuleItem m_empty{};
  QuarantineModuleItem* m_items = nullptr;
  std::uint32_t m_count = 0;
  QuarantineReleaseFunction m_release = nullptr;
};

// One item of the module, handed back to the module when replaced or dropped.
class QuarantineItemHandle {
 public:
  QuarantineItemHandle() = default;
  ~QuarantineItemHandle();
  QuarantineItemHandle(const QuarantineItemHandle&) = delete;
  QuarantineItemHandle& operator=(const QuarantineItemHandle&) = delete;

  // Null when the module returned no item.
  const QuarantineModuleItem* Get() const { return m_item; }
  // Releases a held item through its own release function, then keeps the new one.
  void Reset(QuarantineModuleItem* item = nullptr, QuarantineReleaseFunction release = nullptr);

 private:
  QuarantineReleaseFunction m_release = nullptr;
  QuarantineModuleItem* m_item = nullptr;
};

class IQuarantine {
 public:
  virtual ~IQuarantine() = default;
  // `fileOperations` is the address of the factory's file-operations table; an
  // empty `moduleFolder` means the executable's folder.
  virtual QuarantineStatus Initialize(const std::string& folder, const QuarantineLogCallbacks& log,
                                      const void* fileOperations, const std::string& moduleFolder,
                                      std::uintptr_t value) = 0;
  virtual QuarantineStatus Copy(const std::string& groupId, const std::string& path, const std::string& malware,
                                std::uint8_t type, const std::string& engineVersion,
                                const std::string& vdfVersion) = 0;
  // The arguments reach the module unchanged.
  virtual QuarantineStatus CopyUsingFileOperationsContext(const char* groupId, void* fileContext,
                                                          const char* malware, std::uint8_t type,
                                                          const char* engineVersion, const char* vdfVersion) = 0;
  virtual QuarantineStatus Migrate(const std::string& originalPath, const std::string& currentPath,
                                   const std::string& malware) = 0;
  // On a non-zero status the list is left as it was.
  virtual QuarantineStatus GetItems(QuarantineItemList& list) = 0;
  virtual QuarantineStatus GetItemsRaw(QuarantineModuleItem** items, std::uint32_t* count,
                                       QuarantineReleaseFunction* release) = 0;
  // On 0 the holder releases its previous item and keeps the new one (null
  // when the module knows no such item); otherwise it is left as it was.
  virtual QuarantineStatus GetItem(const std::string& itemName, QuarantineItemHandle& item) = 0;
  virtual QuarantineStatus GetItemRaw(const std::string& itemName, QuarantineModuleItem** item,
                                      QuarantineReleaseFunction* release) = 0;
  // Passes the cell's value; 0 once the export is found.
  virtual QuarantineStatus ReleaseItems(QuarantineModuleItem** items) = 0;
  virtual QuarantineStatus Restore(const std::string& itemName) = 0;
  virtual QuarantineStatus RestoreTo(const std::string& itemName, const std::string& destination,
                                     bool flag) = 0;
  virtual QuarantineStatus RestoreAsData(void* first, void* second) = 0;
  virtual QuarantineStatus Delete(const std::string& itemName) = 0;
  virtual QuarantineStatus RestoreUsingGroupId(const std::string& groupId) = 0;
  virtual QuarantineStatus DeleteUsingGroupId(const std::string& groupId) = 0;
  // The module keeps a copy of the record.
  virtual QuarantineStatus RegisterOnItemAdded(const QuarantineCallback& callback) = 0;
  virtual QuarantineStatus RegisterOnItemRemoved(const QuarantineCallback& callback) = 0;
  // The entry that copies an open file into the quarantine, with the context
  // to call it with; 0, or the lookup's error.
  virtual QuarantineStatus GetCopyUsingFileOperationsContext(QuarantineCopyEntry& entry) = 0;
};

class Quarantine : public IQuarantine {
 public:
  Quarantine() = default;
  // Releases the module's instance (also after a failed initialisation) and
  // unloads the library.
  ~Quarantine() override;
  Quarantine(const Quarantine&) = delete;
  Quarantine& operator=(const Quarantine&) = delete;

  QuarantineStatus Initialize(const std::string& folder, const QuarantineLogCallbacks& log,
                              const void* fileOperations, const std::string& moduleFolder,
                              std::uintptr_t value) override;
  QuarantineStatus Copy(const std::string& groupId, const std::string& path, const std::string& malware,
                        std::uint8_t type, const std::string& engineVersion, const std::string& vdfVersion) override;
  QuarantineStatus CopyUsingFileOperationsContext(const char* groupId, void* fileContext, const char* malware,
                                                  std::uint8_t type, const char* engineVersion,
                                                  const char* vdfVersion) override;
  QuarantineStatus Migrate(const std::string& originalPath, const std::string& currentPath,
                           const std::string& malware) override;
  QuarantineStatus GetItems(QuarantineItemList& list) override;
  QuarantineStatus GetItemsRaw(QuarantineModuleItem** items, std::uint32_t* count,
                               QuarantineReleaseFunction* release) override;
  QuarantineStatus GetItem(const std::string& itemName, QuarantineItemHandle& item) override;
  QuarantineStatus GetItemRaw(const std::string& itemName, QuarantineModuleItem** item,
                              QuarantineReleaseFunction* release) override;
  QuarantineStatus ReleaseItems(QuarantineModuleItem** items) override;
  QuarantineStatus Restore(const std::string& itemName) override;
  QuarantineStatus RestoreTo(const std::string& itemName, const std::string& destination, bool flag) override;
  QuarantineStatus RestoreAsData(void* first, void* second) override;
  QuarantineStatus Delete(const std::string& itemName) override;
  QuarantineStatus RestoreUsingGroupId(const std::string& groupId) override;
  QuarantineStatus DeleteUsingGroupId(const std::string& groupId) override;
  QuarantineStatus RegisterOnItemAdded(const QuarantineCallback& callback) override;
  QuarantineStatus RegisterOnItemRemoved(const QuarantineCallback& callback) override;
  QuarantineStatus GetCopyUsingFileOperationsContext(QuarantineCopyEntry& entry) override;

 private:
  // Looks the export up when `cache` is empty; the lookup's error when absent.
  template <typename Function>
  QuarantineStatus Resolve(std::atomic<Function>& cache, const char* name, Function& function);

  // Two threads calling an operation first may both look it up; they store
  // the same value.
  HMODULE m_library = nullptr;
  QuarantineInstance m_instance = nullptr;
  std::atomic<Exports::Copy> m_copy{nullptr};
  std::atomic<Exports::CopyUsingFileOperationsContext> m_copyUsingContext{nullptr};
  std::atomic<Exports::Migrate> m_migrate{nullptr};
  std::atomic<Exports::Restore> m_restore{nullptr};
  std::atomic<Exports::RestoreTo> m_restoreTo{nullptr};
  std::atomic<Exports::RestoreAsData> m_restoreAsData{nullptr};
  std::atomic<Exports::GetItems> m_getItems{nullptr};
  std::atomic<Exports::GetItem> m_getItem{nullptr};
  std::atomic<Exports::ReleaseItems> m_releaseItems{nullptr};
  std::atomic<Exports::Delete> m_delete{nullptr};
  std::atomic<Exports::ByGroupId> m_deleteUsingGroupId{nullptr};
  std::atomic<Exports::ByGroupId> m_restoreUsingGroupId{nullptr};
  std::atomic<Exports::RegisterCallback> m_registerOnItemAdded{nullptr};
  std::atomic<Exports::RegisterCallback> m_registerOnItemRemoved{nullptr};
};

}  // namespace Velqa::Quarantine
