// rtp_write_file WINDOWS_PATH: creates or overwrites the file through the
// platform's CreateFileW, as any program of the machine would, and exits with
// the last error of a failed open (0 when it could write).

#include <cstdio>

#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "platform/files/file.h"
#include "platform/processes/exit_code.h"

int main(int argc, char** argv) {
  if (argc != 2) return 87;
  HANDLE file = CreateFileW(Platform::FromUtf8(argv[1]).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD code = 0;
  if (file == INVALID_HANDLE_VALUE) {
    code = GetLastError();
  } else {
    DWORD written = 0;
    if (!WriteFile(file, "x", 1, &written, nullptr)) code = GetLastError();
    CloseHandle(file);
  }
  Platform::RecordExitCode(code);
  return static_cast<int>(code & 0xFF);
}
