// The exports of the stand-in quarantine module. Included once by the module
// itself and by each test variant, which leaves some out with these macros:
//   QUARANTINE_WITHOUT_DELETE.
// Every export journals its call; config.json may force its status; no
// exception leaves an export (it answers 1359).

#include <string>
#include <vector>

#include "fileprotection/abi/quarantine_abi.h"
#include "modules/quarantine/store.h"

#define QUARANTINE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace Velqa::Quarantine;
using QuarantineStandin::Store;

constexpr QuarantineStatus kInternalError = 1359;
constexpr QuarantineStatus kInvalid = 87;
constexpr QuarantineStatus kNotSupported = 50;

std::string Str(const char* text) { return text ? text : ""; }

template <typename Body>
QuarantineStatus Guarded(const char* name, const std::vector<std::string>& args, Body body) noexcept {
  try {
    QuarantineStatus status = 0;
    if (const auto forced = QuarantineStandin::ForcedStatus(name))
      status = *forced;
    else
      status = body();
    QuarantineStandin::Journal(name, args, status);
    return status;
  } catch (...) {
    return kInternalError;
  }
}

template <typename Body>
QuarantineStatus WithStore(const char* name, QuarantineHandle handle, const std::vector<std::string>& args,
                           Body body) noexcept {
  return Guarded(name, args, [&]() -> QuarantineStatus {
    if (!handle || !*handle) return kInvalid;
    return body(*static_cast<Store*>(*handle));
  });
}

}  // namespace

QUARANTINE_EXPORT QuarantineStatus QuarantineCreateV4(QuarantineHandle handle, const char* folder, std::uintptr_t,
                                                      const void* fileOperations, const QuarantineLogCallbacks* log) {
  return Guarded("QuarantineCreateV4", {Str(folder)}, [&]() -> QuarantineStatus {
    if (!handle || !folder || !*folder) return kInvalid;
    Store* store = nullptr;
    const QuarantineStatus status = Store::Create(folder, fileOperations, log, store);
    if (!status) *handle = store;
    return status;
  });
}

QUARANTINE_EXPORT QuarantineStatus QuarantineReleaseV2(QuarantineHandle* handleCell) {
  return Guarded("QuarantineReleaseV2", {}, [&]() -> QuarantineStatus {
    if (!handleCell || !*handleCell) return kInvalid;
    delete static_cast<Store*>(**handleCell);
    **handleCell = nullptr;
    return 0;
  });
}

QUARANTINE_EXPORT QuarantineStatus QuarantineCopy(QuarantineHandle handle, const char* groupId, const char* path,
                                                  const char* malware, std::uint8_t type, const char* engineVersion,
                                                  const char* vdfVersion) {
  return WithStore("QuarantineCopy", handle, {Str(groupId), Str(path), Str(malware)}, [&](Store& store) {
    return path && *path ? store.Copy(Str(groupId), path, Str(malware), type, Str(engineVersion), Str(vdfVersion))
                         : kInvalid;
  });
}

QUARANTINE_EXPORT QuarantineStatus QuarantineCopyUsingFileOperationsContextV2(
    QuarantineHandle handle, const char* groupId, void* fileContext, const char* malware, std::uint8_t type,
    const char* engineVersion, const char* vdfVersion) {
  return WithStore("QuarantineCopyUsingFileOperationsContextV2", handle, {Str(groupId), Str(malware)},
                   [&](Store& store) {
                     return store.CopyFromContext(Str(groupId),
                                                  static_cast<QuarantineStandin::FileOperationsContextV2*>(fileContext), Str(malware), type, Str(engineVersion),
                                                  Str(vdfVersion));
                   });
}

QUARANTINE_EXPORT QuarantineStatus QuarantineMigrate(QuarantineHandle handle, const char* originalPath,
                                                     const char* currentPath, const char* malware) {
  return WithStore("QuarantineMigrate", handle, {Str(originalPath), Str(currentPath), Str(malware)},
                   [&](Store& store) {
                     return originalPath && *originalPath && currentPath && *currentPath
                                ? store.Migrate(originalPath, currentPath, Str(malware))
                                : kInvalid;
                   });
}

QUARANTINE_EXPORT QuarantineStatus QuarantineRestore(QuarantineHandle handle, const char* itemName) {
  return WithStore("QuarantineRestore", handle, {Str(itemName)},
                   [&](Store& store) { return store.RestoreTo(Str(itemName), std::nullopt); });
}

QUARANTINE_EXPORT QuarantineStatus QuarantineRestoreTo(QuarantineHandle handle, const char* itemName,
                                                       const char* destination, std::uint8_t) {
  return WithStore("QuarantineRestoreTo", handle, {Str(itemName), Str(destination)}, [&](Store& store) {
    return destination && *destination ? store.RestoreTo(Str(itemName), std::string(destination)) : kInvalid;
  });
}

QUARANTINE_EXPORT QuarantineStatus QuarantineRestoreAsData(QuarantineHandle handle, void*, void*) {
  return WithStore("QuarantineRestoreAsData", handle, {}, [&](Store&) { return kNotSupported; });
}

#ifndef QUARANTINE_WITHOUT_DELETE
QUARANTINE_EXPORT QuarantineStatus QuarantineDelete(QuarantineHandle handle, const char* itemName) {
  return WithStore("QuarantineDelete", handle, {Str(itemName)},
                   [&](Store& store) { return store.Delete(Str(itemName)); });
}
#endif

QUARANTINE_EXPORT QuarantineStatus QuarantineGetItems(QuarantineHandle handle, QuarantineModuleItem** items,
                                                      std::uint32_t* count, QuarantineReleaseFunction* release) {
  return WithStore("QuarantineGetItems", handle, {},
                   [&](Store& store) { return store.GetItems(items, count, release); });
}

QUARANTINE_EXPORT QuarantineStatus QuarantineGetItem(QuarantineHandle handle, const char* itemName,
                                                     QuarantineModuleItem** item,
                                                     QuarantineReleaseFunction* release) {
  return WithStore("QuarantineGetItem", handle, {Str(itemName)},
                   [&](Store& store) { return store.GetItem(Str(itemName), item, release); });
}

QUARANTINE_EXPORT QuarantineStatus QuarantineReleaseItems(QuarantineModuleItem* items) {
  return Guarded("QuarantineReleaseItems", {}, [&]() -> QuarantineStatus {
    Store::Release(items);
    return 0;
  });
}

QUARANTINE_EXPORT QuarantineStatus QuarantineRestoreUsingGroupId(QuarantineHandle handle, const char* groupId) {
  return WithStore("QuarantineRestoreUsingGroupId", handle, {Str(groupId)},
                   [&](Store& store) { return store.ForGroup(Str(groupId), true); });
}

QUARANTINE_EXPORT QuarantineStatus QuarantineDeleteUsingGroupId(QuarantineHandle handle, const char* groupId) {
  return WithStore("QuarantineDeleteUsingGroupId", handle, {Str(groupId)},
                   [&](Store& store) { return store.ForGroup(Str(groupId), false); });
}

QUARANTINE_EXPORT QuarantineStatus QuarantineRegisterOnItemAdded(QuarantineHandle handle,
                                                                 const QuarantineCallback* callback) {
  return WithStore("QuarantineRegisterOnItemAdded", handle, {}, [&](Store& store) -> QuarantineStatus {
    if (!callback) return kInvalid;
    store.OnItemAdded(*callback);
    return 0;
  });
}

QUARANTINE_EXPORT QuarantineStatus QuarantineRegisterOnItemRemoved(QuarantineHandle handle,
                                                                   const QuarantineCallback* callback) {
  return WithStore("QuarantineRegisterOnItemRemoved", handle, {}, [&](Store& store) -> QuarantineStatus {
    if (!callback) return kInvalid;
    store.OnItemRemoved(*callback);
    return 0;
  });
}
