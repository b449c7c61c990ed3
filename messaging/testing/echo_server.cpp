// echo_server PIPE-NAME SYSTEM-ROOT [LOG-FILE]: serves the "echo" service on
// the named pipe of that emulated machine until SIGTERM; prints "ready" once it
// serves. Warnings and errors go to LOG-FILE, one line each, when it is given.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <memory>
#include <string>

#include "common/logging.h"
#include "messaging/server.h"
#include "messaging/service_dispatcher.h"
#include "messaging/testing/echo_service.h"

namespace {

std::mutex g_logMutex;

void WriteLine(void* context, Logging::LogSeverity, const char*, const char*, const char* message) {
  std::lock_guard lock(g_logMutex);
  std::fprintf(static_cast<FILE*>(context), "%s\n", message);
  std::fflush(static_cast<FILE*>(context));
}

bool WarningsUp(void*, Logging::LogSeverity level, const char*, const char*) {
  return level >= Logging::LogSeverity::Warning;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: echo_server PIPE-NAME SYSTEM-ROOT [LOG-FILE]\n");
    return 2;
  }
  if (argc == 4) {
    FILE* log = std::fopen(argv[3], "a");
    if (!log) return 2;
    Logging::SetLogCallbacks(log, &WriteLine, &WarningsUp, nullptr);
  }
  ::setenv("TARVEX_SYSTEM_ROOT", argv[2], 1);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts, so only sigwait sees them

  auto dispatcher = std::make_shared<Messaging::ServiceDispatcher>(nullptr);
  dispatcher->EnableAsyncDispatch(4, nullptr, nullptr);
  dispatcher->RegisterService("echo", std::make_shared<Messaging::Testing::EchoService>());
  Messaging::Server server(std::string("\\\\.\\pipe\\") + argv[1], nullptr, nullptr);
  server.dispatcher = dispatcher;
  try {
    server.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  server.Stop();
  return 0;
}
