/*
 * Emulates the Filtering Platform's provider calls over a JSON model file. An engine handle gates
 * every call. An enumeration handle takes a snapshot of the providers when it is created and hands
 * them out page by page, and deletion rewrites the file. Handles are objects built on an eventfd
 * descriptor, and their kinds are told apart by dynamic cast. g_fileLock orders the snapshot read
 * against a deletion's read-modify-write, and each page is one heap block that the caller releases
 * with FwpmFreeMemory0.
 */
#include "platform/net/filtering_platform.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/core/last_error.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/tracing/event_trace.h"

namespace fs = std::filesystem;

namespace Platform::FilteringPlatform {
namespace {

fs::path ProvidersFile() { return MachineFolder("wfp") / "providers.json"; }

// Compares raw bytes, so a key parsed from the file equals the caller's key only when every field
// matches.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Serialises the read-modify-write of the providers file within the process.
std::mutex g_fileLock;

class EngineObject : public HandleObject {
 public:
  using HandleObject::HandleObject;
};

// Holds the snapshot taken at creation, the engine that made it (later calls must pass the same
// engine) and the index of the next provider to hand out.
class EnumObject : public HandleObject {
 public:
  EnumObject(int fd, HANDLE engine, std::vector<Provider> providers)
      : HandleObject(fd), engine(engine), providers(std::move(providers)) {}
  // Serialises concurrent FwpmProviderEnum0 calls on one handle, so that next advances once per
  // page.
  std::mutex lock;
  HANDLE engine;
  std::vector<Provider> providers;
  size_t next = 0;
};

// The eventfd only supplies the descriptor the handle object is built on; if it cannot be made, no
// object is created and null comes back.
HANDLE NewHandle(const auto& make) {
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  return RegisterHandle(make(fd));
}

// The cast fails for enumeration handles, so one of those passed as an engine is refused.
bool IsEngine(HANDLE engine) { return engine && std::dynamic_pointer_cast<EngineObject>(LookupHandle(engine)); }

// Copies the name with its terminator to cursor and moves cursor past it; the caller must already
// have counted those bytes into the block.
wchar_t* CopyText(const std::wstring& text, char*& cursor) {
  auto* out = reinterpret_cast<wchar_t*>(cursor);
  std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  cursor += (text.size() + 1) * sizeof(wchar_t);
  return out;
}

}  // namespace

// A missing or unreadable file, or a non-array "providers", gives an empty list; deleteError is
// kept only when it is an unsigned number.
std::vector<Provider> Providers() {
  Json::Value root;
  std::vector<Provider> providers;
  if (ReadMachineJson(ProvidersFile(), root) != MachineFileRead::Read) return providers;
  const Json::Value& list = root["providers"];
  if (!list.isArray()) return providers;
  for (const auto& item : list) {
    Provider provider;
    if (!item.isObject() || !item["key"].isString() || !EventTrace::ParseGuid(item["key"].asString(), provider.key)) continue;
    if (item["displayName"].isString()) provider.displayName = FromUtf8(item["displayName"].asString());
    if (item["deleteError"].isUInt()) provider.deleteError = item["deleteError"].asUInt();
    providers.push_back(std::move(provider));
  }
  return providers;
}

}  // namespace Platform::FilteringPlatform

using namespace Platform;
using namespace Platform::FilteringPlatform;

DWORD FwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W*,
                      const FWPM_SESSION0*, HANDLE* engineHandle) {
  // Only the local machine is served: a non-null, non-empty server name is refused.
  if (!engineHandle || (serverName && *serverName)) return ERROR_INVALID_PARAMETER;
  if (authnService != RPC_C_AUTHN_WINNT && authnService != RPC_C_AUTHN_DEFAULT) return ERROR_INVALID_PARAMETER;
  std::error_code ec;
  // exists() with an error code gives false on failure, so an unreadable folder counts as the
  // marker being absent.
  if (fs::exists(MachineFolder("wfp") / "engine-unavailable", ec)) return EPT_S_NOT_REGISTERED;
  HANDLE handle = NewHandle([](int fd) { return std::make_shared<EngineObject>(fd); });
  if (!handle) return ERROR_NOT_ENOUGH_MEMORY;
  *engineHandle = handle;
  return ERROR_SUCCESS;
}

DWORD FwpmEngineClose0(HANDLE engineHandle) {
  // Checking the kind first keeps this from closing an enumeration handle.
  if (!IsEngine(engineHandle)) return ERROR_INVALID_HANDLE;
  CloseHandle(engineHandle);
  return ERROR_SUCCESS;
}

DWORD FwpmProviderCreateEnumHandle0(HANDLE engineHandle, const FWPM_PROVIDER_ENUM_TEMPLATE0* enumTemplate,
                                    HANDLE* enumHandle) {
  if (!IsEngine(engineHandle)) return ERROR_INVALID_HANDLE;
  // Only the unfiltered enumeration is modelled.
  if (!enumHandle || enumTemplate) return ERROR_INVALID_PARAMETER;
  // The snapshot is read under the file lock, so it never sees a deletion's rewrite half done.
  std::vector<Provider> providers;
  {
    std::lock_guard lock(g_fileLock);
    providers = Providers();
  }
  HANDLE handle = NewHandle(
      [&](int fd) { return std::make_shared<EnumObject>(fd, engineHandle, std::move(providers)); });
  if (!handle) return ERROR_NOT_ENOUGH_MEMORY;
  *enumHandle = handle;
  return ERROR_SUCCESS;
}

DWORD FwpmProviderEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested, FWPM_PROVIDER0*** entries,
                        UINT32* numEntriesReturned) {
  if (!IsEngine(engineHandle)) return ERROR_INVALID_HANDLE;
  auto object = std::dynamic_pointer_cast<EnumObject>(LookupHandle(enumHandle));
  // An enumeration handle is accepted only together with the engine that created it.
  if (!object || object->engine != engineHandle) return ERROR_INVALID_HANDLE;
  if (!entries || !numEntriesReturned) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(object->lock);
  // next never passes the snapshot's size, because it only grows by count, so the subtraction
  // cannot wrap; a request of 0 also yields count 0.
  const size_t count = std::min<size_t>(numEntriesRequested, object->providers.size() - object->next);
  *entries = nullptr;
  *numEntriesReturned = 0;
  // An exhausted enumeration answers success with no entries and a null array, which is how
  // callers detect the end.
  if (count == 0) return ERROR_SUCCESS;
  // One block: the pointer array, the records, then the names.
  size_t bytes = count * (sizeof(FWPM_PROVIDER0*) + sizeof(FWPM_PROVIDER0));
  for (size_t i = 0; i < count; ++i)
    bytes += (object->providers[object->next + i].displayName.size() + 1) * sizeof(wchar_t);
  // calloc zeroes the block, so description, flags, providerData and serviceName in every record
  // come out null or zero.
  auto* block = static_cast<char*>(std::calloc(1, bytes));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  auto** pointers = reinterpret_cast<FWPM_PROVIDER0**>(block);
  auto* records = reinterpret_cast<FWPM_PROVIDER0*>(block + count * sizeof(FWPM_PROVIDER0*));
  char* cursor = reinterpret_cast<char*>(records + count);
  for (size_t i = 0; i < count; ++i) {
    const Provider& provider = object->providers[object->next + i];
    records[i].providerKey = provider.key;
    records[i].displayData.name = CopyText(provider.displayName, cursor);
    pointers[i] = &records[i];
  }
  // The cursor moves only after the whole page is built, so a failed allocation leaves the next
  // call to retry the same providers.
  object->next += count;
  *entries = pointers;
  *numEntriesReturned = static_cast<UINT32>(count);
  return ERROR_SUCCESS;
}

DWORD FwpmProviderDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
  if (!IsEngine(engineHandle)) return ERROR_INVALID_HANDLE;
  auto object = std::dynamic_pointer_cast<EnumObject>(LookupHandle(enumHandle));
  if (!object || object->engine != engineHandle) return ERROR_INVALID_HANDLE;
  CloseHandle(enumHandle);
  return ERROR_SUCCESS;
}

// Each page is a single block, so one free releases the pointers, the records and the names.
void FwpmFreeMemory0(void** p) {
  if (!p) return;
  std::free(*p);
  *p = nullptr;
}

DWORD FwpmProviderDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  if (!IsEngine(engineHandle)) return ERROR_INVALID_HANDLE;
  if (!key) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(g_fileLock);
  Json::Value root;
  if (ReadMachineJson(ProvidersFile(), root) != MachineFileRead::Read || !root["providers"].isArray())
    return FWP_E_PROVIDER_NOT_FOUND;
  Json::Value kept(Json::arrayValue);
  bool found = false;
  for (const auto& item : root["providers"]) {
    GUID itemKey{};
    // Only the first record with the key can match; later duplicates and records whose key cannot
    // be parsed are kept as they are.
    const bool match = !found && item.isObject() && item["key"].isString() &&
                       EventTrace::ParseGuid(item["key"].asString(), itemKey) && SameGuid(itemKey, *key);
    if (!match) {
      kept.append(item);
      continue;
    }
    // A nonzero deleteError is returned before anything is written, so the provider stays in the
    // file.
    if (item["deleteError"].isUInt() && item["deleteError"].asUInt() != 0) return item["deleteError"].asUInt();
    found = true;
  }
  if (!found) return FWP_E_PROVIDER_NOT_FOUND;
  root["providers"] = kept;
  // On a failed write, the error left by WriteMachineJson is returned.
  return WriteMachineJson(ProvidersFile(), root) ? ERROR_SUCCESS : GetLastError();
}
