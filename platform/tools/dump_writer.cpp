// dump_writer.exe PID PATH: writes a dump of process PID into the Windows path
// PATH, creating the missing folders. Folders and file are for their owner only,
// since a dump holds the process's secrets. A crashing process runs this rather
// than writing its own dump from a signal handler. Exit code: 0, or the Win32
// error (a partial file is removed).
//
// dump_writer.exe --wer PID CODE ADDRESS (hexadecimal): the system's error
// reporting for a process whose filter let the fault go on. With a LocalDumps
// entry for its image name the dump goes to "<DumpFolder>\<image>.<pid>.dmp";
// then the "Application Error" record 1000 goes to the Application log.

#include <sys/stat.h>

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <cstdio>

#include "platform/core/clock.h"
#include "platform/core/environment.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/files/file.h"
#include "platform/processes/exit_code.h"
#include "platform/processes/minidump.h"
#include "platform/files/version_resource.h"
#include "platform/processes/process.h"
#include "platform/registry/registry.h"
#include "platform/tracing/event_log.h"

namespace {

DWORD WriteDump(DWORD pid, const std::wstring& path) {
  std::filesystem::path host;
  if (!Platform::ToHostPath(path, host)) return GetLastError();
  std::error_code ec;
  std::filesystem::create_directories(host.parent_path(), ec);
  if (ec) return Platform::Win32ErrorFromErrno(ec.value());
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!process) return GetLastError();
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = ERROR_SUCCESS;
  if (file == INVALID_HANDLE_VALUE) {
    error = GetLastError();
  } else {
    if (!MiniDumpWriteDump(process, pid, file, MiniDumpNormal, nullptr, nullptr, nullptr)) error = GetLastError();
    CloseHandle(file);
    if (error != ERROR_SUCCESS) DeleteFileW(path.c_str());
  }
  CloseHandle(process);
  return error;
}

std::string Hex(unsigned long long value, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

constexpr wchar_t kLocalDumps[] = L"SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\";

// "a.b.c.d" of a program of ours, "0.0.0.0" for any other file.
std::string FileVersion(const std::filesystem::path& host) {
  const std::wstring path = Platform::ToWindowsPath(host);
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  std::vector<BYTE> block(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!size || !GetFileVersionInfoW(path.c_str(), 0, size, block.data()) ||
      !VerQueryValueW(block.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &length) || !fixed)
    return "0.0.0.0";
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xFFFF,
                fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF);
  return text;
}

// The mapped file that holds `address` and where its mapping begins.
bool ModuleOf(DWORD pid, unsigned long long address, std::filesystem::path& file, unsigned long long& base) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  std::vector<std::pair<std::string, unsigned long long>> starts;  // first mapping of each file
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, path;
    fields >> range >> permissions >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    const unsigned long long start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const unsigned long long end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    if (path.empty() || path[0] != '/') continue;
    unsigned long long first = start;
    for (const auto& [name, at] : starts)
      if (name == path) first = at;
    if (first == start) starts.emplace_back(path, start);
    if (address >= start && address < end) return file = path, base = first, true;
  }
  return false;
}

// The process's start as FILETIME ticks: boot time plus its start after boot.
unsigned long long StartFileTime(DWORD pid) {
  timespec now{}, boot{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const unsigned long long sinceBoot = Platform::ProcessStartTime(pid) * 10000000ULL /
                                       static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  const unsigned long long bootTicks = static_cast<unsigned long long>(boot.tv_sec) * 10000000ULL + boot.tv_nsec / 100;
  return Platform::TicksFromTimespec(now) - bootTicks + sinceBoot;
}

DWORD ReportToSystem(DWORD pid, DWORD code, unsigned long long address) {
  std::error_code ec;
  const std::filesystem::path image = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return ERROR_INVALID_PARAMETER;
  const std::wstring imageName = Platform::FromUtf8(image.filename().string());
  wchar_t folder[1024] = {};
  DWORD size = (std::size(folder) - 1) * 2;  // bytes as UTF-16 counts them
  if (RegGetValueW(HKEY_LOCAL_MACHINE, (kLocalDumps + imageName).c_str(), L"DumpFolder",
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND | RRF_SUBKEY_WOW6464KEY, nullptr, folder, &size) ==
      ERROR_SUCCESS) {
    wchar_t expanded[2048] = {};
    const DWORD length = ExpandEnvironmentStringsW(folder, expanded, 2048);
    if (length > 0 && length <= 2048) {
      std::wstring path = expanded;
      if (!path.empty() && path.back() != L'\\') path += L'\\';
      WriteDump(pid, path + imageName + L"." + std::to_wstring(pid) + L".dmp");
    }
  }
  std::filesystem::path module = image;
  unsigned long long base = 0;
  if (!ModuleOf(pid, address, module, base)) module = image, base = address;
  Platform::EventLog::Event event;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  event.timeCreated = Platform::TicksFromFileTime(now);
  event.level = 2;
  event.provider = "Application Error";
  event.eventId = 1000;
  event.strings = {image.filename().string(), FileVersion(image), "0", module.filename().string(),
                   FileVersion(module), "0", Hex(code, "%08llx"), Hex(address - base, "0x%016llx"), Hex(pid, "0x%llx"),
                   Hex(StartFileTime(pid), "0x%016llx")};
  return Platform::EventLog::Append("Application", event) ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

}  // namespace

int main(int argc, char** argv) {
  ::umask(077);
  if (argc == 5 && std::string(argv[1]) == "--wer") {
    const DWORD pid = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
    const DWORD code = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 16));
    const unsigned long long address = std::strtoull(argv[4], nullptr, 16);
    const DWORD error = pid ? ReportToSystem(pid, code, address) : ERROR_INVALID_PARAMETER;
    Platform::RecordExitCode(error);
    return static_cast<int>(error);
  }
  if (argc != 3) return static_cast<int>(ERROR_INVALID_PARAMETER);
  char* end = nullptr;
  const unsigned long pid = std::strtoul(argv[1], &end, 10);
  const DWORD error = (*argv[1] && !*end && pid > 0 && pid <= 0xFFFFFFFFul)
                          ? WriteDump(static_cast<DWORD>(pid), Platform::FromUtf8(argv[2]))
                          : ERROR_INVALID_PARAMETER;
  Platform::RecordExitCode(error);
  return static_cast<int>(error);
}
