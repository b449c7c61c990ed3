/*
 * Keeps the machine's loaded file-system filters as JSON in the fltmgr machine folder and serves
 * them through the filter-enumeration calls. LoadedFilters and WriteLoadedFilters convert between
 * the file and Filter values, and UnloadFilter does its read-modify-write under a file lock shared
 * with other processes. FilterFindFirst reads a snapshot of the list and copies out the first
 * record built by BuildRecord. Only on success does it register a FilterFindObject, which keeps
 * the snapshot and the next index for FilterFindNext until FilterFindClose.
 */
#include "platform/files/filter_manager.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <mutex>

#include <json/value.h>

#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"

namespace Platform::FilterManager {
namespace {

std::filesystem::path ModelPath() { return MachineFolder("fltmgr") / "filters.json"; }

// A text member, or an array of UTF-16 code units for names that are not valid UTF-16.
std::u16string ReadText(const Json::Value& value) {
  // A string is decoded from UTF-8 and re-encoded as UTF-16. An array keeps only the elements that
  // are unsigned and at most 0xFFFF, so [65, 70000, "x", 66] reads as u"AB". Any other type,
  // including a missing member, gives an empty text.
  if (value.isString()) return ToUtf16(FromUtf8(value.asString()));
  std::u16string units;
  if (value.isArray())
    for (const auto& unit : value)
      if (unit.isUInt() && unit.asUInt() <= 0xFFFF) units.push_back(static_cast<char16_t>(unit.asUInt()));
  return units;
}

// This is the counterpart of ReadText. A text that converts cleanly is stored as a UTF-8 string;
// otherwise each code unit is stored as a number, so such names survive a write and a read
// unchanged.
Json::Value WriteText(const std::u16string& units) {
  bool valid = false;
  const std::wstring text = FromUtf16(units, &valid);
  if (valid) return Json::Value(ToUtf8(text));
  Json::Value array(Json::arrayValue);
  for (const char16_t unit : units) array.append(static_cast<unsigned>(unit));
  return array;
}

// Missing, negative, fractional or non-numeric members read as 0 rather than failing the whole
// load.
ULONG ReadNumber(const Json::Value& value) {
  return value.isUInt() ? static_cast<ULONG>(value.asUInt()) : 0;
}

// Held across a read-modify-write; fltmc.exe runs in processes of its own.
class ModelLock {
 public:
  // Opens filters.lock, creating it if needed, and blocks in flock until no other holder has it.
  // If the open fails, the guard holds nothing and the caller goes on unlocked. The lock lasts
  // until the destructor closes the descriptor.
  ModelLock() : m_fd(::open((MachineFolder("fltmgr") / "filters.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (m_fd >= 0) ::flock(m_fd, LOCK_EX);
  }
  ~ModelLock() {
    if (m_fd >= 0) ::close(m_fd);
  }
  ModelLock(const ModelLock&) = delete;
  ModelLock& operator=(const ModelLock&) = delete;

 private:
  int m_fd;
};

}  // namespace

// Any read result other than Read, or a missing or non-array "filters" member, yields an empty
// list. Entries that are not objects are skipped, and a "type" other than the string "legacy"
// gives a minifilter.
std::vector<Filter> LoadedFilters() {
  Json::Value root;
  std::vector<Filter> filters;
  if (ReadMachineJson(ModelPath(), root) != MachineFileRead::Read || !root["filters"].isArray()) return filters;
  for (const auto& entry : root["filters"]) {
    if (!entry.isObject()) continue;
    Filter filter;
    filter.name = ReadText(entry["name"]);
    filter.altitude = ReadText(entry["altitude"]);
    filter.frameId = ReadNumber(entry["frameId"]);
    filter.instances = ReadNumber(entry["instances"]);
    filter.legacy = entry["type"].isString() && entry["type"].asString() == "legacy";
    filters.push_back(std::move(filter));
  }
  return filters;
}

// Rewrites the whole file from the list, in order. It takes no lock itself, so UnloadFilter calls
// it while holding ModelLock.
bool WriteLoadedFilters(const std::vector<Filter>& filters) {
  Json::Value root(Json::objectValue);
  Json::Value& list = root["filters"] = Json::Value(Json::arrayValue);
  for (const auto& filter : filters) {
    Json::Value entry(Json::objectValue);
    entry["name"] = WriteText(filter.name);
    entry["altitude"] = WriteText(filter.altitude);
    entry["frameId"] = filter.frameId;
    entry["instances"] = filter.instances;
    entry["type"] = filter.legacy ? "legacy" : "minifilter";
    list.append(entry);
  }
  return WriteMachineJson(ModelPath(), root);
}

bool UnloadFilter(const std::u16string& name) {
  // Taken before the read, so that no other process that respects the lock can change the file
  // between this load and the write below.
  ModelLock guard;
  auto filters = LoadedFilters();
  const std::wstring wanted = FromUtf16(name);
  for (auto it = filters.begin(); it != filters.end(); ++it) {
    // Names are compared as wide strings ignoring case, so "FileInfo" matches "fileinfo". Only the
    // first match is removed, and returning right after the erase means the invalidated iterator
    // is never advanced.
    if (!EqualsNoCase(FromUtf16(it->name), wanted)) continue;
    filters.erase(it);
    return WriteLoadedFilters(filters);
  }
  return Fail(ERROR_NOT_FOUND);
}

namespace {

constexpr HRESULT kInsufficientBuffer = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
constexpr HRESULT kNoMoreItems = HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);

// The record of one filter: the fixed part, then the name, then the altitude.
// False when a text does not fit the record's 16-bit lengths.
bool BuildRecord(const Filter& filter, std::vector<unsigned char>& record) {
  // For example, name u"Flt" (3 units) gives nameBytes 6 and altitude u"385100" (6 units) gives
  // altitudeBytes 12. The record is then fixed + 18 bytes, with the name at offset fixed and the
  // altitude at fixed + 6.
  constexpr size_t fixed = sizeof(FILTER_AGGREGATE_STANDARD_INFORMATION);
  const size_t nameBytes = filter.name.size() * sizeof(char16_t);
  const size_t altitudeBytes = filter.altitude.size() * sizeof(char16_t);
  const size_t total = fixed + nameBytes + altitudeBytes;
  constexpr size_t limit = std::numeric_limits<USHORT>::max();
  // Lengths and offsets are USHORT fields. The altitude offset is fixed + nameBytes, so that sum
  // must fit as well.
  if (nameBytes > limit || altitudeBytes > limit || fixed + nameBytes > limit) return false;
  record.assign(total, 0);
  FILTER_AGGREGATE_STANDARD_INFORMATION info{};
  // Each call copies out exactly one record, so a record never links to a following one.
  info.NextEntryOffset = 0;
  const auto nameOffset = static_cast<USHORT>(fixed);
  const auto altitudeOffset = static_cast<USHORT>(fixed + nameBytes);
  if (filter.legacy) {
    info.Flags = FLTFL_ASI_IS_LEGACYFILTER;
    info.Type.LegacyFilter.FilterNameLength = static_cast<USHORT>(nameBytes);
    info.Type.LegacyFilter.FilterNameBufferOffset = nameOffset;
    info.Type.LegacyFilter.FilterAltitudeLength = static_cast<USHORT>(altitudeBytes);
    info.Type.LegacyFilter.FilterAltitudeBufferOffset = altitudeOffset;
  } else {
    info.Flags = FLTFL_ASI_IS_MINIFILTER;
    info.Type.MiniFilter.FrameID = filter.frameId;
    info.Type.MiniFilter.NumberOfInstances = filter.instances;
    info.Type.MiniFilter.FilterNameLength = static_cast<USHORT>(nameBytes);
    info.Type.MiniFilter.FilterNameBufferOffset = nameOffset;
    info.Type.MiniFilter.FilterAltitudeLength = static_cast<USHORT>(altitudeBytes);
    info.Type.MiniFilter.FilterAltitudeBufferOffset = altitudeOffset;
  }
  std::memcpy(record.data(), &info, fixed);
  if (nameBytes) std::memcpy(record.data() + nameOffset, filter.name.data(), nameBytes);
  if (altitudeBytes) std::memcpy(record.data() + altitudeOffset, filter.altitude.data(), altitudeBytes);
  return true;
}

// Copies the record of filters[index] out; the index moves on only when it was copied.
HRESULT CopyEntry(const std::vector<Filter>& filters, size_t& index, LPVOID buffer, DWORD bufferSize,
                  LPDWORD bytesReturned) {
  if (!bytesReturned) return E_INVALIDARG;
  *bytesReturned = 0;
  std::vector<unsigned char> record;
  while (index < filters.size() && !BuildRecord(filters[index], record)) ++index;  // unrepresentable: skipped
  if (index >= filters.size()) return kNoMoreItems;
  *bytesReturned = static_cast<DWORD>(record.size());
  if (!buffer || bufferSize < record.size()) return kInsufficientBuffer;
  std::memcpy(buffer, record.data(), record.size());
  ++index;
  return S_OK;
}

// Owns its own snapshot of the list, so unloads made during an enumeration do not change what it
// returns. The mutex serialises Next calls on one handle, which all advance the shared m_next.
class FilterFindObject : public HandleObject {
 public:
  FilterFindObject(int fd, std::vector<Filter> filters, size_t next)
      : HandleObject(fd), m_filters(std::move(filters)), m_next(next) {}

  HRESULT Next(LPVOID buffer, DWORD bufferSize, LPDWORD bytesReturned) {
    std::lock_guard lock(m_lock);
    return CopyEntry(m_filters, m_next, buffer, bufferSize, bytesReturned);
  }

 private:
  std::mutex m_lock;
  std::vector<Filter> m_filters;
  size_t m_next;
};

}  // namespace
}  // namespace Platform::FilterManager

using namespace Platform;
using namespace Platform::FilterManager;

HRESULT FilterFindFirst(FILTER_INFORMATION_CLASS informationClass, LPVOID buffer, DWORD bufferSize,
                        LPDWORD bytesReturned, LPHANDLE filterFind) {
  if (!filterFind || informationClass != FilterAggregateStandardInformation) return E_INVALIDARG;
  *filterFind = INVALID_HANDLE_VALUE;
  std::vector<Filter> filters = LoadedFilters();
  size_t next = 0;
  // With no filters, a too-small buffer or a null bytesReturned, the error is returned and no
  // handle is made. On success, next already points past the copied entry and any skipped ones.
  const HRESULT result = CopyEntry(filters, next, buffer, bufferSize, bytesReturned);
  if (result != S_OK) return result;
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return HRESULT_FROM_WIN32(Win32ErrorFromErrno(errno));
  *filterFind = RegisterHandle(std::make_shared<FilterFindObject>(fd, std::move(filters), next));
  return S_OK;
}

HRESULT FilterFindNext(HANDLE filterFind, FILTER_INFORMATION_CLASS informationClass, LPVOID buffer,
                       DWORD bufferSize, LPDWORD bytesReturned) {
  if (informationClass != FilterAggregateStandardInformation) return E_INVALIDARG;
  auto object = LookupHandleAs<FilterFindObject>(filterFind);
  if (!object) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  return object->Next(buffer, bufferSize, bytesReturned);
}

HRESULT FilterFindClose(HANDLE filterFind) {
  // Checks the handle's kind first, so CloseHandle is applied here only to filter-find handles.
  if (!LookupHandleAs<FilterFindObject>(filterFind)) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  return CloseHandle(filterFind) ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}
