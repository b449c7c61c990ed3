// Crashes in a chosen way under an unhandled-exception filter that reports the
// record it gets on standard output. Command line: crash_with HOW VERDICT [DUMP-PATH]
//   HOW: segv, bus, ill, fpe, abrt, overflow (stack), sentfpe (kill(SIGFPE)),
//        hang (the filter waits for a lock the crashed thread holds),
//        uninstalled (the filter is taken away again before the crash);
//   VERDICT: execute, search or continue (what the filter answers);
//   DUMP-PATH: the filter writes a dump of the process there first.
// The filter's output is made without allocating, as a real filter's must be.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "platform/core/text.h"
#include "platform/processes/minidump.h"
#include "platform/processes/unhandled_exception.h"

namespace {

LONG g_verdict = EXCEPTION_EXECUTE_HANDLER;
bool g_dump = false;
bool g_hang = false;
std::mutex g_lock;

void Say(const char* text) {
  if (::write(STDOUT_FILENO, text, std::strlen(text)) < 0) {
  }
}

void SayHex(const char* label, unsigned long long value) {
  char buffer[32];
  int at = sizeof(buffer);
  buffer[--at] = '\0';
  do {
    buffer[--at] = "0123456789ABCDEF"[value % 16];
    value /= 16;
  } while (value);
  Say(label);
  Say(buffer + at);
}

LONG Filter(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  SayHex("filter ", record.ExceptionCode);
  SayHex(" flags ", record.ExceptionFlags);
  SayHex(" params ", record.NumberParameters);
  if (record.NumberParameters > 1) SayHex(" address ", record.ExceptionInformation[1]);
  Say(pointers->ContextRecord ? " context\n" : " no context\n");
  if (g_dump) Say(Platform::WritePreparedSelfDump() ? "dump ok\n" : "dump failed\n");
  if (g_hang) g_lock.lock();
  return g_verdict;
}

LONG Earlier(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }

// Deep enough to run off the stack; `depth` stops the compiler seeing it as endless.
int Recurse(long depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return depth == 0 ? 0 : Recurse(depth + 1) + frame[0];
}

__attribute__((no_sanitize("integer-divide-by-zero"))) int Divide(int a, int b) { return a / b; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  const std::string how = argv[1], verdict = argv[2];
  g_verdict = verdict == "continue" ? EXCEPTION_CONTINUE_EXECUTION
              : verdict == "search" ? EXCEPTION_CONTINUE_SEARCH
                                    : EXCEPTION_EXECUTE_HANDLER;
  if (argc > 3) {
    g_dump = true;
    if (!Platform::PrepareSelfDump(Platform::FromUtf8(argv[3]))) Say("prepare failed\n");
  }
  SetUnhandledExceptionFilter(&Earlier);
  if (SetUnhandledExceptionFilter(&Filter) != &Earlier) Say("previous filter lost\n");
  if (how == "uninstalled" && SetUnhandledExceptionFilter(nullptr) != &Filter) Say("previous filter lost\n");
  Say("ready\n");

  if (how == "segv" || how == "uninstalled") {
    *reinterpret_cast<volatile int*>(16) = 1;
  } else if (how == "bus") {
    char name[] = "/tmp/crash_with-XXXXXX";
    const int fd = ::mkstemp(name);
    ::unlink(name);
    auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    return page[0];
  } else if (how == "ill") {
    __builtin_trap();
  } else if (how == "fpe") {
    volatile int zero = 0;
    return Divide(1, zero);
  } else if (how == "abrt") {
    ::abort();
  } else if (how == "overflow") {
    return Recurse(1);
  } else if (how == "sentfpe") {
    ::kill(::getpid(), SIGFPE);
  } else if (how == "hang") {
    g_hang = true;
    g_lock.lock();
    *reinterpret_cast<volatile int*>(16) = 1;
  }
  Say("continued\n");
  return 0;
}
