/*
 * Process-level helpers: minidumps written into a per-version folder under the WER dump directory,
 * and the compatibility layer registered for the own executable. They also trim the working set,
 * name the process architecture, find the parent process, report up-time and log memory figures.
 * WriteProcessDump relies on GetProcessDumpFolder and CreateDumpFolder to have the folder in
 * place. A failure there surfaces only as the CreateFileW error. All logging goes through the one
 * file-level logger.
 */
#include "common/process_utilities.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "common/crypto_hash.h"
#include "common/data_folders.h"
#include "common/logging.h"
#include "common/os_info.h"
#include "common/scoped.h"
#include "common/string_utils.h"
#include "platform/core/clock.h"
#include "platform/files/file.h"
#include "platform/processes/performance_info.h"
#include "platform/processes/process.h"
#include "platform/core/system_root.h"
#include "platform/processes/toolhelp.h"

namespace Velqa {
namespace {

const Logging::Logger g_logger("Tarvex");

// Values under this key are named by executable path. FindCompatibleRegistryValue compares those
// names with the own module path.
constexpr const wchar_t* kLayersKey = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";

// Creates the folder with its parents; a dump holds the service's secrets, so
// the dump folders are for their owner only. Errors show up when the file is made.
void CreateDumpFolder(const std::wstring& werFolder, const std::wstring& folder) {
  std::filesystem::path wer, host;
  if (!Platform::ToHostPath(werFolder, wer) || !Platform::ToHostPath(folder, host)) return;
  std::error_code ec;
  std::filesystem::create_directories(host, ec);
  for (auto at = host; !at.empty() && at != wer.parent_path(); at = at.parent_path()) {
    ::chmod(at.c_str(), 0700);
    // Stops at a filesystem root, where the parent equals the path, in case the WER folder is not
    // an ancestor.
    if (at == at.parent_path()) break;
  }
}

}  // namespace

std::wstring GetProcessDumpFolder() {
  return JoinPath(JoinPath(GetWerDumpDirectory(), Utf8ToWide(GetOwnVersion("0.0.0.0"))), L"tarvex.exe");
}

DWORD WriteProcessDump(const std::wstring& fileName, HANDLE process, DWORD processId, DWORD dumpType,
                       PMINIDUMP_EXCEPTION_INFORMATION exceptionInformation) {
  const std::wstring folder = GetProcessDumpFolder();
  CreateDumpFolder(GetWerDumpDirectory(), folder);
  const std::wstring path = JoinPath(folder, fileName);
  Logging::Log(g_logger, Logging::LogSeverity::Information, "Saving dump file to {}", path);
  // Share mode 0 keeps others out while the dump is written. CREATE_ALWAYS replaces an older dump
  // of the same name.
  WinHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr),
                 CloseHandleDeleter);
  if (!file.Get() || file.Get() == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    Logging::LogError(g_logger, "Can't create dump file {}. Error {}", path, error);
    return error;
  }
  if (!MiniDumpWriteDump(process, processId, file.Get(), static_cast<MINIDUMP_TYPE>(dumpType), exceptionInformation,
                         nullptr, nullptr)) {
    const DWORD error = GetLastError();
    Logging::LogError(g_logger, "Can't create dump, error {}", error);
    return error;
  }
  return ERROR_SUCCESS;
}

DWORD WriteCurrentProcessDump(const std::wstring& fileName, DWORD dumpType,
                              PMINIDUMP_EXCEPTION_INFORMATION exceptionInformation) {
  // GetCurrentProcess returns a pseudo-handle, so there is nothing to close here.
  return WriteProcessDump(fileName, GetCurrentProcess(), GetCurrentProcessId(), dumpType, exceptionInformation);
}

std::string GetCompatibilityMode() {
  const std::wstring executable = GetModulePath(nullptr);
  std::string mode = FindCompatibleRegistryValue(HKEY_CURRENT_USER, kLayersKey, executable);
  // The current user's setting wins. An empty result from either hive means no match or a failed
  // read.
  if (mode.empty()) mode = FindCompatibleRegistryValue(HKEY_LOCAL_MACHINE, kLayersKey, executable);
  return mode;
}

std::string FindCompatibleRegistryValue(HKEY root, const std::wstring& subKey, const std::wstring& executable) {
  HKEY opened = nullptr;
  // KEY_WOW64_64KEY reads the 64-bit registry view, also from a 32-bit process.
  if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &opened) != ERROR_SUCCESS) return {};
  Scoped<HKEY> key(opened, [](HKEY k) { RegCloseKey(k); });
  // Both sides are lowered, so the path match ignores letter case.
  const std::wstring target = WStringToLowerCopy(executable);
  wchar_t name[260] = {};
  // Twice what is offered, so the data read as text always ends in zeros.
  wchar_t data[260] = {};
  for (DWORD index = 0;; ++index) {
    // Both sizes are reset on every pass because RegEnumValueW overwrites them. The name length
    // counts characters and the data size counts bytes.
    DWORD nameLength = 260;
    DWORD dataSize = 260;
    // Any failure ends the search with an empty string, running out of values included.
    if (RegEnumValueW(*key.Get(), index, name, &nameLength, nullptr, nullptr, reinterpret_cast<BYTE*>(data),
                      &dataSize) != ERROR_SUCCESS)
      return {};
    const std::wstring lowered = WStringToLowerCopy(name);
    Logging::LogDebug(g_logger, "Found app with compatibility mode on {}", lowered);
    if (lowered == target) {
      Logging::Log(g_logger, Logging::LogSeverity::Information, "Found compatibility mode for TVX. Target OS is - {}",
                   static_cast<const wchar_t*>(data));
      return WideToUtf8(data);
    }
  }
}

void TrimWorkingSet() {
  WinHandle process(OpenProcess(PROCESS_SET_QUOTA, FALSE, GetCurrentProcessId()), CloseHandleDeleter);
  // Passing (SIZE_T)-1 for both limits asks the system to remove as many pages from the working
  // set as it can.
  SetProcessWorkingSetSize(process.Get(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
}

std::string GetProcessArchitectureName() {
  const Architecture architecture = g_osInfo.GetProcessArchitecture();
  switch (architecture) {
    case Architecture::X64: return "x64";
    case Architecture::X86: return "win32";
    case Architecture::Arm64: return "arm64";
  }
  // Only an enumerator value outside the three cases reaches this throw.
  throw std::runtime_error("Unknown process architecture: " + GetArchitectureName(architecture));
}

std::string GetFileSha256(const std::wstring& path) { return CryptoHash::GetFileSha256(path); }

DWORD GetParentProcessId() {
  WinHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0), CloseHandleDeleter);
  // A failed snapshot or an own id missing from it both give 0.
  if (snapshot.Get() == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  const DWORD self = GetCurrentProcessId();
  for (BOOL ok = Process32FirstW(snapshot.Get(), &entry); ok; ok = Process32NextW(snapshot.Get(), &entry))
    if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
  return 0;
}

std::uint64_t GetSystemUpTime() {
  ULONGLONG ticks = 0;
  QueryUnbiasedInterruptTime(&ticks);
  // The interrupt time counts 100 ns units and excludes sleep and hibernation. For example,
  // 36,000,000,000 units gives 3600 seconds.
  return ticks / 10000000;
}

void LogSystemMemoryInfo() {
  PERFORMANCE_INFORMATION info{};
  if (!K32GetPerformanceInfo(&info, sizeof(info))) {
    Logging::LogWarning(g_logger, "Failed to get system memory info: error {}", GetLastError());
    return;
  }
  const SIZE_T page = info.PageSize;
  // The multiplication is done in 64 bits before shifting out 20 bits. For example, 262,144 pages
  // of 4096 bytes gives 1024 MB.
  auto megabytes = [page](SIZE_T pages) { return static_cast<std::uint64_t>(pages) * page >> 20; };
  const std::uint64_t commit = megabytes(info.CommitTotal), limit = megabytes(info.CommitLimit);
  // A zero limit reports 0% instead of dividing by zero.
  const double utilization = limit == 0 ? 0.0 : static_cast<double>(commit) / static_cast<double>(limit) * 100;
  Logging::Log(g_logger, Logging::LogSeverity::Information,
               "System Memory - Commit: {}/{} MB ({:.1f}% utilized), Peak: {} MB, Physical: {}/{} MB, Handles: {}, "
               "Processes: {}, Threads: {}",
               commit, limit, utilization, megabytes(info.CommitPeak), megabytes(info.PhysicalAvailable),
               megabytes(info.PhysicalTotal), info.HandleCount, info.ProcessCount, info.ThreadCount);
}

}  // namespace Velqa
