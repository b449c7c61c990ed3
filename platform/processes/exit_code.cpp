#include "platform/processes/exit_code.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/core/machine_file.h"
#include "platform/processes/proc_file.h"
#include "platform/core/system_root.h"

namespace fs = std::filesystem;

namespace Platform {
namespace {

fs::path RecordPath(DWORD pid, std::uint64_t startTime) {
  return SystemRoot() / "run" / "exitcodes" / BootId() / (std::to_string(pid) + "-" + std::to_string(startTime));
}

}  // namespace

std::string BootId() {
  std::string id = ReadProcFile("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id.empty() ? "boot" : id;
}

std::uint64_t ProcessStartTime(DWORD pid) {
  // Field 22, counted after the parenthesised name, which may hold blanks.
  const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  size_t at = close + 2;
  for (int field = 3; field < 22; ++field) {
    at = stat.find(' ', at);
    if (at == std::string::npos) return 0;
    ++at;
  }
  return std::strtoull(stat.c_str() + at, nullptr, 10);
}

bool RecordExitCode(DWORD exitCode) {
  const DWORD pid = static_cast<DWORD>(::getpid());
  const fs::path path = RecordPath(pid, ProcessStartTime(pid));
  std::error_code ec;
  // Drop what earlier boots left behind.
  for (const auto& entry : fs::directory_iterator(path.parent_path().parent_path(), ec))
    if (entry.path().filename() != path.parent_path().filename()) fs::remove_all(entry.path(), ec);
  fs::create_directories(path.parent_path(), ec);
  return WriteMachineFile(path, std::to_string(exitCode) + "\n");
}

void ShareExitCodeRecords() {
  const fs::path folder = RecordPath(0, 0).parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Sticky: nobody replaces or removes a record of another.
  ::chmod(folder.c_str(), 01777);
}

bool ReadRecordedExitCode(DWORD pid, std::uint64_t startTime, DWORD& exitCode, std::uint32_t owner) {
  const fs::path path = RecordPath(pid, startTime);
  struct stat st {};
  // In a shared folder another account could have written a record for the process first.
  if (::stat(path.c_str(), &st) != 0 || st.st_uid != owner) return false;
  const std::string text = ReadProcFile(path.string());
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\n' || value > 0xFFFFFFFFULL) return false;
  exitCode = static_cast<DWORD>(value);
  return true;
}

}  // namespace Platform

void ExitProcess(UINT exitCode) {
  Platform::RecordExitCode(exitCode);
  // As on Windows, the program's static objects are not destroyed: other threads
  // may still be using them. Only the standard streams are flushed: flushing all
  // would wait for a stream that a blocked reader (a console on stdin) holds.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(static_cast<int>(exitCode));
}
