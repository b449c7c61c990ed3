#pragma once
// A helper program run as a real child process by a test, with its standard
// output read line by line. Helpers are built from <folder>/tests/helpers/ into
// the folder of the test binaries.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace Platform::Testing {

inline std::filesystem::path HelperProgram(const std::string& name) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

class ChildProcess {
 public:
  // The child inherits the environment (and so the test's system root). With
  // `withInput` its standard input is a pipe that WriteInput feeds.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args, bool withInput = false) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    int in[2] = {-1, -1};
    if (withInput && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (withInput) ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (withInput) ::close(in[0]);
    m_in = in[1];
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " + program.string());
    }
    m_out = out[0];
  }
  ~ChildProcess() {
    if (m_pid > 0) {
      Kill();
      Wait();
    }
    if (m_out >= 0) ::close(m_out);
    CloseInput();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return m_pid; }

  // Only for a child started with input; false when the child no longer reads.
  bool WriteInput(const std::string& text) {
    return m_in >= 0 && ::write(m_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void CloseInput() {
    if (m_in >= 0) ::close(m_in);
    m_in = -1;
  }

  // The next line of output without its line break; false at the end of the
  // output or when no full line came within the time-out (a minute by default:
  // a program under the sanitizers on a loaded machine starts slowly).
  bool ReadLine(std::string& line, int timeoutMs = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (auto end = m_buffer.find('\n'); end != std::string::npos) {
        line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Fill(static_cast<int>(left.count()))) return false;
    }
  }
  // Everything the child writes until it closes its output.
  std::string ReadAll() {
    while (Fill(-1)) {
    }
    return std::exchange(m_buffer, {});
  }

  void Kill(int signal = SIGKILL) {
    if (m_pid > 0) ::kill(m_pid, signal);
  }
  // The exit code, or minus the signal that ended the child.
  int Wait() {
    if (m_pid <= 0) return m_status;
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return m_status;
  }

 private:
  bool Fill(int timeoutMs) {
    pollfd p{m_out, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(m_out, chunk, sizeof chunk);
    if (n <= 0) return false;
    m_buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  pid_t m_pid = -1;
  int m_out = -1;
  int m_in = -1;
  int m_status = 0;
  std::string m_buffer;
};

}  // namespace Platform::Testing
