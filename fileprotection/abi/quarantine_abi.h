#pragma once
// The binary interface between the service and the quarantine module
// "quarantine.dll": the records both sides exchange and the shapes of the
// module's exports. Native x64 layouts, little-endian, 64-bit pointers; texts
// are NUL-terminated UTF-8. Shared by the binding and the stand-in module;
// nothing here may change size or place.

#include <cstddef>
#include <cstdint>

#include "common/logging.h"

#define QUARANTINE_ABI_ASSERT_LAYOUT(type, size) static_assert(sizeof(type) == (size), #type " size")
#define QUARANTINE_ABI_ASSERT_OFFSET(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "::" #field " offset")

namespace Velqa::Quarantine {

// Every export answers one; 0 is success.
using QuarantineStatus = std::uint32_t;
// The module's instance cell. Exports receive its address, not its value.
using QuarantineInstance = void*;
using QuarantineHandle = QuarantineInstance*;

// The process log callbacks, handed to the module by the address of a copy.
using QuarantineLogCallbacks = ::Logging::LogCallbacksV2;
QUARANTINE_ABI_ASSERT_LAYOUT(QuarantineLogCallbacks, 32);
QUARANTINE_ABI_ASSERT_OFFSET(QuarantineLogCallbacks, write, 8);
QUARANTINE_ABI_ASSERT_OFFSET(QuarantineLogCallbacks, isEnabledContext, 16);
QUARANTINE_ABI_ASSERT_OFFSET(QuarantineLogCallbacks, isEnabled, 24);

// One quarantined item as the module describes it. The module owns every text.
struct QuarantineModuleItem {
  const char* originalPath;
  const char* itemName;
  const char* malwareName;
  const char* os;
  const char* engineVersion;
  const char* vdfVersion;
  std::int64_t time;  // seconds since 1970-01-01 UTC
  std::uint8_t type;
  std::uint8_t padding[7];
  const char* groupId;
  const char* sha256;
};
QUARANTINE_ABI_ASSERT_LAYOUT(QuarantineModuleItem, 80);
QUARANTINE_ABI_ASSERT_OFFSET(QuarantineModuleItem, itemName, 8);
QUARANTINE_ABI_ASSERT_OFFSET(QuarantineModuleItem, malwareName, 16);
QUARANTINE_ABI_ASSERT_OFFSET(QuarantineModuleItem, os, 24);
QUARANTINE_ABI_ASSERT_OFFSET(QuarantineModuleItem, engineVersion, 32);
QUARANTINE_ABI_ASSERT_OFFSET(QuarantineModuleItem, vdfVersion, 40);
QUARANTINE_ABI_ASSERT_OFFSET(QuarantineModuleItem, time, 48);
QUARANTINE_ABI_ASSERT_OFFSET(QuarantineModuleItem, type, 56);
QUARANTINE_ABI_ASSERT_OFFSET(QuarantineModuleItem, groupId, 64);
QUARANTINE_ABI_ASSERT_OFFSET(QuarantineModuleItem, sha256, 72);

// Hands an item array (or one item) back to the module that returned it.
using QuarantineReleaseFunction = void (*)(QuarantineModuleItem* items);

// An item callback: `data` is a `const QuarantineModuleItem*` for an added
// item and the NUL-terminated item name for a removed one. Valid only during
// the call.
using QuarantineCallbackFunction = void (*)(void* context, const void* data);

struct QuarantineCallback {
  void* context;
  QuarantineCallbackFunction function;
};
QUARANTINE_ABI_ASSERT_LAYOUT(QuarantineCallback, 16);
QUARANTINE_ABI_ASSERT_OFFSET(QuarantineCallback, function, 8);

namespace Exports {
using Create = QuarantineStatus (*)(QuarantineHandle handle, const char* folder, std::uintptr_t value,
                                    const void* fileOperations, const QuarantineLogCallbacks* log);
// One level of indirection more than every other export.
using Release = QuarantineStatus (*)(QuarantineHandle* handleCell);
using Copy = QuarantineStatus (*)(QuarantineHandle handle, const char* groupId, const char* path, const char* malware,
                                  std::uint8_t type, const char* engineVersion, const char* vdfVersion);
// The file is the file-operations context of an open file.
using CopyUsingFileOperationsContext = QuarantineStatus (*)(QuarantineHandle handle, const char* groupId,
                                                            void* fileContext, const char* malware, std::uint8_t type,
                                                            const char* engineVersion, const char* vdfVersion);
using Migrate = QuarantineStatus (*)(QuarantineHandle handle, const char* originalPath, const char* currentPath,
                                     const char* malware);
using Restore = QuarantineStatus (*)(QuarantineHandle handle, const char* itemName);
using RestoreTo = QuarantineStatus (*)(QuarantineHandle handle, const char* itemName, const char* destination,
                                       std::uint8_t flag);
using RestoreAsData = QuarantineStatus (*)(QuarantineHandle handle, void* first, void* second);
using GetItems = QuarantineStatus (*)(QuarantineHandle handle, QuarantineModuleItem** items, std::uint32_t* count,
                                      QuarantineReleaseFunction* release);
using GetItem = QuarantineStatus (*)(QuarantineHandle handle, const char* itemName, QuarantineModuleItem** item,
                                     QuarantineReleaseFunction* release);
using ReleaseItems = QuarantineStatus (*)(QuarantineModuleItem* items);
using Delete = QuarantineStatus (*)(QuarantineHandle handle, const char* itemName);
using ByGroupId = QuarantineStatus (*)(QuarantineHandle handle, const char* groupId);
using RegisterCallback = QuarantineStatus (*)(QuarantineHandle handle, const QuarantineCallback* callback);
}  // namespace Exports

// The copy entry a module of its own calls: context first, then the arguments
// of Exports::CopyUsingFileOperationsContext after the handle.
struct QuarantineCopyEntry {
  QuarantineHandle context;
  Exports::CopyUsingFileOperationsContext function;
};
QUARANTINE_ABI_ASSERT_LAYOUT(QuarantineCopyEntry, 16);
QUARANTINE_ABI_ASSERT_OFFSET(QuarantineCopyEntry, function, 8);

}  // namespace Velqa::Quarantine
