// fltmc.exe of the emulated machine: "unload NAME" removes a loaded filter from
// the filter manager. The exit code is the result: 0, 0x801F0013 for a filter
// that is not loaded, 87 for any other command line; the full code is recorded
// for GetExitCodeProcess, the shell sees its low 8 bits.

#include <cstdio>
#include <string>

#include "platform/core/text.h"
#include "platform/files/filter_manager.h"
#include "platform/processes/exit_code.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "unload") {
    std::fprintf(stderr, "usage: fltmc.exe unload NAME\n");
    ExitProcess(ERROR_INVALID_PARAMETER);
  }
  if (!Platform::FilterManager::UnloadFilter(Platform::ToUtf16(Platform::FromUtf8(argv[2])))) {
    const auto code = GetLastError() == ERROR_NOT_FOUND ? static_cast<DWORD>(ERROR_FLT_FILTER_NOT_FOUND)
                                                        : static_cast<DWORD>(HRESULT_FROM_WIN32(GetLastError()));
    std::printf("Unload failed with error: 0x%08x\n", code);
    ExitProcess(code);
  }
  ExitProcess(0);
}
