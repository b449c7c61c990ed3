#pragma once
// Process and system utilities: dumps of a process, the compatibility mode the
// executable runs under, memory trimming and figures, the process architecture,
// file hashes, the parent process and the system's up-time.

#include <cstdint>
#include <string>

#include "platform/processes/minidump.h"
#include "platform/registry/registry.h"

namespace Velqa {

// "<WER folder>\<own version>\tarvex.exe", where the service's dumps go.
std::wstring GetProcessDumpFolder();
// Writes the dump to "<WER folder>\<own version>\tarvex.exe\<fileName>"; the
// folders and the file are readable by their owner only. 0 or the error.
DWORD WriteProcessDump(const std::wstring& fileName, HANDLE process, DWORD processId, DWORD dumpType,
                       PMINIDUMP_EXCEPTION_INFORMATION exceptionInformation);
DWORD WriteCurrentProcessDump(const std::wstring& fileName, DWORD dumpType,
                              PMINIDUMP_EXCEPTION_INFORMATION exceptionInformation);

// The compatibility layers set for the executable (the current user's first); empty when none.
std::string GetCompatibilityMode();
std::string FindCompatibleRegistryValue(HKEY root, const std::wstring& subKey, const std::wstring& executable);

// Gives the process's memory back to the system; failures are ignored.
void TrimWorkingSet();
// "x64", "win32" or "arm64".
std::string GetProcessArchitectureName();
std::string GetFileSha256(const std::wstring& path);
// 0 when not found.
DWORD GetParentProcessId();
std::uint64_t GetSystemUpTime();
void LogSystemMemoryInfo();

}  // namespace Velqa
