// settings_child: a process that uses the settings store the way the service
// and the command-line tools do, for tests that need several processes.
//   set PATH KEY VALUE   writes one text value
//   get PATH KEY         prints the log lines, then "value=" and the text read
//   hold                 takes the settings mutex, prints "held" and waits to be killed
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/data_folders.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "platform/ipc/mutex.h"
#include "platform/core/text.h"

namespace {

void PrintLog(void*, Logging::LogSeverity, const char*, const char*, const char* message) {
  std::printf("log: %s\n", message);
  std::fflush(stdout);
}
bool Always(void*, Logging::LogSeverity, const char*, const char*) { return true; }

}  // namespace

int main(int argc, char** argv) {
  Logging::SetLogCallbacks(nullptr, PrintLog, Always, {});
  const std::string role = argc > 1 ? argv[1] : "";
  if (role == "hold") {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, Velqa::JsonMutexName(Velqa::GetModulePath(nullptr)).c_str());
    if (!mutex || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 1;
    std::printf("held\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (argc < 4) return 2;
  Velqa::JsonStorage storage;
  storage.SetFilePath(Platform::FromUtf8(argv[2]));
  const std::string key = argv[3];
  if (role == "set" && argc == 5) {
    storage.Set(key, std::string(argv[4]));
  } else if (role == "get") {
    std::printf("value=%s\n", storage.Get(key, "").c_str());
  } else {
    return 2;
  }
  return 0;
}
