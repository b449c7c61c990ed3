#include "platform/processes/unhandled_exception.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <string>

#include "platform/core/clock.h"
#include "platform/core/system_root.h"

extern char** environ;

namespace Platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr DWORD kFilterBoundMs = 120000;

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
std::atomic<unsigned> g_boundSeconds{kFilterBoundMs / 1000};
// The system's error reporting for a fault the filter let go on: the machine's
// dump writer, run as "--wer PID CODE ADDRESS", writes the LocalDumps dump and
// the "Application Error" record from outside. Made at install, since the
// handler may neither allocate nor lock; the handler fills in the two numbers.
struct SystemReport {
  std::string program;
  char pid[16] = {};
  char code[20] = {};
  char address[20] = {};
  char* argv[6] = {};
};
std::atomic<SystemReport*> g_systemReport{nullptr};

// The thread running the filter, 0 when none.
std::atomic<pid_t> g_handlingThread{0};

std::mutex g_installMutex;
bool g_installed = false;
struct sigaction g_previous[std::size(kSignals)];

DWORD ExceptionCode(int signal, int code) {
  switch (signal) {
    case SIGSEGV: return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS: return code == BUS_ADRALN ? EXCEPTION_DATATYPE_MISALIGNMENT : EXCEPTION_IN_PAGE_ERROR;
    case SIGILL: return code == ILL_PRVOPC ? EXCEPTION_PRIV_INSTRUCTION : EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF: return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV: return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF: return EXCEPTION_FLT_OVERFLOW;
        case FPE_FLTUND: return EXCEPTION_FLT_UNDERFLOW;
        case FPE_FLTRES: return EXCEPTION_FLT_INEXACT_RESULT;
        default: return EXCEPTION_FLT_INVALID_OPERATION;
      }
    default: return STATUS_STACK_BUFFER_OVERRUN;
  }
}

PVOID InstructionAddress(const ucontext_t* context) {
#if defined(__x86_64__)
  return reinterpret_cast<PVOID>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<PVOID>(context->uc_mcontext.pc);
#else
  (void)context;
  return nullptr;
#endif
}

void FillRecord(EXCEPTION_RECORD& record, int signal, const siginfo_t* info, const ucontext_t* context) {
  record.ExceptionCode = ExceptionCode(signal, info->si_code);
  record.ExceptionAddress = InstructionAddress(context);
  if (signal == SIGSEGV || signal == SIGBUS) {
    record.NumberParameters = 2;
#if defined(__x86_64__)
    record.ExceptionInformation[0] = (context->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
#endif
    record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info->si_addr);
  } else if (signal == SIGABRT) {
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record.NumberParameters = 1;
    record.ExceptionInformation[0] = FAST_FAIL_FATAL_APP_EXIT;
  }
}

void FormatHex(char* out, std::uint64_t value) {
  char digits[17];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[value % 16];
    value /= 16;
  } while (value);
  while (count) *out++ = digits[--count];
  *out = '\0';
}

void PrepareSystemReport() {
  if (g_systemReport.load()) return;
  const std::filesystem::path program = MachineProgram("dump_writer.exe");
  if (program.empty()) return;
  auto* report = new SystemReport;  // kept for the handler, never freed
  report->program = program.string();
  static char wer[] = "--wer";
  report->argv[0] = report->program.data();
  report->argv[1] = wer;
  report->argv[2] = report->pid;
  report->argv[3] = report->code;
  report->argv[4] = report->address;
  g_systemReport.store(report);
}

// Runs in the handler: only the prepared command, a spawn and a wait.
void ReportToSystem(const EXCEPTION_RECORD& record) {
  SystemReport* report = g_systemReport.load();
  if (!report) return;
  // Decimal, and taken now: a forked child reports itself.
  char digits[16];
  int count = 0;
  for (auto pid = static_cast<unsigned>(::getpid()); count == 0 || pid; pid /= 10) digits[count++] = '0' + pid % 10;
  for (int i = 0; i < count; ++i) report->pid[i] = digits[count - 1 - i];
  report->pid[count] = '\0';
  FormatHex(report->code, record.ExceptionCode);
  FormatHex(report->address, reinterpret_cast<std::uintptr_t>(record.ExceptionAddress));
  // The writer reads this process: say it may.
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  pid_t child = 0;
  if (::posix_spawn(&child, report->argv[0], nullptr, nullptr, report->argv, environ) != 0) return;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// The signal goes again as soon as the handler returns, now with its default action.
void EndWithDefaultAction(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(signal, &action, nullptr);
  ::raise(signal);
}

void OnSignal(int signal, siginfo_t* info, void* rawContext) {
  const int savedErrno = errno;
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  for (pid_t expected = 0; !g_handlingThread.compare_exchange_strong(expected, self); expected = 0) {
    if (expected == self) return EndWithDefaultAction(signal);  // the filter itself crashed
    const timespec pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);  // another thread's filter ends the process or lets it go on
  }
  LONG verdict = EXCEPTION_CONTINUE_SEARCH;
  if (const LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load()) {
    const auto* context = static_cast<const ucontext_t*>(rawContext);
    EXCEPTION_RECORD record{};
    FillRecord(record, signal, info, context);
    EXCEPTION_POINTERS pointers{&record, reinterpret_cast<PCONTEXT>(rawContext)};
    struct sigaction alarmAction {};
    alarmAction.sa_handler = SIG_DFL;
    ::sigaction(SIGALRM, &alarmAction, nullptr);
    sigset_t alarmOnly;
    ::sigemptyset(&alarmOnly);
    ::sigaddset(&alarmOnly, SIGALRM);
    ::pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    ::alarm(g_boundSeconds.load());
    verdict = filter(&pointers);
    // The product's own filters answer "execute handler": their crashes skip this, as on Windows.
    if (verdict == EXCEPTION_CONTINUE_SEARCH) ReportToSystem(record);
    ::alarm(0);
  }
  if (verdict == EXCEPTION_CONTINUE_EXECUTION) {
    g_handlingThread.store(0);
    errno = savedErrno;
    return;
  }
  EndWithDefaultAction(signal);
}

// The handler needs a stack of its own when the fault is a stack overflow.
void EnsureAlternateStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
  const size_t size = std::max<size_t>(SIGSTKSZ, 64 * 1024);
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  if (::sigaltstack(&stack, nullptr) != 0) ::munmap(memory, size);
}

}  // namespace
}  // namespace Platform

using namespace Platform;

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  std::lock_guard lock(g_installMutex);
  const LPTOP_LEVEL_EXCEPTION_FILTER previous = g_filter.exchange(filter);
  if (filter && !g_installed) {
    g_boundSeconds = (ScaledMilliseconds(kFilterBoundMs) + 999) / 1000;
    EnsureAlternateStack();
    PrepareSystemReport();
    struct sigaction action {};
    action.sa_sigaction = &OnSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
    g_installed = true;
  } else if (!filter && g_installed) {
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed = false;
  }
  return previous;
}
