// library_start_steps log WORKDIR [ARG...]: sets the working directory and opens
//   the library log there as a start does (the arguments land in its banner).
// library_start_steps mutex WORKDIR: takes the global mutex of the working
//   directory, prints "owned", holds it until its input ends, then releases it.
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/core/text.h"
#include "platform/ipc/mutex.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/utils.h"

using namespace Velqa::Telemetry;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::wstring directory = Platform::FromUtf8(argv[2]);
  SetWorkingDirectory(directory.c_str());
  if (mode == "log") {
    State().libraryModule = Utils::GetCurrentModule();
    OpenLibraryLog(nullptr, L"TarvexService");
    TelemetryLogWriter::Instance().Close();
    return 0;
  }
  if (mode != "mutex" || CreateGlobalMutex() != 0) return 1;
  std::printf("waiting\n");
  std::fflush(stdout);
  if (WaitForSingleObject(State().globalMutex, INFINITE) != WAIT_OBJECT_0) return 1;
  std::printf("owned\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return ReleaseMutex(State().globalMutex) ? 0 : 1;
}
