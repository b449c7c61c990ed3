// tracelog.exe of the emulated machine: switches the trace session of a provider
// on and off, and lists the running named sessions. What the provider writes is
// in "etw/{GUID}.log" under the system root. The exit code is the Win32 error,
// 0 on success.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/core/text.h"
#include "platform/tracing/event_trace.h"

namespace {

// Prints the three command forms and returns ERROR_INVALID_PARAMETER as the exit code.
int Usage() {
  std::fprintf(stderr,
               "usage: tracelog.exe enable {CONTROL-GUID} LEVEL FLAGS\n"
               "       tracelog.exe disable {CONTROL-GUID}\n"
               "       tracelog.exe list\n"
               "LEVEL 1 critical .. 5 verbose; FLAGS as a number (0x... for hexadecimal)\n");
  return static_cast<int>(ERROR_INVALID_PARAMETER);
}

// Base 0 accepts decimal, 0x hex or octal with a leading 0. The text must be consumed to its end,
// contain at least one digit and be at most `max`: "0x10" gives 16, while "16k" and "" fail.
bool Number(const char* text, unsigned long max, unsigned long& value) {
  char* end = nullptr;
  value = std::strtoul(text, &end, 0);
  return end && *end == '\0' && end != text && value <= max;
}

// Prints each running session with its log file, mode and size limit, then each provider with its
// level and match-any keywords. Returns 0 even when no session is listed.
int List() {
  for (const auto& session : Platform::EventTrace::ListSessions()) {
    std::printf("Session %s %s\n", Platform::ToUtf8(session.name).c_str(), Platform::EventTrace::FormatGuid(session.guid).c_str());
    std::printf("  LogFile %s\n", Platform::ToUtf8(session.logFile).c_str());
    std::printf("  Mode 0x%X MaximumFileSize %u MB\n", session.logFileMode, session.maximumFileSize);
    for (const auto& provider : session.providers)
      std::printf("  Provider %s Level %u MatchAny 0x%llX\n", Platform::EventTrace::FormatGuid(provider.guid).c_str(), provider.level,
                  static_cast<unsigned long long>(provider.matchAny));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // list takes no other word. Every other command needs a valid GUID as its second word, and that
  // is checked before the command name.
  if (argc == 2 && std::string(argv[1]) == "list") return List();
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  GUID guid{};
  if (!Platform::EventTrace::ParseGuid(argv[2], guid)) return Usage();
  bool ok = false;
  if (command == "enable" && argc == 5) {
    unsigned long level = 0, flags = 0;
    // Level must fit in a byte and flags in 32 bits. A bad number is a usage error, not a Win32
    // error.
    if (!Number(argv[3], 255, level) || !Number(argv[4], 0xFFFFFFFFul, flags)) return Usage();
    ok = Platform::EventTrace::EnableProvider(guid, static_cast<UCHAR>(level), static_cast<ULONG>(flags));
  } else if (command == "disable" && argc == 3) {
    ok = Platform::EventTrace::DisableProvider(guid);
  } else {
    return Usage();
  }
  // On failure the last error left by the EventTrace call is printed and also returned as the exit
  // code.
  if (ok) return 0;
  const DWORD error = GetLastError();
  std::fprintf(stderr, "tracelog: %s\n", Platform::Win32ErrorText(error).c_str());
  return static_cast<int>(error);
}
