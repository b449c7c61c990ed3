#pragma once
// The whole-process echo server (build/<flavour>/tests/echo_server) on its own
// machine, started once for every benchmark of the program that talks to it.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"

namespace Bench {

class EchoServer {
 public:
  static EchoServer& Get() {
    static EchoServer server;
    return server;
  }
  static constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\bench.echo";

 private:
  EchoServer()
      : m_process(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../tests/echo_server",
                  {"bench.echo", m_root.Path().string()}) {
    std::string line;
    if (!m_process.ReadLine(line) || line != "ready") throw std::runtime_error("the echo server did not start");
  }
  Platform::Testing::TempSystemRoot m_root;  // the client's root too
  Platform::Testing::ChildProcess m_process;
};

}  // namespace Bench
