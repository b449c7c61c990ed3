#pragma once
// One named event-trace session the service controls: started into an ".etl"
// file, its providers enabled and disabled, flushed and stopped. Whether it runs
// is asked of the system each time, so a session started by an earlier process
// is found again by name. No lock: the owner serialises the calls.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/tracing/event_trace.h"
#include "service/host_services.h"

namespace Velqa::Tarvex {

class EtlTrace : public IEtlTrace {
 public:
  // 8 MB, append mode, 4 KB buffers, 1 to 3 of them.
  EtlTrace(std::wstring sessionName, const GUID& sessionGuid, std::wstring logFilePath, std::uint32_t flushTimer);
  explicit EtlTrace(const EtlTraceConfig& config);

  // Starts the session, once more after rotating an append-mode file; see IsRunning.
  void Start() override;
  // Disables the providers this object enabled and stops the session.
  void Stop() override;
  // Enables them on the running session; the enabled list holds those that took.
  void EnableProviders(const std::vector<TraceProvider>& providers) override;

  // Win32 statuses, 0 on success.
  ULONG StartSession();
  ULONG StopSession();
  ULONG QuerySession(TRACEHANDLE& handle);
  bool IsRunning();
  void Flush();

  const std::wstring& LogFilePath() const { return m_config.logFile; }
  const std::vector<TraceProvider>& EnabledProviders() const { return m_enabled; }

 private:
  EtlTraceConfig m_config;
  std::vector<TraceProvider> m_enabled;
};

// 0 when stopped or when no such session runs.
ULONG StopTraceSession(const std::wstring& sessionName, const GUID& sessionGuid);
// Copy n lies beside the file: stem, n, extension ("TvxTrace2.etl").
std::wstring GetRollingFileName(const std::wstring& path, unsigned n);
// Copy `count` goes, each copy moves up by one and the file becomes copy 1.
// Throws std::filesystem::filesystem_error when a file cannot be probed or renamed.
void RotateRollingFiles(const std::wstring& path, unsigned count);
// Stops the product's update trace and deletes its file and copies 1 to 3.
void RemoveTraceSessionFiles(const std::wstring& path);

}  // namespace Velqa::Tarvex
