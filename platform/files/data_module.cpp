/*
 * Loads a file as a data-only module by mapping the whole ELF file read-only and private, and
 * hands out the address of a heap record, with kDataModuleBit set, as the module handle. Each
 * lookup clears the bit and accepts the record only while it is in the live set under g_lock, so a
 * stale or foreign handle is refused before anything is read through it. FreeDataModule takes the
 * record out of the set before it unmaps, so no later lookup can reach the freed record.
 */
#include "platform/files/data_module.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/core/last_error.h"

namespace Platform {
namespace {

struct DataModule {
  void* base = nullptr;
  std::size_t size = 0;
};

// A record from new is aligned to more than four bytes, so bit 1 of its address is free to mark
// the handle.
constexpr std::uintptr_t kDataModuleBit = 2;

std::mutex g_lock;
std::set<const DataModule*>& Live() {
  static auto* live = new std::set<const DataModule*>;  // outlives every static destructor
  return *live;
}

DataModule* Record(HMODULE module) {
  const auto value = reinterpret_cast<std::uintptr_t>(module);
  // A handle without the bit is refused before the set is looked at.
  if (!(value & kDataModuleBit)) return nullptr;
  auto* record = reinterpret_cast<DataModule*>(value & ~kDataModuleBit);
  return Live().count(record) ? record : nullptr;
}

}  // namespace

HMODULE LoadDataModule(const std::filesystem::path& host) {
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errno == ENOENT ? ERROR_MOD_NOT_FOUND : Win32ErrorFromErrno(errno)), nullptr;
  struct stat st {};
  char magic[4] = {};
  // The file must be regular, hold at least 64 bytes and start with the ELF magic; anything else
  // fails with ERROR_BAD_EXE_FORMAT and is never mapped.
  const bool elf = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 64 &&
                   ::pread(fd, magic, sizeof magic, 0) == sizeof magic && std::memcmp(magic, "\177ELF", 4) == 0;
  void* base = elf ? ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  // errno is saved before close can change it, so an mmap failure is reported with its own error.
  const int error = errno;
  ::close(fd);
  if (!elf) return Fail(ERROR_BAD_EXE_FORMAT), nullptr;
  if (base == MAP_FAILED) return Fail(Win32ErrorFromErrno(error)), nullptr;
  auto* record = new DataModule{base, static_cast<std::size_t>(st.st_size)};
  std::lock_guard lock(g_lock);
  Live().insert(record);
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<HMODULE>(reinterpret_cast<std::uintptr_t>(record) | kDataModuleBit);
}

bool IsDataModule(HMODULE module) {
  std::lock_guard lock(g_lock);
  return Record(module) != nullptr;
}

bool FreeDataModule(HMODULE module) {
  DataModule* record = nullptr;
  {
    std::lock_guard lock(g_lock);
    record = Record(module);
    if (!record) return false;
    Live().erase(record);
  }
  ::munmap(record->base, record->size);
  delete record;
  return true;
}

bool DataModuleBytes(HMODULE module, const BYTE*& data, std::size_t& size) {
  std::lock_guard lock(g_lock);
  const DataModule* record = Record(module);
  if (!record) return false;
  // The pointer stays valid until FreeDataModule unmaps it; the lock covers only the lookup.
  data = static_cast<const BYTE*>(record->base);
  size = record->size;
  return true;
}

}  // namespace Platform
