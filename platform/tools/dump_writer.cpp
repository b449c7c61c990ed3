// dump_writer.exe PID PATH: writes a dump of process PID into the Windows path
// PATH, creating the missing folders. Folders and file are for their owner only,
// since a dump holds the process's secrets. A crashing process runs this rather
// than writing its own dump from a signal handler. Exit code: 0, or the Win32
// error (a partial file is removed).

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/files/file.h"
#include "platform/processes/exit_code.h"
#include "platform/processes/minidump.h"
#include "platform/processes/process.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return static_cast<int>(ERROR_INVALID_PARAMETER);
  ::umask(077);
  char* end = nullptr;
  const unsigned long pid = std::strtoul(argv[1], &end, 10);
  const DWORD error = (*argv[1] && !*end && pid > 0 && pid <= 0xFFFFFFFFul)
                          ? WriteDump(static_cast<DWORD>(pid), Platform::FromUtf8(argv[2]))
                          : ERROR_INVALID_PARAMETER;
  Platform::RecordExitCode(error);
  return static_cast<int>(error);
}
