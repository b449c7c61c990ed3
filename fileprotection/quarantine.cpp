/*
 * Loads "quarantine.dll" from a given folder or the executable's folder, creates the module's
 * instance through its create export, and forwards each operation to the matching export together
 * with that instance. Every operation goes through Resolve, which caches the export in its own
 * atomic field after the first successful lookup, so Initialize has to run before any operation
 * can find an export. The two holder classes own arrays and items the module returns and give them
 * back through the release function returned with them. The destructor releases the instance
 * through a release export looked up at that moment, then unloads the library.
 */
#include "fileprotection/quarantine.h"

#include <cstring>

#include "common/data_folders.h"
#include "common/string_utils.h"
#include "platform/core/last_error.h"
#include "platform/core/win_errors.h"
#include "platform/files/module.h"

namespace Velqa::Quarantine {
namespace {

// The create and release exports are looked up directly by name: create only in Initialize and
// release only in the destructor, so neither uses a cache field.
constexpr const char* kCreate = "QuarantineCreateV4";
constexpr const char* kRelease = "QuarantineReleaseV2";

// The lookup's error; a lookup that failed without one still fails.
QuarantineStatus LookupError() {
  // A zero last error would read as status 0, which means success, so ERROR_PROC_NOT_FOUND (127)
  // is returned instead.
  const DWORD error = GetLastError();
  return error != 0 ? error : ERROR_PROC_NOT_FOUND;
}

// With "C:\Mods" this yields "C:\Mods\quarantine.dll", and with "C:\Mods\" the separator is not
// doubled; an empty folder string from both sources yields the bare name "quarantine.dll".
std::wstring LibraryPath(const std::string& moduleFolder) {
  std::wstring folder = moduleFolder.empty() ? GetModuleDirectory(nullptr) : Utf8ToWide(moduleFolder);
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  return folder + L"quarantine.dll";
}

}  // namespace

QuarantineItemList::~QuarantineItemList() { Reset(); }

const QuarantineModuleItem& QuarantineItemList::operator[](std::uint32_t index) const {
  // With no array held, or with an index at or past the count (index 3 of 3 items), the zero item
  // m_empty is returned, so callers never read past the module's array.
  return m_items && index < m_count ? m_items[index] : m_empty;
}

void QuarantineItemList::Reset(QuarantineModuleItem* items, std::uint32_t count, QuarantineReleaseFunction release) {
  // The previous array goes back only when both the array and its release function are held; the
  // defaults, as used by the destructor, release and leave the list empty.
  if (m_items && m_release) m_release(m_items);
  m_items = items;
  m_count = count;
  m_release = release;
}

QuarantineItemHandle::~QuarantineItemHandle() { Reset(); }

void QuarantineItemHandle::Reset(QuarantineModuleItem* item, QuarantineReleaseFunction release) {
  // As in the list, nothing is released unless both the item and its release function are held, so
  // a null item from the module needs no release.
  if (m_item && m_release) m_release(m_item);
  m_item = item;
  m_release = release;
}

Quarantine::~Quarantine() {
  // A null library means Initialize never loaded the module, so there is no instance to release.
  if (!m_library) return;
  if (auto release = reinterpret_cast<Exports::Release>(GetProcAddress(m_library, kRelease))) {
    // The release export receives the address of a handle that points at m_instance; it runs even
    // when create failed and left the instance as it was.
    QuarantineHandle handle = &m_instance;
    release(&handle);
  }
  // Unloading comes last because the release function is code inside the library.
  FreeLibrary(m_library);
}

QuarantineStatus Quarantine::Initialize(const std::string& folder, const QuarantineLogCallbacks& log,
                                        const void* fileOperations, const std::string& moduleFolder,
                                        std::uintptr_t value) {
  std::wstring path;
  // Any exception while building the path becomes a status, so Initialize keeps the class's
  // no-throw contract.
  try {
    path = LibraryPath(moduleFolder);
  } catch (...) {
    return LookupError();
  }
  // The library stays loaded even if the create export is missing afterwards; the destructor frees
  // it.
  m_library = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!m_library) return LookupError();
  auto create = reinterpret_cast<Exports::Create>(GetProcAddress(m_library, kCreate));
  if (!create) return LookupError();
  // The module receives a pointer to a local copy that ends when this call returns.
  QuarantineLogCallbacks copy = log;
  return create(&m_instance, folder.c_str(), value, fileOperations, &copy);
}

template <typename Function>
QuarantineStatus Quarantine::Resolve(std::atomic<Function>& cache, const char* name, Function& function) {
  // Relaxed ordering suffices: the cached value is the function pointer itself and no other data
  // is published with it.
  function = cache.load(std::memory_order_relaxed);
  if (function) return 0;
  // Without a library the lookup would search the whole process.
  if (!m_library) return ERROR_INVALID_HANDLE;
  // A failed lookup stores null, so the next call looks the export up again instead of failing for
  // good.
  function = reinterpret_cast<Function>(GetProcAddress(m_library, name));
  cache.store(function, std::memory_order_relaxed);
  return function ? 0 : LookupError();
}

QuarantineStatus Quarantine::Copy(const std::string& groupId, const std::string& path, const std::string& malware,
                                  std::uint8_t type, const std::string& engineVersion,
                                  const std::string& vdfVersion) {
  Exports::Copy function;
  if (const auto status = Resolve(m_copy, "QuarantineCopy", function)) return status;
  return function(&m_instance, groupId.c_str(), path.c_str(), malware.c_str(), type, engineVersion.c_str(),
                  vdfVersion.c_str());
}

// The raw pointers reach the module unchanged, so the caller keeps them valid for the length of
// the call.
QuarantineStatus Quarantine::CopyUsingFileOperationsContext(const char* groupId, void* fileContext,
                                                            const char* malware, std::uint8_t type,
                                                            const char* engineVersion, const char* vdfVersion) {
  Exports::CopyUsingFileOperationsContext function;
  if (const auto status = Resolve(m_copyUsingContext, "QuarantineCopyUsingFileOperationsContextV2", function))
    return status;
  return function(&m_instance, groupId, fileContext, malware, type, engineVersion, vdfVersion);
}

QuarantineStatus Quarantine::Migrate(const std::string& originalPath, const std::string& currentPath,
                                     const std::string& malware) {
  Exports::Migrate function;
  if (const auto status = Resolve(m_migrate, "QuarantineMigrate", function)) return status;
  return function(&m_instance, originalPath.c_str(), currentPath.c_str(), malware.c_str());
}

QuarantineStatus Quarantine::GetItems(QuarantineItemList& list) {
  QuarantineModuleItem* items = nullptr;
  std::uint32_t count = 0;
  QuarantineReleaseFunction release = nullptr;
  // Reset first gives back the array the list already held, then takes the new one with the
  // release function the module returned with it.
  if (const auto status = GetItemsRaw(&items, &count, &release)) return status;
  list.Reset(items, count, release);
  return 0;
}

QuarantineStatus Quarantine::GetItemsRaw(QuarantineModuleItem** items, std::uint32_t* count,
                                         QuarantineReleaseFunction* release) {
  Exports::GetItems function;
  if (const auto status = Resolve(m_getItems, "QuarantineGetItems", function)) return status;
  return function(&m_instance, items, count, release);
}

QuarantineStatus Quarantine::GetItem(const std::string& itemName, QuarantineItemHandle& item) {
  QuarantineModuleItem* found = nullptr;
  QuarantineReleaseFunction release = nullptr;
  if (const auto status = GetItemRaw(itemName, &found, &release)) return status;
  item.Reset(found, release);
  return 0;
}

QuarantineStatus Quarantine::GetItemRaw(const std::string& itemName, QuarantineModuleItem** item,
                                        QuarantineReleaseFunction* release) {
  Exports::GetItem function;
  if (const auto status = Resolve(m_getItem, "QuarantineGetItem", function)) return status;
  return function(&m_instance, itemName.c_str(), item, release);
}

QuarantineStatus Quarantine::ReleaseItems(QuarantineModuleItem** items) {
  Exports::ReleaseItems function;
  if (const auto status = Resolve(m_releaseItems, "QuarantineReleaseItems", function)) return status;
  // items must point to a valid cell; the module's release status is not passed on.
  function(*items);
  return 0;
}

QuarantineStatus Quarantine::Restore(const std::string& itemName) {
  Exports::Restore function;
  if (const auto status = Resolve(m_restore, "QuarantineRestore", function)) return status;
  return function(&m_instance, itemName.c_str());
}

QuarantineStatus Quarantine::RestoreTo(const std::string& itemName, const std::string& destination, bool flag) {
  Exports::RestoreTo function;
  if (const auto status = Resolve(m_restoreTo, "QuarantineRestoreTo", function)) return status;
  // The export takes an integer, so the flag is sent as 1 or 0.
  return function(&m_instance, itemName.c_str(), destination.c_str(), flag ? 1 : 0);
}

QuarantineStatus Quarantine::RestoreAsData(void* first, void* second) {
  Exports::RestoreAsData function;
  if (const auto status = Resolve(m_restoreAsData, "QuarantineRestoreAsData", function)) return status;
  return function(&m_instance, first, second);
}

QuarantineStatus Quarantine::Delete(const std::string& itemName) {
  Exports::Delete function;
  if (const auto status = Resolve(m_delete, "QuarantineDelete", function)) return status;
  return function(&m_instance, itemName.c_str());
}

QuarantineStatus Quarantine::RestoreUsingGroupId(const std::string& groupId) {
  // Both group-id operations share one export signature but have separate cache fields, so each
  // resolves its own export.
  Exports::ByGroupId function;
  if (const auto status = Resolve(m_restoreUsingGroupId, "QuarantineRestoreUsingGroupId", function)) return status;
  return function(&m_instance, groupId.c_str());
}

QuarantineStatus Quarantine::DeleteUsingGroupId(const std::string& groupId) {
  Exports::ByGroupId function;
  if (const auto status = Resolve(m_deleteUsingGroupId, "QuarantineDeleteUsingGroupId", function)) return status;
  return function(&m_instance, groupId.c_str());
}

QuarantineStatus Quarantine::RegisterOnItemAdded(const QuarantineCallback& callback) {
  Exports::RegisterCallback function;
  if (const auto status = Resolve(m_registerOnItemAdded, "QuarantineRegisterOnItemAdded", function)) return status;
  QuarantineCallback copy = callback;
  return function(&m_instance, &copy);
}

QuarantineStatus Quarantine::RegisterOnItemRemoved(const QuarantineCallback& callback) {
  Exports::RegisterCallback function;
  if (const auto status = Resolve(m_registerOnItemRemoved, "QuarantineRegisterOnItemRemoved", function))
    return status;
  QuarantineCallback copy = callback;
  return function(&m_instance, &copy);
}

// Shares the m_copyUsingContext cache with CopyUsingFileOperationsContext, so whichever runs first
// resolves it for the other; the entry's context is the address of m_instance and is valid only
// while this object lives.
QuarantineStatus Quarantine::GetCopyUsingFileOperationsContext(QuarantineCopyEntry& entry) {
  Exports::CopyUsingFileOperationsContext function;
  if (const auto status = Resolve(m_copyUsingContext, "QuarantineCopyUsingFileOperationsContextV2", function))
    return status;
  entry.context = &m_instance;
  entry.function = function;
  return 0;
}

}  // namespace Velqa::Quarantine
