// A service built on the shell, for the shell's tests.
// Command line: shell_test_service MODE LOG-FILE NAME. Log lines go to LOG-FILE. Modes:
//   normal     accepts stop and shutdown, reports running;
//   noaccept   reports running but never accepts stop;
//   fail       fails its start with the phase code 40011.

#include <cstdio>
#include <fstream>
#include <string>

#include "common/logging.h"
#include "platform/core/text.h"
#include "service/service.h"

namespace {

std::string g_mode;

void Write(void* context, Logging::LogSeverity level, const char*, const char*, const char* message) {
  std::ofstream out(*static_cast<std::string*>(context), std::ios::app);
  out << static_cast<int>(level) << ' ' << message << '\n';
}

bool Enabled(void*, Logging::LogSeverity, const char*, const char*) { return true; }

class ShellService : public Velqa::Tarvex::Service {
 public:
  using Service::Service;

  void OnStart(DWORD argc, LPWSTR* argv) override {
    if (g_mode == "fail") {
      OnStop(40011);
      return;
    }
    if (g_mode != "noaccept") SetAcceptStop(true);
    Service::OnStart(argc, argv);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  g_mode = argv[1];
  std::string log = argv[2];
  Logging::SetLogCallbacks(&log, Write, Enabled, nullptr);
  {
    ShellService service(Platform::FromUtf8(argv[3]));
    service.Run();
  }
  Logging::Log(Logging::Logger("Test"), Logging::LogSeverity::Information, "run returned");
  Logging::SetLogCallbacks(nullptr, nullptr, nullptr, nullptr);
  return 0;
}
