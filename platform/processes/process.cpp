/*
 * Implements Windows process calls on Linux pidfds. OpenProcess and StartProcess wrap a pidfd in a
 * ProcessObject, which records the id, start time, program path and owner, and register it as a
 * handle. CreateProcessW spawns with posix_spawn; CreateProcessAsUserW forks through SpawnAs to
 * change account. Each child started here also goes to Outcomes, whose background thread reaps
 * children as they end and keeps their wait statuses and TerminateProcess codes, keyed by id and
 * start time. GetExitCodeProcess reads those records, and /proc readers compare start times so a
 * reused id is not taken for the earlier process.
 */
#include "platform/processes/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/command_line.h"
#include "platform/processes/exit_code.h"
#include "platform/processes/proc_file.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/security/token.h"

extern char** environ;

namespace Platform {
namespace {

// Wraps the pidfd_open system call with no flags. It returns -1 with errno set on failure, ESRCH
// when no process has the id.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// Signal 0 sends nothing. It only reports through errno whether the process still exists, which
// the ProcessObject constructor relies on.
int PidfdSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Rights anyone may hold on any process, as a limited caller may on Windows.
constexpr DWORD kUnprivilegedRights = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;

// Root may control any process; anyone else only one whose /proc entry they own. A process that is
// gone before the stat counts as not controllable.
bool MayControl(pid_t pid) {
  const uid_t self = ::geteuid();
  if (self == 0) return true;
  struct stat st {};
  const std::string proc = "/proc/" + std::to_string(pid);
  if (::stat(proc.c_str(), &st) != 0) return false;
  return st.st_uid == self;
}

// readlink does not terminate its result, and a length equal to the buffer may have been cut
// short, so that case gives an empty path. The kernel marks a program whose file was removed with
// a suffix, stripped here: "/opt/tool (deleted)" becomes "/opt/tool".
std::string ReadImagePath(pid_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
  std::string path(buffer.data(), static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

// ---- children and what is known about ended processes ----

using ProcessKey = std::pair<DWORD, std::uint64_t>;  // id and start time

// Children we started, reaped by one background thread as they end (so none is
// left a zombie once its handles are closed); what a wait status tells is kept
// for the most recent ones, as are codes given to TerminateProcess.
class Outcomes {
 public:
  static Outcomes& Instance() {
    static Outcomes* outcomes = new Outcomes;  // outlives every static destructor
    return *outcomes;
  }

  // The pidfd is duplicated so the reaper holds a descriptor of its own, whatever happens to the
  // handle's; if the duplicate fails, the child is not tracked. The first child starts the reaper
  // thread and its eventfd, and each write to the eventfd wakes the poll so the list is rebuilt
  // with the new child.
  void AddChild(DWORD pid, std::uint64_t start, int pidfd) {
    const int own = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return;
    std::call_once(m_started, [this] {
      m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      std::thread([this] { Reap(); }).detach();
    });
    std::lock_guard lock(m_mutex);
    m_children.push_back({{pid, start}, own});
    const std::uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof(one));
  }

  // TerminateProcess records the code here before it sends SIGKILL.
  void Terminated(const ProcessKey& key, DWORD code) {
    std::lock_guard lock(m_mutex);
    Remember(m_terminated, key, code);
  }

  std::optional<DWORD> TerminatedWith(const ProcessKey& key) {
    std::lock_guard lock(m_mutex);
    return Find(m_terminated, key);
  }

  // The wait status of an ended child, reaping it here if the thread has not yet.
  std::optional<int> StatusOf(const ProcessKey& key) {
    // Only the matching child is tried, and it leaves the list only if it has ended. The status is
    // then looked up whether this call or the thread reaped it; a process never added here gives
    // nullopt.
    std::lock_guard lock(m_mutex);
    for (auto it = m_children.begin(); it != m_children.end(); ++it) {
      if (it->key == key && ReapLocked(*it)) {
        m_children.erase(it);
        break;
      }
    }
    auto status = Find(m_statuses, key);
    return status ? std::optional<int>(static_cast<int>(*status)) : std::nullopt;
  }

 private:
  struct Child {
    ProcessKey key;
    int pidfd;
  };
  // Each list keeps the newest 1024 entries; the 1025th push drops the oldest.
  static constexpr size_t kRemembered = 1024;

  // Duplicate keys are kept; Find walks from the newest end, so the latest entry for a key wins.
  static void Remember(std::deque<std::pair<ProcessKey, DWORD>>& list, const ProcessKey& key, DWORD value) {
    list.emplace_back(key, value);
    if (list.size() > kRemembered) list.pop_front();
  }
  static std::optional<DWORD> Find(const std::deque<std::pair<ProcessKey, DWORD>>& list, const ProcessKey& key) {
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if (it->first == key) return it->second;
    return std::nullopt;
  }

  // True when the child has ended and was reaped; its status is then remembered.
  bool ReapLocked(Child& child) {
    siginfo_t info{};
    // WNOHANG makes this a check, not a wait. ECHILD means the child is no longer ours to reap;
    // any other error leaves it in the list to be tried again.
    if (::waitid(P_PIDFD, static_cast<id_t>(child.pidfd), &info, WEXITED | WNOHANG) != 0) {
      if (errno != ECHILD) return false;
      ::close(child.pidfd);
      return true;  // someone else reaped it: nothing to remember
    }
    if (info.si_pid == 0) return false;  // still running
    // Rebuilds a status in waitpid's layout so the W macros can decode it: the exit code goes in
    // bits 8 to 15 and the signal number in the low seven bits. Exit 3 gives 0x300; a SIGKILL
    // gives 9.
    const int status = info.si_code == CLD_EXITED ? (info.si_status & 0xFF) << 8 : (info.si_status & 0x7F);
    Remember(m_statuses, child.key, static_cast<DWORD>(status));
    ::close(child.pidfd);
    return true;
  }

  // Each round rebuilds the poll list under the lock, then blocks without it until the eventfd or
  // a child's pidfd is readable. The eventfd is nonblocking, so the drain loop stops once it is
  // empty; then every listed child is tried. A poll failure other than EINTR ends the thread.
  void Reap() {
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(m_mutex);
        fds.assign(1, pollfd{m_wake, POLLIN, 0});
        for (const auto& child : m_children) fds.push_back({child.pidfd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      std::uint64_t drained;
      while (::read(m_wake, &drained, sizeof(drained)) > 0) {
      }
      std::lock_guard lock(m_mutex);
      m_children.erase(std::remove_if(m_children.begin(), m_children.end(),
                                      [this](Child& child) { return ReapLocked(child); }),
                       m_children.end());
    }
  }

  std::mutex m_mutex;
  std::once_flag m_started;
  // Made by the first AddChild; -1 until then.
  int m_wake = -1;
  std::vector<Child> m_children;
  // Wait statuses of reaped children; m_terminated holds the codes given to TerminateProcess.
  std::deque<std::pair<ProcessKey, DWORD>> m_statuses;
  std::deque<std::pair<ProcessKey, DWORD>> m_terminated;
};

// The exit code Windows would report for a wait status.
DWORD ExitCodeFromStatus(int status) {
  // A normal exit passes its 8-bit status through, so exit(300) reads 44. A signal with no case
  // here, such as SIGKILL or SIGTERM, reads 1.
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  switch (WTERMSIG(status)) {
    case SIGSEGV:
    case SIGBUS: return 0xC0000005;  // access violation
    case SIGILL: return 0xC000001D;  // illegal instruction
    case SIGFPE: return 0xC0000094;  // integer division by zero
    case SIGABRT: return 3;          // abort()
    default: return 1;               // ended from outside
  }
}

// Waits until the descriptor is readable (a pidfd: until its process ends).
DWORD WaitReadable(int fd, DWORD milliseconds) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so restarts after EINTR or an early wakeup do not stretch the
  // total wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    int timeout = -1;
    if (milliseconds != INFINITE) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Negative time left becomes 0, and the cap of 2^30 ms keeps the value within an int.
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n == 1) return WAIT_OBJECT_0;
    if (n < 0 && errno != EINTR) {
      FailWithErrno(errno);
      return WAIT_FAILED;
    }
    // A zero return before the deadline just loops. With INFINITE, the loop ends only when the
    // descriptor is readable or poll fails.
    if (n == 0 && milliseconds != INFINITE && Clock::now() >= deadline) return WAIT_TIMEOUT;
  }
}

// The main thread of a started process: signalled when the process ends.
class ThreadObject : public HandleObject {
 public:
  using HandleObject::HandleObject;
  // The thread handle holds its own duplicate of the process's pidfd, so it is signalled exactly
  // when the process ends.
  DWORD Wait(DWORD milliseconds) override { return WaitReadable(Fd(), milliseconds); }
};

}  // namespace

ProcessObject::ProcessObject(int pidfd, DWORD pid, DWORD access) : HandleObject(pidfd), m_pid(pid), m_access(access) {
  // An id of 0 or a bad descriptor leaves the start time, path and owner at their empty values.
  if (pid == 0 || pidfd < 0) return;
  m_startTime = ProcessStartTime(pid);
  m_imagePath = ReadImagePath(static_cast<pid_t>(pid));
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0) m_uid = st.st_uid;
  // Read before this check, the values belong to this process: it was not yet reaped.
  if (PidfdSignal(pidfd, 0) != 0 && errno == ESRCH) {
    // A zero start time and an empty path mean unknown; QueryFullProcessImageNameW then refuses
    // with ERROR_ACCESS_DENIED.
    m_startTime = 0;
    m_imagePath.clear();
  }
}

bool ProcessObject::HasExited() const {
  // A zero timeout makes this a check that never blocks.
  pollfd p{PidFd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

DWORD ProcessObject::Wait(DWORD milliseconds) { return WaitReadable(PidFd(), milliseconds); }

std::shared_ptr<ProcessObject> LookupProcess(HANDLE process) {
  if (process == GetCurrentProcess()) {
    // The current-process pseudo handle gets a fresh pidfd on each call rather than a registered
    // handle.
    const int fd = PidfdOpen(::getpid());
    if (fd < 0) {
      FailWithErrno(errno);
      return nullptr;
    }
    return std::make_shared<ProcessObject>(fd, GetCurrentProcessId(), PROCESS_ALL_ACCESS);
  }
  return LookupHandleAs<ProcessObject>(process);
}

bool GetProcessCommandLine(HANDLE process, std::wstring& commandLine) {
  auto object = LookupProcess(process);
  if (!object) return false;
  if (!object->HasAccess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ)) return Fail(ERROR_ACCESS_DENIED);
  const auto pid = static_cast<pid_t>(object->Pid());
  // A process that has just been started may not have its arguments in place yet:
  // exec closes our start pipe before the new image's arguments are set up.
  std::string raw = ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  // Retries up to 100 times, 1 ms apart, so about 100 ms at most, and stops early once the process
  // has ended.
  for (int attempt = 0; raw.empty() && attempt < 100 && !object->HasExited(); ++attempt) {
    ::usleep(1000);
    raw = ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  }
  // An ended process has no memory left to read, and the id may name another by now.
  if (raw.empty() || object->HasExited() || ProcessStartTime(object->Pid()) != object->StartTime())
    return Fail(ERROR_PARTIAL_COPY);
  std::vector<std::wstring> args;
  // The arguments are NUL-separated: "a\0b c\0" gives "a" and "b c". The final NUL leaves at equal
  // to the size, which ends the loop without adding an empty argument; without a final NUL, the
  // rest becomes the last argument.
  for (size_t at = 0; at < raw.size();) {
    const size_t end = raw.find('\0', at);
    args.push_back(FromUtf8(std::string_view(raw).substr(at, end == std::string::npos ? end : end - at)));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  commandLine.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) commandLine += L' ';
    // Each argument is quoted and joined to the others by single spaces; only the first is passed
    // with the second parameter true.
    commandLine += QuoteCommandLineArgument(args[i], i == 0);
  }
  return true;
}

}  // namespace Platform

using namespace Platform;

HANDLE OpenProcess(DWORD desiredAccess, BOOL /*inheritHandle*/, DWORD processId) {
  // No program we start inherits handles, so the inherit flag changes nothing.
  const auto pid = static_cast<pid_t>(processId);
  // An id above INT_MAX turns negative as a pid_t (0x80000000, for instance) and is rejected like
  // id 0.
  if (processId == 0 || pid < 0) {
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int fd = PidfdOpen(pid);
  if (fd < 0) {
    // ESRCH and EINVAL both read as a bad id.
    Fail(errno == ESRCH || errno == EINVAL ? ERROR_INVALID_PARAMETER : Win32ErrorFromErrno(errno));
    return nullptr;
  }
  // Only rights beyond query and synchronize need MayControl. A request for SYNCHRONIZE alone
  // succeeds on any user's process, while PROCESS_TERMINATE on another user's process fails for a
  // caller other than root.
  if ((desiredAccess & ~kUnprivilegedRights) != 0 && !MayControl(pid)) {
    ::close(fd);
    Fail(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // The handle keeps exactly the rights asked for, and HasAccess later tests against them.
  return RegisterHandle(std::make_shared<ProcessObject>(fd, processId, desiredAccess));
}

DWORD GetProcessId(HANDLE process) {
  auto object = LookupProcess(process);
  // Gives 0 when the handle is not a process.
  return object ? object->Pid() : 0;
}

namespace Platform {
namespace {

// The account a child started for another user runs as.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// Looks up the account's primary group and its supplementary groups. getgrouplist is first given
// room for 64; when it returns -1 it has set count to the number needed, so the vector grows and
// the call repeats. An unknown uid, or an empty list, leaves one group: the primary.
Account AccountOf(std::uint32_t uid) {
  Account account;
  account.uid = uid;
  account.gid = uid;  // an account the host does not know gets a group of its own number
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    account.gid = found->pw_gid;
    int count = 64;
    account.groups.resize(count);
    if (::getgrouplist(found->pw_name, found->pw_gid, account.groups.data(), &count) < 0) {
      account.groups.resize(count);
      ::getgrouplist(found->pw_name, found->pw_gid, account.groups.data(), &count);
    }
    account.groups.resize(std::max(count, 0));
  }
  if (account.groups.empty()) account.groups.push_back(account.gid);
  return account;
}

// fork and exec under another account; posix_spawn cannot change the user.
// Between fork and exec the child only makes async-signal-safe calls.
int SpawnAs(const Account& account, pid_t& pid, const char* program, char* const argv[], const char* folder,
            bool newGroup) {
  int report[2];
  // The report pipe is close-on-exec. A successful execve closes the child's write end, so the
  // parent reads end of file; a failure writes errno first.
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return error;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    // Handlers and the signal mask are inherited from this process; the new program starts with
    // default handlers and nothing blocked.
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &byDefault, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = 0;
    // Groups and the group id change before the user id, because after setuid the child no longer
    // has the privilege to change them.
    if (::setgroups(account.groups.size(), account.groups.data()) != 0 || ::setgid(account.gid) != 0 ||
        ::setuid(account.uid) != 0 || (folder && ::chdir(folder) != 0) || (newGroup && ::setpgid(0, 0) != 0))
      error = errno;
    if (!error) {
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // only the standard streams pass on
      ::execve(program, argv, environ);
      error = errno;
    }
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t got;
  // The parent closed its write end first; otherwise this read would never see end of file.
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // A full errno means the child failed before or at execve and exited with 127. It is reaped here
  // so no zombie stays, and an errno of 0 becomes EIO so a failure never reports 0. A short read
  // counts as success.
  if (got == sizeof error) {
    ::waitpid(pid, nullptr, 0);
    return error ? error : EIO;
  }
  return 0;
}

// CreateProcessW, and CreateProcessAsUserW with the account to run as.
BOOL StartProcess(const Account* account, LPCWSTR applicationName, LPWSTR commandLine, DWORD creationFlags,
                  LPVOID environment, LPCWSTR currentDirectory, LPPROCESS_INFORMATION processInformation) {
  // An environment block, CREATE_SUSPENDED and DEBUG_PROCESS are refused before anything runs.
  if (!processInformation || environment || (creationFlags & (CREATE_SUSPENDED | DEBUG_PROCESS)))
    return Fail(ERROR_INVALID_PARAMETER);
  std::vector<std::wstring> args = SplitCommandLine(commandLine ? commandLine : L"");
  if (!applicationName && args.empty()) return Fail(ERROR_INVALID_PARAMETER);
  // The application name takes precedence over the first argument; when only the name is given, it
  // also becomes argv[0].
  const std::wstring program = applicationName ? applicationName : args.front();
  if (args.empty()) args.push_back(program);

  std::filesystem::path hostProgram;
  if (!ToHostPath(program, hostProgram)) return FALSE;
  struct stat st {};
  if (::stat(hostProgram.c_str(), &st) != 0) {
    const int error = errno;
    std::error_code ec;
    // The second argument is true when the folder itself is at fault: a path part is not a
    // directory, or the parent is not an existing directory.
    return FailWithErrno(error, error == ENOTDIR || !std::filesystem::is_directory(hostProgram.parent_path(), ec));
  }
  // An existing directory or device is refused with ERROR_ACCESS_DENIED.
  if (!S_ISREG(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  std::filesystem::path hostFolder;
  if (currentDirectory) {
    if (!ToHostPath(currentDirectory, hostFolder)) return FALSE;
    if (::stat(hostFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  }

  // The UTF-8 strings must outlive argv, which points into them and ends with a null pointer.
  std::vector<std::string> narrow;
  for (const auto& arg : args) narrow.push_back(ToUtf8(arg));
  std::vector<char*> argv;
  for (auto& arg : narrow) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int error = 0;
  if (account) {
    // The child records its full exit code where this process can read it.
    ShareExitCodeRecords();
    error = SpawnAs(*account, pid, hostProgram.c_str(), argv.data(), currentDirectory ? hostFolder.c_str() : nullptr,
                    (creationFlags & CREATE_NEW_PROCESS_GROUP) != 0);
  } else {
    // Only the standard streams pass to the child; signals start out as a new program expects.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (currentDirectory) posix_spawn_file_actions_addchdir_np(&actions, hostFolder.c_str());
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Setting default handling for the full set resets, in the child, every signal this process
    // handles.
    posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (creationFlags & CREATE_NEW_PROCESS_GROUP) {
      posix_spawnattr_setpgroup(&attributes, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);
    // posix_spawn returns its error rather than setting errno; ENOEXEC, a file the kernel cannot
    // run, maps to ERROR_BAD_EXE_FORMAT below.
    error = ::posix_spawn(&pid, hostProgram.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  if (error != 0) return error == ENOEXEC ? Fail(ERROR_BAD_EXE_FORMAT) : FailWithErrno(error);

  // Nothing here waits for the child, so its id cannot be reused before pidfd_open. The duplicate
  // becomes the thread handle; if either call fails, the child is killed and reaped so none runs
  // without a handle.
  const int pidfd = PidfdOpen(pid);
  const int threadFd = pidfd < 0 ? -1 : ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  if (threadFd < 0) {
    const int saved = errno;
    if (pidfd >= 0) ::close(pidfd);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return FailWithErrno(saved);
  }
  // The ProcessObject reads the start time first, so the key given to AddChild matches the one
  // GetExitCodeProcess builds from the handle.
  auto process = std::make_shared<ProcessObject>(pidfd, static_cast<DWORD>(pid), PROCESS_ALL_ACCESS);
  Outcomes::Instance().AddChild(process->Pid(), process->StartTime(), pidfd);
  processInformation->hProcess = RegisterHandle(process);
  processInformation->hThread = RegisterHandle(std::make_shared<ThreadObject>(threadFd));
  processInformation->dwProcessId = static_cast<DWORD>(pid);
  // On Linux the main thread's id is the process id.
  processInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

}  // namespace
}  // namespace Platform

// Security attributes, inheritance and startup information are ignored.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES /*processAttributes*/,
                    LPSECURITY_ATTRIBUTES /*threadAttributes*/, BOOL /*inheritHandles*/, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW /*startupInfo*/,
                    LPPROCESS_INFORMATION processInformation) {
  return StartProcess(nullptr, applicationName, commandLine, creationFlags, environment, currentDirectory,
                      processInformation);
}

BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                          LPSECURITY_ATTRIBUTES /*processAttributes*/, LPSECURITY_ATTRIBUTES /*threadAttributes*/,
                          BOOL /*inheritHandles*/, DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                          LPSTARTUPINFOW /*startupInfo*/, LPPROCESS_INFORMATION processInformation) {
  auto user = TokenFromHandle(token, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY);
  if (!user) return FALSE;
  if (user->type != TokenPrimary) return Fail(ERROR_BAD_TOKEN_TYPE);
  // Our own account needs no switch.
  if (user->uid == ::geteuid())
    return StartProcess(nullptr, applicationName, commandLine, creationFlags, environment, currentDirectory,
                        processInformation);
  // Switching to another account takes root.
  if (::geteuid() != 0) return Fail(ERROR_PRIVILEGE_NOT_HELD);
  const Account account = AccountOf(user->uid);
  return StartProcess(&account, applicationName, commandLine, creationFlags, environment, currentDirectory,
                      processInformation);
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  if (!exitCode) return Fail(ERROR_INVALID_PARAMETER);
  auto object = LookupProcess(process);
  if (!object) return FALSE;
  if (!object->HasAccess(PROCESS_QUERY_LIMITED_INFORMATION) && !object->HasAccess(PROCESS_QUERY_INFORMATION))
    return Fail(ERROR_ACCESS_DENIED);
  // A running process answers STILL_ACTIVE without consulting Outcomes.
  if (!object->HasExited()) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  const ProcessKey key{object->Pid(), object->StartTime()};
  auto& outcomes = Outcomes::Instance();
  // The sources are tried in order. A terminate code comes first, because the SIGKILL status would
  // read 1: TerminateProcess(h, 42) gives 42. Next comes the full code that a program of ours
  // recorded, looked up by id, start time and owner; the child's wait status comes last.
  if (auto code = outcomes.TerminatedWith(key)) {
    *exitCode = *code;
    return TRUE;
  }
  DWORD recorded = 0;
  if (ReadRecordedExitCode(key.first, key.second, recorded, object->Uid())) {
    outcomes.StatusOf(key);  // reaps a child of ours all the same
    *exitCode = recorded;
    return TRUE;
  }
  if (auto status = outcomes.StatusOf(key)) {
    *exitCode = ExitCodeFromStatus(*status);
    return TRUE;
  }
  // Reached for a process that is neither our child nor a program of ours, for which nothing holds
  // the code.
  return Fail(ERROR_ACCESS_DENIED);
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  auto object = LookupProcess(process);
  if (!object) return FALSE;
  if (!object->HasAccess(PROCESS_TERMINATE)) return Fail(ERROR_ACCESS_DENIED);
  // Terminating this process records the code and exits at once through _exit, which skips atexit
  // handlers and static destructors.
  if (object->Pid() == GetCurrentProcessId()) {
    RecordExitCode(exitCode);
    ::_exit(static_cast<int>(exitCode));
  }
  // An ended process is refused, so no terminate code is stored over the code it exited with.
  if (object->HasExited()) return Fail(ERROR_ACCESS_DENIED);
  const ProcessKey key{object->Pid(), object->StartTime()};
  // Recorded before the signal, so the code is already stored by the time the pidfd turns
  // readable.
  Outcomes::Instance().Terminated(key, exitCode);
  if (PidfdSignal(object->PidFd(), SIGKILL) != 0)
    return errno == ESRCH ? Fail(ERROR_ACCESS_DENIED) : FailWithErrno(errno);
  return TRUE;
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR exeName, PDWORD size) {
  if (!size || !exeName || flags != 0) return Fail(ERROR_INVALID_PARAMETER);
  auto object = LookupProcess(process);
  if (!object) return FALSE;
  if (!object->HasAccess(PROCESS_QUERY_LIMITED_INFORMATION) && !object->HasAccess(PROCESS_QUERY_INFORMATION))
    return Fail(ERROR_ACCESS_DENIED);
  if (object->ImagePath().empty()) return Fail(ERROR_ACCESS_DENIED);
  const std::wstring path = ToWindowsPath(object->ImagePath());
  size_t units = 0;
  // Here wchar_t holds whole code points, and one above 0xFFFF takes two UTF-16 units, so units
  // counts what Windows would. A 4-character path with none above 0xFFFF needs a size of at least
  // 5 and returns 4.
  for (wchar_t c : path) units += static_cast<DWORD>(c) > 0xFFFF ? 2 : 1;
  if (units + 1 > *size) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::copy(path.begin(), path.end(), exeName);
  exeName[path.size()] = L'\0';
  *size = static_cast<DWORD>(units);
  return TRUE;
}

BOOL SetProcessWorkingSetSize(HANDLE process, SIZE_T minimumSize, SIZE_T maximumSize) {
  auto object = LookupProcess(process);
  if (!object) return FALSE;
  if (!object->HasAccess(PROCESS_SET_QUOTA)) return Fail(ERROR_ACCESS_DENIED);
  const auto trim = static_cast<SIZE_T>(-1);
  // Only both sizes at (SIZE_T)-1 on this process do anything: malloc_trim(0) returns free heap
  // memory to the system. Any other call only checks PROCESS_SET_QUOTA.
  if (minimumSize == trim && maximumSize == trim && object->Pid() == GetCurrentProcessId()) ::malloc_trim(0);
  return TRUE;
}
