// Event-trace files of the machine that any process may have changed: the
// session that enables a provider and the provider's message log. The input is
// both. A provider registers whatever the session holds, is enabled only by a
// session with a logger, and every message record is read without throwing.

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_target.h"
#include "platform/testing/temp_root.h"
#include "platform/tracing/event_trace.h"

namespace {

const GUID kControl{0x0f0f0f0f, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}};
constexpr char kControlText[] = "{0F0F0F0F-1111-2222-3333-444444444444}";

struct Seen {
  int enabled = 0;
  UCHAR level = 0;
};

ULONG WINAPI Control(WMIDPREQUESTCODE code, PVOID context, ULONG* size, PVOID buffer) {
  auto* seen = static_cast<Seen*>(context);
  *size = 0;
  if (code == WMI_ENABLE_EVENTS) {
    const TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
    FUZZ_CHECK(logger != 0, "enabled by a session without a logger");
    ++seen->enabled;
    seen->level = GetTraceEnableLevel(logger);
  }
  return ERROR_SUCCESS;
}

}  // namespace

TARVEX_FUZZ_TARGET(event_trace_sessions) {
  static Platform::Testing::TempSystemRoot root;
  const std::string content(Fuzz::Text(data, size));
  const auto sessions = root.Path() / "etw" / "sessions";
  std::filesystem::create_directories(sessions);
  std::ofstream(sessions / (std::string(kControlText) + ".json"), std::ios::binary | std::ios::trunc) << content;
  std::ofstream(root.Path() / "etw" / (std::string(kControlText) + ".log"), std::ios::binary | std::ios::trunc)
      << content;

  Seen seen;
  TRACE_GUID_REGISTRATION registration{&kControl, nullptr};
  TRACEHANDLE handle = 0;
  FUZZ_CHECK(RegisterTraceGuidsW(Control, &seen, &kControl, 1, &registration, nullptr, nullptr, &handle) ==
                 ERROR_SUCCESS,
             "a provider cannot register over the session file");
  FUZZ_CHECK(seen.enabled <= 1, "enabled more than once");
  FUZZ_CHECK(UnregisterTraceGuids(handle) == ERROR_SUCCESS, "the registration does not end");

  for (const auto& record : Platform::EventTrace::ReadTraceMessages(kControl))
    for (const auto& argument : record.arguments) FUZZ_CHECK(argument.size() <= size / 2, "an argument from nowhere");
  return 0;
}
