/*
 * Provides the Windows allocation calls on the C heap and file mappings on mmap. LocalAlloc,
 * GlobalAlloc and CoTaskMemAlloc share one allocator, and their release calls all use free. A
 * mapping is a handle object with its own descriptor, access and size; MapViewOfFile maps part of
 * it and records the view in a process-wide map keyed by address, which UnmapViewOfFile and
 * VirtualQuery read under one mutex.
 */
#include "platform/core/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "platform/core/handles.h"
#include "platform/core/last_error.h"

namespace {
// A zero-byte request gets one byte, so null always means failure. LMEM_ZEROINIT and GMEM_ZEROINIT
// share a value, so one test serves both, and LMEM_MOVEABLE still gives a plain pointer.
void* Allocate(UINT flags, SIZE_T bytes) {
  // Zero-byte blocks are valid on Windows; keep them distinct from failure.
  void* memory = (flags & LMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
  if (!memory) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}
}  // namespace

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) { return Allocate(flags, bytes); }
// free of null does nothing; the null return means success.
HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) { return Allocate(flags, bytes); }
HGLOBAL GlobalFree(HGLOBAL memory) {
  std::free(memory);
  return nullptr;
}
LPVOID CoTaskMemAlloc(SIZE_T bytes) { return Allocate(0, bytes); }
void CoTaskMemFree(LPVOID memory) { std::free(memory); }

namespace Platform {
namespace {

class FileMapping : public HandleObject {
 public:
  FileMapping(int fd, bool writable, std::uint64_t size) : HandleObject(fd), m_writable(writable), m_size(size) {}
  // The copy keeps the access and size, paired with the new descriptor.
  std::shared_ptr<HandleObject> Duplicate(int fd) const override {
    return std::make_shared<FileMapping>(fd, m_writable, m_size);
  }
  bool Writable() const { return m_writable; }
  std::uint64_t Size() const { return m_size; }

 private:
  bool m_writable;
  std::uint64_t m_size;
};

// MapViewOfFile stores the same address in start and base; protect is PAGE_READWRITE or
// PAGE_READONLY.
struct View {
  std::uintptr_t start = 0;  // page-aligned start of the mapping
  std::size_t length = 0;    // bytes mapped, from start
  std::uintptr_t base = 0;   // the address the caller got
  DWORD protect = 0;
};

// Guards every read and change of Views().
std::mutex g_viewsMutex;
std::map<std::uintptr_t, View>& Views() {
  static auto* views = new std::map<std::uintptr_t, View>;  // used until the process ends
  return *views;
}

std::size_t PageSize() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace
}  // namespace Platform

using namespace Platform;

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES /*attributes*/, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name) {
  // The comma expression discards Fail's FALSE and returns nullptr after the last error is set.
  if (name) return Fail(ERROR_NOT_SUPPORTED), nullptr;
  if (protect != PAGE_READONLY && protect != PAGE_READWRITE) return Fail(ERROR_INVALID_PARAMETER), nullptr;
  auto object = LookupHandle(file);
  if (!object || object->FileType() != FILE_TYPE_DISK) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
  const int flags = ::fcntl(object->Fd(), F_GETFL);
  if (flags < 0) return FailWithErrno(errno), nullptr;
  // A write-only descriptor counts as not writable, just like a read-only one.
  const bool writable = (flags & O_ACCMODE) == O_RDWR;
  if (protect == PAGE_READWRITE && !writable) return Fail(ERROR_ACCESS_DENIED), nullptr;
  struct stat st {};
  if (::fstat(object->Fd(), &st) != 0) return FailWithErrno(errno), nullptr;
  // For example, high 1 and low 0 ask for 4 GiB.
  std::uint64_t size = (static_cast<std::uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
  if (size == 0) {
    if (st.st_size == 0) return Fail(ERROR_FILE_INVALID), nullptr;
    size = static_cast<std::uint64_t>(st.st_size);
  } else if (size > static_cast<std::uint64_t>(st.st_size)) {
    // Windows grows the file to the mapping's size, which needs write access.
    if (protect != PAGE_READWRITE) return Fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    // Growing the file adds bytes that read as zero.
    if (::ftruncate(object->Fd(), static_cast<off_t>(size)) != 0) return FailWithErrno(errno), nullptr;
  }
  // Keeps its own close-on-exec copy, so closing the file handle leaves the mapping usable and
  // child processes do not inherit it.
  const int copy = ::fcntl(object->Fd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return FailWithErrno(errno), nullptr;
  HANDLE mapping = RegisterHandle(std::make_shared<FileMapping>(copy, protect == PAGE_READWRITE, size));
  SetLastError(ERROR_SUCCESS);
  return mapping;
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytesToMap) {
  auto object = LookupHandleAs<FileMapping>(mapping);
  if (!object) return nullptr;
  const bool write = (desiredAccess & FILE_MAP_WRITE) != 0;
  if (write && !object->Writable()) return Fail(ERROR_ACCESS_DENIED), nullptr;
  const std::uint64_t offset = (static_cast<std::uint64_t>(offsetHigh) << 32) | offsetLow;
  // Windows wants offsets on the allocation granularity; pages are what mmap needs.
  if (offset % PageSize() != 0 || offset >= object->Size()) return Fail(ERROR_INVALID_PARAMETER), nullptr;
  const std::uint64_t available = object->Size() - offset;
  if (bytesToMap > available) return Fail(ERROR_ACCESS_DENIED), nullptr;
  // Zero maps to the end of the mapping: size 10000 and offset 8192 give 1808 bytes.
  const std::size_t length = bytesToMap ? bytesToMap : static_cast<std::size_t>(available);
  void* address = ::mmap(nullptr, length, PROT_READ | (write ? PROT_WRITE : 0), MAP_SHARED, object->Fd(),
                         static_cast<off_t>(offset));
  if (address == MAP_FAILED) return Fail(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : Win32ErrorFromErrno(errno)), nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  std::lock_guard lock(g_viewsMutex);
  Views()[start] = View{start, length, start, write ? PAGE_READWRITE : PAGE_READONLY};
  return address;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) {
  const auto base = reinterpret_cast<std::uintptr_t>(baseAddress);
  std::lock_guard lock(g_viewsMutex);
  auto found = Views().find(base);
  // Only the exact address MapViewOfFile returned is found; an address inside a view fails.
  if (found == Views().end()) return Fail(ERROR_INVALID_ADDRESS);
  ::munmap(reinterpret_cast<void*>(found->second.start), found->second.length);
  Views().erase(found);
  return TRUE;
}

SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION buffer, SIZE_T length) {
  if (!buffer || length < sizeof(MEMORY_BASIC_INFORMATION)) return Fail(ERROR_BAD_LENGTH), 0;
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  const std::size_t page = PageSize();
  std::lock_guard lock(g_viewsMutex);
  // upper_bound finds the first view starting above the address, so the one before it is the only
  // view that can contain it.
  auto next = Views().upper_bound(at);
  if (next == Views().begin()) return Fail(ERROR_INVALID_PARAMETER), 0;
  const View& view = std::prev(next)->second;
  // Length 1808 rounds to 4096, so an address 5000 bytes past the start fails.
  const std::size_t rounded = (view.length + page - 1) / page * page;
  if (at >= view.start + rounded) return Fail(ERROR_INVALID_PARAMETER), 0;
  const std::uintptr_t pageStart = at / page * page;
  *buffer = MEMORY_BASIC_INFORMATION{};
  buffer->BaseAddress = reinterpret_cast<PVOID>(pageStart);
  buffer->AllocationBase = reinterpret_cast<PVOID>(view.base);
  buffer->AllocationProtect = view.protect;
  buffer->RegionSize = view.start + rounded - pageStart;
  buffer->State = MEM_COMMIT;
  buffer->Protect = view.protect;
  buffer->Type = MEM_MAPPED;
  return sizeof(MEMORY_BASIC_INFORMATION);
}
