// ".etl" files of the machine's trace sessions, which any process may have
// damaged: the reader delivers only records that lie inside the file and never
// more events than the file can hold.

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_target.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"
#include "platform/tracing/event_trace.h"

namespace {

struct EtlFuzzCount {
  size_t events = 0;
  size_t bytes = 0;
};

void WINAPI CountEtlRecord(PEVENT_RECORD record) {
  auto* count = static_cast<EtlFuzzCount*>(record->UserContext);
  ++count->events;
  count->bytes += record->UserDataLength;
  // Touch every byte, so a record pointing outside the file shows.
  volatile unsigned char sum = 0;
  for (USHORT i = 0; i < record->UserDataLength; ++i) sum += static_cast<const unsigned char*>(record->UserData)[i];
}

}  // namespace

TARVEX_FUZZ_TARGET(etl_files) {
  static Platform::Testing::TempSystemRoot root;
  std::wstring name = L"C:\\Temp\\fuzz.etl";
  std::filesystem::path host;
  FUZZ_CHECK(Platform::ToHostPath(name, host), "no place for the file");
  std::filesystem::create_directories(host.parent_path());
  std::ofstream(host, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  EtlFuzzCount count;
  EVENT_TRACE_LOGFILEW logfile{};
  logfile.LogFileName = name.data();
  logfile.ProcessTraceMode = PROCESS_TRACE_MODE_EVENT_RECORD;
  logfile.EventRecordCallback = CountEtlRecord;
  logfile.Context = &count;
  TRACEHANDLE handle = OpenTraceW(&logfile);
  if (handle == INVALID_PROCESSTRACE_HANDLE) return 0;
  FUZZ_CHECK(ProcessTrace(&handle, 1, nullptr, nullptr) == ERROR_SUCCESS, "an opened file is not read");
  FUZZ_CHECK(CloseTrace(handle) == ERROR_SUCCESS, "the handle does not close");
  FUZZ_CHECK(count.events <= size / 72, "more events than the file holds");
  FUZZ_CHECK(count.bytes <= size, "more event data than the file holds");
  return 0;
}
