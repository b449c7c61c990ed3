#pragma once
// Windows kernel minidumps (small and triage dumps), read through a read-only
// view: the stop and exception codes and the drivers loaded and recently
// unloaded. Every read is checked against the view's region first; nothing is
// ever written to a dump.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/win_types.h"

namespace Velqa::Health::Kernel {

struct DumpSummary {
  std::wstring path;
  std::string parseError;  // empty after a successful parse
  std::uint32_t exceptionCode = 0;
  std::uint32_t bugCheckCode = 0;
  std::vector<std::wstring> loadedDrivers;
  std::vector<std::wstring> unloadedDrivers;
};

namespace Format32 {
struct Header;
struct Driver {
  std::uint32_t imageBase;
  std::uint32_t imageSize;
  std::uint32_t timeStamp;
  const char16_t* name;  // inside the view, valid while the file is open
  std::uint32_t nameLength;
};
struct UnloadedDriver {
  char16_t name[13];  // the dump's 12 characters and a NUL
  std::uint32_t start;
  std::uint32_t end;
};
}  // namespace Format32

namespace Format64 {
struct Header;
struct Driver {
  std::uint64_t imageBase;
  std::uint64_t imageSize;
  std::uint32_t timeStamp;
  const char16_t* name;
  std::uint32_t nameLength;
};
struct UnloadedDriver {
  char16_t name[13];
  std::uint64_t start;
  std::uint64_t end;
};
}  // namespace Format64

class DumpFile {
 public:
  // Throws std::filesystem::filesystem_error "file_size", std::system_error
  // for the open and the view, std::runtime_error "empty file", "invalid
  // memory dump header" or "invalid memory dump signature".
  explicit DumpFile(const std::wstring& path);
  virtual ~DumpFile();
  DumpFile(const DumpFile&) = delete;
  DumpFile& operator=(const DumpFile&) = delete;

  // Throws std::out_of_range naming the field that lies outside the view.
  DumpSummary Summary() const;

 private:
  void Close();

  std::wstring m_path;
  HANDLE m_file;
  HANDLE m_mapping = nullptr;
  const void* m_view = nullptr;
  const Format32::Header* m_header32 = nullptr;
  const Format64::Header* m_header64 = nullptr;
};

// Throws std::out_of_range "<name> data out-of-range (rva:.., size:..)" when the
// bytes lie outside the view's region, and "<name> reading from header (...)"
// when `headerAllowed` is false and they start inside the dump's headers.
void CheckRange(const void* view, std::uint64_t rva, std::uint64_t size, const std::string& name,
                bool headerAllowed);

// Every "*.dmp" below the folder (links not entered): `onDump` with the open
// file and its summary, or `onFailure` with the path and the error's text.
// Each callback may be empty; only errors of the walk itself escape.
void Gather(const std::wstring& folder, const std::function<bool(const std::wstring&)>& filter,
            const std::function<void(DumpFile&, DumpSummary&)>& onDump,
            const std::function<void(DumpSummary&)>& onFailure);

}  // namespace Velqa::Health::Kernel
