// echo_server PIPE-NAME SYSTEM-ROOT: serves the "echo" service on the named
// pipe of that emulated machine until SIGTERM; prints "ready" once it serves.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "messaging/server.h"
#include "messaging/service_dispatcher.h"
#include "messaging/testing/echo_service.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: echo_server PIPE-NAME SYSTEM-ROOT\n");
    return 2;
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
