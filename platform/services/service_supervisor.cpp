/*
 * Supervises one started service on behalf of StartServiceW: it claims the pending start in the
 * service database, launches the image path as a child process, sends it its start arguments over
 * a socket pair, copies every status the child reports into the database and records the final
 * state when the child ends. Control runs Run → Claim → RunOnce (spawn) → Watch (poll on exit and
 * channel) → Serve for each message → Finish. When a run ends without a stop report, Finish picks
 * a failure action and RestartAfterFailure may loop back to RunOnce. Every database write happens
 * under Db::Lock and only while the entry's supervisor field names this process. The starter's
 * result pipe is answered at most once.
 */
#include "platform/services/service_supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/command_line.h"
#include "platform/core/environment.h"
#include "platform/services/service_channel.h"
#include "platform/services/service_database.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"

extern char** environ;

namespace Platform {
namespace {

namespace Db = ServiceDatabase;
using Clock = std::chrono::steady_clock;

// Each line carries the supervisor's pid and is flushed at once, so output from several
// supervisors sharing stderr can be told apart.
void Note(const std::string& text) {
  std::fprintf(stderr, "[supervisor %d] %s\n", static_cast<int>(::getpid()), text.c_str());
  std::fflush(stderr);
}

class Supervisor {
 public:
  // The database key is computed once from the name and used for every locked read and write
  // below; a negative resultFd means there is no starter to answer.
  Supervisor(std::wstring name, int resultFd) : m_name(std::move(name)), m_key(Db::Key(m_name)), m_resultFd(resultFd) {}

  // Claim must succeed first; otherwise the entry is not a pending start or another supervisor
  // already holds it, and the starter is told the service is already running. Each restart loops
  // with the same ownership, so no second Claim is needed.
  int Run(std::vector<std::wstring> args) {
    if (!Claim()) {
      Answer(ERROR_SERVICE_ALREADY_RUNNING);
      return 1;
    }
    for (;;) {
      const bool crashed = RunOnce(args);
      args.clear();  // a restart passes no start arguments
      // m_failureAction was set by the Finish call inside RunOnce; a clean stop leaves it at none,
      // so the loop ends.
      if (!crashed || !RestartAfterFailure(m_failureAction)) break;
    }
    Release();
    return 0;
  }

 private:
  // Takes the run that StartServiceW claimed for us.
  bool Claim() {
    // Only an entry left in start pending with no supervisor is taken. Writing this pid into the
    // supervisor field is what makes Owned true for every later step, so a second supervisor for
    // the same entry backs off.
    Db::Lock lock;
    Db::Status status = Db::LoadStatus(m_key);
    if (status.status.dwCurrentState != SERVICE_START_PENDING || status.supervisor != 0) return false;
    status.supervisor = static_cast<DWORD>(::getpid());
    return Db::SaveStatus(m_key, status);
  }

  // Every write checks this, so a status whose supervisor field names another process is never
  // overwritten.
  bool Owned(const Db::Status& status) const { return status.supervisor == static_cast<DWORD>(::getpid()); }

  void Release() {
    {
      Db::Lock lock;
      Db::Status status = Db::LoadStatus(m_key);
      Db::Record record;
      // A deleted entry may be gone already; nothing of it is written back.
      if (!Owned(status) || !Db::Load(m_key, record)) return;
      // Only the ownership is cleared; the stopped state and exit codes written by Finish stay for
      // later queries.
      status.supervisor = 0;
      Db::SaveStatus(m_key, status);
    }
    RemoveIfDeletedAfterStop();
  }

  void RemoveIfDeletedAfterStop() {
    // The manager's own rule: gone once stopped and no handle is left open.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return;
    // The handle is opened and closed at once and never used; the open and close only give the
    // manager a handle close after the entry shows stopped.
    if (SC_HANDLE service = OpenServiceW(manager, m_name.c_str(), SERVICE_QUERY_STATUS)) CloseServiceHandle(service);
    CloseServiceHandle(manager);
  }

  // Writes the 4-byte result and closes the pipe; setting m_resultFd to -1 turns later calls into
  // no-ops and also makes Watch's poll wait without a limit.
  void Answer(DWORD result) {
    if (m_resultFd < 0) return;
    if (::write(m_resultFd, &result, sizeof(result)) != sizeof(result)) Note("could not answer the start");
    ::close(m_resultFd);
    m_resultFd = -1;
  }

  // Records a final state of the run (the process is gone). For a failure the
  // recovery action is decided in the same step, from the actions configured at
  // that moment, as the manager does: a change made once the service shows
  // stopped applies to the next failure only.
  void Finish(DWORD win32Exit, DWORD specificExit, bool keepReported, bool failed = false) {
    // Cleared first, so an early return or a run that did not fail leaves no restart pending.
    m_failureAction = {SC_ACTION_NONE, 0};
    Db::Lock lock;
    Db::Status status = Db::LoadStatus(m_key);
    if (!Owned(status)) return;
    auto& s = status.status;
    // keepReported keeps the exit codes the service last reported; state, controls, checkpoint,
    // wait hint and process id are reset either way.
    if (keepReported) {
      win32Exit = s.dwWin32ExitCode;
      specificExit = s.dwServiceSpecificExitCode;
    }
    s = {s.dwServiceType, SERVICE_STOPPED, 0, win32Exit, specificExit, 0, 0, 0, 0};
    Db::Record record;
    if (failed && Db::Load(m_key, record)) {
      const std::int64_t now = std::time(nullptr);
      // With a reset period of 86400 s and the last failure 100 s ago the count keeps growing; a
      // period of 0 resets it on each failure, so the first action is always the one used;
      // INFINITE never resets.
      if (record.resetPeriod != INFINITE && now - status.lastFailure >= static_cast<std::int64_t>(record.resetPeriod))
        status.failureCount = 0;
      ++status.failureCount;
      status.lastFailure = now;
      // The index is the count clamped to the number of actions, minus one: with actions {restart,
      // none}, failures 1, 2 and 3 pick restart, none and none, so the last action repeats. The
      // count is at least 1 here.
      if (!record.failureActions.empty())
        m_failureAction =
            record.failureActions[std::min<size_t>(status.failureCount, record.failureActions.size()) - 1];
    }
    Db::SaveStatus(m_key, status);
  }

  // The command line as the registry has it now, with its %VARIABLES% expanded.
  static std::wstring CommandLine(const Db::Record& record) {
    // The image path is read from the record at each start, so a registry edit applies to the next
    // run.
    const std::wstring raw = Db::ImagePath(record);
    // With no buffer the call returns the size needed including the terminator, e.g. 6 for a
    // 5-character result; 0 means failure and leaves the string empty.
    std::wstring expanded(ExpandEnvironmentStringsW(raw.c_str(), nullptr, 0), L'\0');
    if (expanded.empty() || ExpandEnvironmentStringsW(raw.c_str(), expanded.data(),
                                                      static_cast<DWORD>(expanded.size())) != expanded.size())
      return raw;
    // Drops the terminator the call wrote into the last slot.
    expanded.pop_back();
    return expanded;
  }

  // One run of the service process. True when it ended without reporting stopped.
  bool RunOnce(const std::vector<std::wstring>& args) {
    Db::Record record;
    if (!Db::Load(m_key, record)) {
      Finish(ERROR_SERVICE_DOES_NOT_EXIST, 0, false);
      Answer(ERROR_SERVICE_DOES_NOT_EXIST);
      return false;
    }
    const auto command = SplitCommandLine(CommandLine(record));
    std::filesystem::path program;
    // An empty command reports path not found; otherwise ToHostPath's own last error is passed on.
    if (command.empty() || !ToHostPath(command[0], program)) {
      const DWORD error = command.empty() ? ERROR_PATH_NOT_FOUND : GetLastError();
      Finish(error, 0, false);
      Answer(error);
      return false;
    }

    int channel[2];
    int execError[2];
    // Sequenced packets keep each JSON message a separate record. Both ends are close-on-exec;
    // only the child's end is made inheritable after fork.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) return FailStart(errno);
    // On a successful execve, close-on-exec shuts the write end and the parent's read sees end of
    // file; on failure the child writes its errno here.
    if (::pipe2(execError, O_CLOEXEC) != 0) {
      const int err = errno;
      ::close(channel[0]), ::close(channel[1]);
      return FailStart(err);
    }

    // argv and envp are built before fork because the child may only make async-signal-safe calls,
    // which rules out allocation; the pointers refer into argStrings and envStrings.
    std::vector<std::string> argStrings;
    for (const auto& arg : command) argStrings.push_back(ToUtf8(arg));
    std::vector<char*> argv;
    for (auto& arg : argStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    const std::string channelVar = ServiceChannel::kEnvironmentName;
    // Inherited channel and system-root variables are dropped so the child sees exactly one of
    // each, naming this run's descriptor and root.
    for (char** env = environ; *env; ++env) {
      const std::string item = *env;
      if (item.rfind(channelVar + "=", 0) == 0 || item.rfind("TARVEX_SYSTEM_ROOT=", 0) == 0) continue;
      envStrings.push_back(item);
    }
    envStrings.push_back(channelVar + "=" + std::to_string(channel[1]));
    envStrings.push_back("TARVEX_SYSTEM_ROOT=" + SystemRoot().string());
    std::vector<char*> envp;
    for (auto& item : envStrings) envp.push_back(item.data());
    envp.push_back(nullptr);
    const std::string programText = program.string();
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    const pid_t pid = ::fork();
    // In the child, stdin comes from /dev/null, the channel end loses close-on-exec so it survives
    // execve, and SIGPIPE returns to default because the supervisor's ignored disposition would
    // otherwise carry into the service.
    if (pid == 0) {
      // Only async-signal-safe calls from here on.
      if (devNull >= 0) ::dup2(devNull, 0);
      ::fcntl(channel[1], F_SETFD, 0);
      ::signal(SIGPIPE, SIG_DFL);
      ::execve(programText.c_str(), argv.data(), envp.data());
      // Reached only when execve failed; _exit avoids running the parent's atexit handlers or
      // flushing its stdio buffers.
      const int err = errno;
      if (::write(execError[1], &err, sizeof(err)) < 0) {
      }
      ::_exit(127);
    }
    // Saved before the close calls below can change errno.
    const int forkError = errno;
    // The parent drops its copies of the child's ends: with execError[1] still open the read below
    // could never see end of file, and channel[0] would not report the child's end.
    if (devNull >= 0) ::close(devNull);
    ::close(channel[1]);
    ::close(execError[1]);
    if (pid < 0) {
      ::close(channel[0]), ::close(execError[0]);
      return FailStart(forkError);
    }
    int err = 0;
    ssize_t got;
    // Returns 0 once execve succeeded or 4 when the child wrote its errno; EINTR retries.
    while ((got = ::read(execError[0], &err, sizeof(err))) < 0 && errno == EINTR) {
    }
    ::close(execError[0]);
    // A full errno means no program ran; the child is reaped before the failure is recorded.
    if (got == sizeof(err)) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      ::close(channel[0]);
      return FailStart(err);
    }

    Note("started process " + std::to_string(pid));
    {
      Db::Lock lock;
      Db::Status status = Db::LoadStatus(m_key);
      if (Owned(status)) {
        status.status = {record.serviceType, SERVICE_START_PENDING, 0, 0, 0, 0, 0, static_cast<DWORD>(pid), 0};
        Db::SaveStatus(m_key, status);
      }
    }
    // The service's first message: the record's service name, then the start arguments, e.g.
    // Alpha, firstStart, --x=1 2.
    Json::Value start(Json::objectValue);
    start["Type"] = "Start";
    start["Arguments"] = Json::Value(Json::arrayValue);
    start["Arguments"].append(ToUtf8(record.name));
    for (const auto& arg : args) start["Arguments"].append(ToUtf8(arg));
    ServiceChannel::Send(channel[0], start);

    // channel[0] is closed only afterwards, since Watch still reads reports after the process has
    // ended.
    const bool crashed = Watch(pid, channel[0]);
    ::close(channel[0]);
    return crashed;
  }

  // Records a start that produced no process: stopped, with the error as exit code, and failed
  // stays false, so no failure action is chosen and Run does not restart.
  bool FailStart(int err) {
    DWORD error = Win32ErrorFromErrno(err, true);
    if (err == ENOEXEC) error = ERROR_BAD_EXE_FORMAT;
    Note("could not start the process: error " + std::to_string(error));
    Finish(error, 0, false);
    Answer(error);
    return false;
  }

  // Serves the service's reports until its process ends. True when it ended
  // without having reported stopped.
  bool Watch(pid_t pid, int channel) {
    // A pidfd becomes readable when the process exits, so one poll waits on both the exit and the
    // channel. Poll ignores a negative descriptor.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // The deadline bounds only the wait before the start is answered; afterwards the poll waits
    // without limit.
    const auto startDeadline = Clock::now() + std::chrono::milliseconds(ServiceChannel::kServiceTimeoutMs);
    bool reportedStopped = false;
    bool channelOpen = true;
    for (;;) {
      pollfd items[2] = {{pidfd, POLLIN, 0}, {channelOpen ? channel : -1, POLLIN, 0}};
      int wait = -1;
      if (m_resultFd >= 0)
        wait = static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(startDeadline - Clock::now()).count()));
      const int ready = ::poll(items, 2, wait);
      if (ready < 0 && errno == EINTR) continue;
      // The starter gets a timeout, but the process keeps running and stays watched; the next pass
      // waits without limit because Answer cleared m_resultFd.
      if (ready == 0 && m_resultFd >= 0) {
        Note("the service did not take its start in time");
        Answer(ERROR_SERVICE_REQUEST_TIMEOUT);
        continue;
      }
      if (items[1].revents) channelOpen = Serve(channel, reportedStopped);
      // Exit is checked after serving, so a report that arrived together with the exit is still
      // handled.
      if (items[0].revents || pidfd < 0) break;
    }
    // The process is gone: take the reports it left behind, then reap it.
    while (channelOpen) {
      pollfd item{channel, POLLIN, 0};
      // Zero timeout: only messages already queued are read.
      if (::poll(&item, 1, 0) <= 0) break;
      channelOpen = Serve(channel, reportedStopped);
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) ::close(pidfd);
    // si_status is the exit code when si_code is CLD_EXITED, otherwise the signal number.
    Note("process " + std::to_string(pid) + (info.si_code == CLD_EXITED ? " exited with " : " ended by signal ") +
         std::to_string(info.si_status));
    // reportedStopped follows the last status received, so a service that reported stopped and
    // then running counts as failed.
    if (reportedStopped) {
      Finish(0, 0, true);
      Answer(ERROR_SUCCESS);
      return false;
    }
    // Any end without a stop report, a clean exit or a kill alike, counts as a failure and goes
    // through the failure-action choice.
    Finish(ERROR_PROCESS_ABORTED, 0, false, /*failed=*/true);
    Answer(ERROR_PROCESS_ABORTED);
    return true;
  }

  // Handles one message from the service process. False once the channel closed.
  bool Serve(int channel, bool& reportedStopped) {
    Json::Value message;
    // A zero timeout means no waiting; ETIMEDOUT and EPROTO leave the channel counted as open, any
    // other failure closes it.
    if (!ServiceChannel::Receive(channel, message, 0)) return errno == ETIMEDOUT || errno == EPROTO;
    const std::string type = message["Type"].asString();
    if (type == "Status") {
      // Missing or non-unsigned fields read as 0, so a partial report clears the fields it leaves
      // out.
      const auto field = [&](const char* name) { return message[name].isUInt() ? message[name].asUInt() : 0u; };
      Db::Lock lock;
      Db::Status status = Db::LoadStatus(m_key);
      if (Owned(status)) {
        auto& s = status.status;
        s.dwServiceType = field("ServiceType");
        s.dwCurrentState = field("CurrentState");
        s.dwControlsAccepted = field("ControlsAccepted");
        s.dwWin32ExitCode = field("Win32ExitCode");
        s.dwServiceSpecificExitCode = field("ServiceSpecificExitCode");
        s.dwCheckPoint = field("CheckPoint");
        s.dwWaitHint = field("WaitHint");
        Db::SaveStatus(m_key, status);
        reportedStopped = s.dwCurrentState == SERVICE_STOPPED;
      }
    }
    // Every message gets an Ack, whatever its type.
    Json::Value ack(Json::objectValue);
    ack["Type"] = "Ack";
    ServiceChannel::Send(channel, ack);
    // The start is taken once service main has reported or returned.
    Answer(ERROR_SUCCESS);
    return true;
  }

  // Applies the action decided when the failure was recorded; true when the
  // service is to run again.
  bool RestartAfterFailure(SC_ACTION action) {
    // Reboots and commands have no counterpart on this machine; only restarts are applied.
    if (action.Type != SC_ACTION_RESTART) return false;
    Note("restarting in " + std::to_string(action.Delay) + " ms");
    // The delay goes through ScaledMilliseconds, which the tests shorten with TARVEX_TIME_SCALE.
    // No lock is held while sleeping, so starts, deletes and configuration changes can happen
    // meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(ScaledMilliseconds(action.Delay)));
    Db::Lock lock;
    Db::Record record;
    Db::Status status = Db::LoadStatus(m_key);
    // A start, deletion or disabling meanwhile wins over the restart.
    if (!Owned(status) || status.status.dwCurrentState != SERVICE_STOPPED || !Db::Load(m_key, record) ||
        record.deletePending || record.startType == SERVICE_DISABLED)
      return false;
    // Back to start pending with no pid yet; the supervisor field still names this process, so the
    // next RunOnce continues without a new Claim.
    status.status = {record.serviceType, SERVICE_START_PENDING, 0, 0, 0, 0, 0, 0, 0};
    return Db::SaveStatus(m_key, status);
  }

  const std::wstring m_name;
  const std::string m_key;
  int m_resultFd;
  // Written by Finish, read by Run's restart check.
  SC_ACTION m_failureAction{SC_ACTION_NONE, 0};
};

}  // namespace

// Arguments are the service name, the result descriptor's number and then the start arguments.
// SIGPIPE is ignored so a write to a closed channel or result pipe fails with EPIPE instead of
// ending the process.
int RunServiceSupervisor(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s NAME RESULT-FD [ARGUMENT...]\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Nothing of the starting process but the result pipe belongs here.
  const int resultFd = std::atoi(argv[2]);
  // Every descriptor from 3 up except resultFd is closed: resultFd 7 closes 3 to 6 and then 8
  // onward, while resultFd 2 or below closes 3 onward. The first call is skipped when no gap lies
  // below resultFd.
  if (resultFd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(resultFd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(std::max(resultFd, 2) + 1), ~0u, 0u);
  std::vector<std::wstring> args;
  for (int i = 3; i < argc; ++i) args.push_back(FromUtf8(argv[i]));
  Supervisor supervisor(FromUtf8(argv[1]), resultFd);
  // The exit status is 1 when the claim failed and 0 otherwise.
  return supervisor.Run(std::move(args));
}

}  // namespace Platform
