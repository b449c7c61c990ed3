#pragma once
// Crash reports of the product's programs: the dumps the system's error
// reporting left in the WER dump folder, completed from the "Application
// Error" records of the Application log.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "health/event_log_reader.h"

namespace Velqa {

// True when the Windows build number lies from 14393 to 18363 inclusive; the
// major and minor version are not looked at.
bool IsWindowsBuild14393To18363();

namespace Health::AppDumps {

struct Dump {
  std::wstring path;
  std::string fileName;        // the holding folder: the program's name
  std::string appVersion;      // from the event record, empty without one
  std::string moduleName;
  std::string moduleVersion;
  std::uint32_t exceptionCode = 0;
  std::uint64_t faultOffset = 0;
  std::uint64_t appUptime = 0;  // seconds
  std::string productVersion;  // the folder above; empty for "nodata"
};

struct ApplicationError {
  std::wstring appName;
  std::wstring appVersion;
  std::uint32_t appTimeStamp = 0;
  std::wstring moduleName;
  std::wstring moduleVersion;
  std::uint32_t moduleTimeStamp = 0;
  std::uint32_t exceptionCode = 0;
  std::uint64_t faultOffset = 0;
  std::uint32_t processId = 0;
  std::uint64_t appStartTime = 0;  // FILETIME ticks
  std::wstring appPath, modulePath, reportId, packageFullName, packageAppId;  // when present
};

// Every "*.dmp" below the folder (at most 1024, links not entered) that the
// filter passes, with the details of its event record when one matches.
std::vector<Dump> Gather(const std::wstring& folder, const std::function<bool(const std::wstring&)>& filter);
bool GatherDetailsFromEventLog(Dump& dump);
// The record spans record.Length bytes. Throws std::runtime_error "not an
// Application Error record" or "insufficient log record strings" (also for
// strings that do not lie within the record).
ApplicationError ParseApplicationError(const EventLog::Record& record);
// "tarvex.exe.1234.dmp" gives 1234; 0 when the name carries no process id.
std::uint32_t GetDumpProcessId(const std::wstring& path);
// Deletes the dump, then its folder and the two above it while they are empty.
// Only a regular file (not a link) that lies inside `werFolder` is touched;
// anything else throws std::system_error 87.
void RemoveDump(const std::wstring& path, const std::wstring& werFolder);

}  // namespace Health::AppDumps
}  // namespace Velqa
