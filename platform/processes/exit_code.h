#pragma once
// Exit codes are 32-bit on Windows but 8-bit on Linux. A program of ours records
// its full code under the system root (run/exitcodes/<boot id>/<pid>-<start time>),
// where GetExitCodeProcess and the service manager find it; the shell sees the
// low 8 bits. The start time keeps a reused process id from reading another's code.

#include <cstdint>
#include <string>

#include "platform/core/win_types.h"

// Records the code, flushes standard output and standard error, and ends the
// process at once: no static destructors or atexit handlers run, so threads
// still running cannot meet destroyed objects.
[[noreturn]] void ExitProcess(UINT exitCode);

namespace Platform {

// The identity of the running boot of the machine; records of earlier boots
// would match reused process ids and start times.
std::string BootId();
// A process's start time as /proc gives it (clock ticks since boot), also for a
// process that ended but was not reaped yet; 0 when there is no such process.
std::uint64_t ProcessStartTime(DWORD pid);
// Records this process's exit code; false when it cannot be written.
bool RecordExitCode(DWORD exitCode);
// The code a program of ours recorded; false when that process left none. Only
// a record written by `owner`, the host user the process ran as, counts.
bool ReadRecordedExitCode(DWORD pid, std::uint64_t startTime, DWORD& exitCode, std::uint32_t owner);
// Lets programs started under other accounts record their codes: the folder of
// this boot's records becomes writable by all, each record kept by its writer.
void ShareExitCodeRecords();

}  // namespace Platform
