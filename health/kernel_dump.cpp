/*
 * Reads a Windows kernel minidump through a read-only file mapping and turns it into a
 * DumpSummary, then walks folders of such dumps. DumpFile opens and maps the file, checks the
 * signature and picks the 32- or 64-bit Layout. Summary reads the codes and driver lists at that
 * layout's offsets, calling CheckRange before each variable-sized read so offsets taken from the
 * file never reach past the mapped region. Gather runs each "*.dmp" through DumpFile and Summary
 * and turns any exception into a failure record, so one bad dump does not stop the walk.
 */
#include "health/kernel_dump.h"

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/data_folders.h"
#include "health/file_utilities.h"
#include "platform/core/last_error.h"
#include "platform/core/memory.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/files/file.h"

namespace fs = std::filesystem;

namespace Velqa::Health::Kernel {
namespace {

// Both signatures are compared as 8 raw bytes at the start of the view, so their terminating NULs
// are never read.
constexpr char kSignature64[] = "PAGEDU64";
constexpr char kSignature32[] = "PAGEDUMP";
// This is the smallest region accepted at open; Summary still checks the full header size against
// the region separately.
constexpr std::uint64_t kMinimumRegion = 4096;

// Where the two layouts keep what the summary reads.
struct Layout {
  std::uint64_t headerSize;  // dump header and triage header
  std::uint64_t bugCheck;
  std::uint64_t exceptionCode;
  std::uint64_t unloadedOffset;
  std::uint64_t driverListOffset;
  std::uint64_t driverCount;
  std::uint64_t driverEntrySize;
  std::uint64_t unloadedHead;
  std::uint64_t unloadedEntrySize;
  std::uint64_t unloadedName;
};
// Values are positional and follow Layout's field order, so both rows must keep that order or a
// field is read from another field's offset.
constexpr Layout kLayout32{0x1068, 0x28, 0x7D0, 0x1018, 0x1030, 0x1034, 76, 4, 40, 8};
constexpr Layout kLayout64{0x2080, 0x38, 0xF00, 0x2018, 0x2030, 0x2034, 144, 8, 56, 16};
constexpr std::uint32_t kBugCheckVariantBit = 0x10000000;
constexpr std::size_t kUnloadedNameLength = 12;

[[noreturn]] void ThrowLastError(const char* what) {
  throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(), what);
}

// This is the size VirtualQuery reports for the region that begins at the view, and it bounds
// every range check; a failed query throws std::system_error with the thread's last error.
std::uint64_t RegionSize(const void* view) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(view, &info, sizeof info) == 0) ThrowLastError("VirtualQuery");
  return info.RegionSize;
}

bool HasSignature(const void* view, const char* signature) { return std::memcmp(view, signature, 8) == 0; }

// Copies rather than casts, so offsets need not be aligned for T; the caller must already have
// range-checked offset plus sizeof(T).
template <typename T>
T Read(const void* view, std::uint64_t offset) {
  T value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(view) + offset, sizeof value);
  return value;
}

char16_t ReadChar(const void* view, std::uint64_t offset) { return Read<char16_t>(view, offset); }

// Takes `length` UTF-16 units from `offset` (2 × length bytes) and converts them; no terminator is
// needed or read.
std::wstring Name(const void* view, std::uint64_t offset, std::uint64_t length) {
  std::u16string units(length, u'\0');
  std::memcpy(units.data(), static_cast<const std::uint8_t*>(view) + offset, length * 2);
  return Platform::FromUtf16(units);
}

// The returned name points into the view just past the entry's 4-byte length field, so it is valid
// only while the DumpFile stays open; baseAt, sizeAt and stampAt are byte offsets within the
// entry.
template <typename Driver, typename Address>
Driver LoadedDriver(const void* view, std::uint64_t entry, std::uint64_t nameOffset, std::uint32_t length,
                    std::uint64_t baseAt, std::uint64_t sizeAt, std::uint64_t stampAt) {
  Driver driver{};
  driver.imageBase = Read<Address>(view, entry + baseAt);
  driver.imageSize = Read<Address>(view, entry + sizeAt);
  driver.timeStamp = Read<std::uint32_t>(view, entry + stampAt);
  driver.name = reinterpret_cast<const char16_t*>(static_cast<const std::uint8_t*>(view) + nameOffset + 4);
  driver.nameLength = length;
  return driver;
}

// The index-12 terminator caps the name at 12 units; assigning the array to a u16string in Summary
// stops at its first NUL, so padded shorter names come out shorter.
template <typename Unloaded, typename Address>
Unloaded UnloadedDriverAt(const void* view, std::uint64_t entry, const Layout& layout) {
  Unloaded driver{};
  std::memcpy(driver.name, static_cast<const std::uint8_t*>(view) + entry + layout.unloadedName,
              kUnloadedNameLength * 2);
  driver.name[kUnloadedNameLength] = u'\0';
  // Start and end follow the 12-unit name directly: with kLayout64 the name sits at entry+16,
  // start at 16+24 = 40 and end at 48; with kLayout32 they sit at 8, 32 and 36.
  const std::uint64_t startAt = layout.unloadedName + kUnloadedNameLength * 2;
  driver.start = Read<Address>(view, entry + startAt);
  driver.end = Read<Address>(view, entry + startAt + sizeof(Address));
  return driver;
}

}  // namespace

// The header size for the headerAllowed test comes from the view's own signature, not from the
// caller.
void CheckRange(const void* view, std::uint64_t rva, std::uint64_t size, const std::string& name,
                bool headerAllowed) {
  const std::string& shown = name.empty() ? std::string("data") : name;
  // Example with a 0x10000-byte region: rva 0xFFF0 with size 0x20 fails because 0x20 exceeds
  // 0x10000 - 0xFFF0 = 0x10, while size 0x10 passes and ends exactly at the region's end.
  const std::uint64_t region = RegionSize(view);
  // Sums are taken in 64 bits and may not wrap: a corrupt offset near the top must fail too.
  if (rva > region || size > region - rva)
    throw std::out_of_range(fmt::format("{} data out-of-range (rva:{:#x}, size:{:#x})", shown, rva, size));
  const std::uint64_t headerSize = HasSignature(view, kSignature64) ? kLayout64.headerSize : kLayout32.headerSize;
  if (!headerAllowed && rva < headerSize)
    throw std::out_of_range(fmt::format("{} reading from header (rva:{:#x}, size:{:#x})", shown, rva, size));
}

// m_file starts invalid so that Close can tell which handles were acquired when a later step
// throws.
DumpFile::DumpFile(const std::wstring& path) : m_path(path), m_file(INVALID_HANDLE_VALUE) {
  std::error_code ec;
  fs::path host;
  std::uintmax_t size = 0;
  // The size is read through the host path before anything is opened; a failed path conversion
  // reports the thread's last error through the same filesystem_error.
  if (!Platform::ToHostPath(path, host))
    ec.assign(static_cast<int>(GetLastError()), Platform::Win32Category());
  else
    size = fs::file_size(host, ec);
  if (ec) throw fs::filesystem_error("file_size", fs::path(Platform::ToUtf8(path)), ec);
  // A zero-length file is rejected here because a file mapping cannot be created for an empty
  // file.
  if (size == 0) throw std::runtime_error("empty file");
  try {
    m_file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
    if (m_file == INVALID_HANDLE_VALUE) ThrowLastError("CreateFileW");
    m_mapping = CreateFileMappingW(m_file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!m_mapping) ThrowLastError("CreateFileMappingW");
    m_view = MapViewOfFile(m_mapping, FILE_MAP_READ, 0, 0, 0);
    if (!m_view) ThrowLastError("MapViewOfFile");
    // This keeps the 8-byte signature compares inside the view; once the constructor returns,
    // exactly one of m_header32 and m_header64 is set.
    if (RegionSize(m_view) < kMinimumRegion) throw std::runtime_error("invalid memory dump header");
    if (HasSignature(m_view, kSignature64))
      m_header64 = static_cast<const Format64::Header*>(m_view);
    else if (HasSignature(m_view, kSignature32))
      m_header32 = static_cast<const Format32::Header*>(m_view);
    else
      throw std::runtime_error("invalid memory dump signature");
  } catch (...) {
    // A throwing constructor never runs the destructor, so the handles opened so far are released
    // here before the exception is passed on.
    Close();
    throw;
  }
}

DumpFile::~DumpFile() { Close(); }

// Releases in reverse order of acquisition and resets every member, so calling it again is
// harmless.
void DumpFile::Close() {
  if (m_view) UnmapViewOfFile(m_view);
  if (m_mapping) CloseHandle(m_mapping);
  if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
  m_view = nullptr;
  m_mapping = nullptr;
  m_file = INVALID_HANDLE_VALUE;
  m_header32 = nullptr;
  m_header64 = nullptr;
}

DumpSummary DumpFile::Summary() const {
  const bool wide = m_header64 != nullptr;
  const Layout& layout = wide ? kLayout64 : kLayout32;
  const void* view = m_view;
  DumpSummary summary;
  summary.path = m_path;
  // The header is the only range allowed to start at rva 0, and it must fit the region before any
  // fixed-offset field is read.
  CheckRange(view, 0, layout.headerSize, "Header", true);
  summary.exceptionCode = Read<std::uint32_t>(view, layout.exceptionCode);
  // The variant bit is cleared from the stored stop code, e.g. 0x10000001 becomes 0x1.
  summary.bugCheckCode = Read<std::uint32_t>(view, layout.bugCheck) & ~kBugCheckVariantBit;

  const std::uint64_t listOffset = Read<std::uint32_t>(view, layout.driverListOffset);
  const std::uint64_t count = Read<std::uint32_t>(view, layout.driverCount);
  // Offset and count are 32-bit values widened to 64 bits, so count × entry size cannot wrap; e.g.
  // 3 entries with kLayout64 need 3 × 144 = 432 bytes from listOffset, none of them inside the
  // headers.
  CheckRange(view, listOffset, count * layout.driverEntrySize, "DriverList", false);
  for (std::uint64_t index = 0; index < count; ++index) {
    const std::uint64_t entry = listOffset + index * layout.driverEntrySize;
    const std::uint64_t nameOffset = Read<std::uint32_t>(view, entry);
    CheckRange(view, nameOffset, 4, "DriverLength", false);
    const std::uint32_t length = Read<std::uint32_t>(view, nameOffset);
    // Covers the 4-byte length, the name and its terminator: a length of 5 checks (5 + 1) × 2 + 4
    // = 16 bytes from nameOffset.
    CheckRange(view, nameOffset, (static_cast<std::uint64_t>(length) + 1) * 2 + 4, "DriverImage", false);
    // An entry whose name is not followed by a NUL unit is skipped rather than failing the whole
    // summary.
    if (ReadChar(view, nameOffset + 4 + static_cast<std::uint64_t>(length) * 2) != u'\0') continue;
    if (wide) {
      const auto driver = LoadedDriver<Format64::Driver, std::uint64_t>(view, entry, nameOffset, length, 56, 72, 136);
      summary.loadedDrivers.push_back(Name(view, nameOffset + 4, driver.nameLength));
    } else {
      const auto driver = LoadedDriver<Format32::Driver, std::uint32_t>(view, entry, nameOffset, length, 28, 36, 72);
      summary.loadedDrivers.push_back(Name(view, nameOffset + 4, driver.nameLength));
    }
  }

  // An offset of 0 means there is no unloaded-driver list; otherwise the head, whose first 32 bits
  // hold the count, is checked before the count is read, and then the head and all entries
  // together.
  const std::uint64_t unloaded = Read<std::uint32_t>(view, layout.unloadedOffset);
  if (unloaded != 0) {
    CheckRange(view, unloaded, layout.unloadedHead, "UnloadedDriversOffset", false);
    const std::uint64_t unloadedCount = Read<std::uint32_t>(view, unloaded);
    CheckRange(view, unloaded, unloadedCount * layout.unloadedEntrySize + layout.unloadedHead, "UnloadedDrivers",
               false);
    for (std::uint64_t index = 0; index < unloadedCount; ++index) {
      const std::uint64_t entry = unloaded + layout.unloadedHead + index * layout.unloadedEntrySize;
      std::u16string name;
      if (wide)
        name = UnloadedDriverAt<Format64::UnloadedDriver, std::uint64_t>(view, entry, layout).name;
      else
        name = UnloadedDriverAt<Format32::UnloadedDriver, std::uint32_t>(view, entry, layout).name;
      summary.unloadedDrivers.push_back(Platform::FromUtf16(name));
    }
  }
  return summary;
}

// An error from one file becomes a DumpSummary that carries only the path and parseError; the
// callback returns true after every file, including failures.
void Gather(const std::wstring& folder, const std::function<bool(const std::wstring&)>& filter,
            const std::function<void(DumpFile&, DumpSummary&)>& onDump,
            const std::function<void(DumpSummary&)>& onFailure) {
  EnumerateOptions options;
  options.recursive = true;
  options.includeFiles = true;
  ForEachFile(
      JoinPath(folder, L"*.dmp"),
      [&](const fs::directory_entry& entry) {
        const std::wstring path = Platform::ToWindowsPath(entry.path());
        try {
          // A path the filter rejects is never opened; with no onDump the file is still opened and
          // validated, so open errors still reach onFailure.
          if (filter && !filter(path)) return true;
          DumpFile dump(path);
          if (onDump) {
            DumpSummary summary = dump.Summary();
            onDump(dump, summary);
          }
        } catch (const std::exception& error) {
          if (onFailure) {
            DumpSummary failed;
            failed.path = path;
            failed.parseError = error.what();
            onFailure(failed);
          }
        }
        return true;
      },
      options);
}

}  // namespace Velqa::Health::Kernel
