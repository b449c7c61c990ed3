#pragma once
// The pipe service "amsiconfigurator": the AMSI plug-in's settings in
// "AppSettings.json", the excluded buffers, the push of both into the running
// plug-in, and the older enable switch forwarded to the "amsi" service.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "amsi/amsi_alert.h"
#include "messaging/service.h"
#include "service/host_services.h"

namespace Velqa::Tarvex {

// The data directory's "common" folder joined with "amsi".
std::wstring GetAmsiDataDirectory();
// Windows rules: a drive letter with a separator, a share or a device prefix.
bool IsAbsoluteWindowsPath(const std::wstring& path);
// `path` taken relative to `base` as a Windows path join does.
std::wstring JoinWindowsPath(const std::wstring& base, const std::wstring& path);

struct AmsiCacheOptions {
  std::uint64_t cacheMaxSize = 10000;
  std::uint64_t cacheTtl = 21600000;
  bool cacheInfected = true;
  bool cacheAdminBlocked = true;
  bool filtersEnabled = true;
};

struct AmsiScannerOptions {
  std::uint64_t threadsMinCount = 1;
  std::uint64_t threadsMaxCount = 0;
  std::uint64_t threadsIdleTtl = 10000;
  std::uint64_t queueMaxSize = 10000;
};

struct AmsiRemediationOptions {
  bool enabled = true;
  bool extensive = true;
};

struct AmsiTelemetryOptions {
  bool reportStatistics = true;
  bool reportSamples = true;
};

struct AmsiDumpOptions {
  bool enabled = false;
  std::string directory;
};

// A missing key gives false or an empty string.
AmsiDumpOptions AmsiDumpOptionsFromJson(const Json::Value& json);

class AmsiConfiguratorService final : public IAmsiConfiguratorService {
 public:
  // Runs the one-time reset of "Amsi.ResetSettings1".
  AmsiConfiguratorService();

  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override;
  void SetEventCallback(Messaging::EventSink sink) override;

  // Typed getters, also read by the updater's configuration report.
  AmsiCacheOptions GetCacheOptions();
  AmsiScannerOptions GetScannerOptions();
  AmsiRemediationOptions GetRemediationOptions();
  AmsiTelemetryOptions GetTelemetryOptions();
  // The directory resolved against the AMSI data folder.
  AmsiDumpOptions GetDumpOptions();
  void SetCacheOptions(const AmsiCacheOptions& options);
  void SetScannerOptions(const AmsiScannerOptions& options);
  void SetRemediationOptions(const AmsiRemediationOptions& options);
  void SetTelemetryOptions(const AmsiTelemetryOptions& options);
  void SetDumpOptions(const AmsiDumpOptions& options);

  void ClearStatistics();
  void EnableDiagnosisInterface(bool enable);
  std::vector<AmsiBufferExclusion> GetExcludedBuffers();
  void AddExcludedBuffer(AmsiAlert alert);
  void AddExcludedBuffer(const AmsiBufferExclusion& exclusion);
  void RemoveExcludedBuffer(const std::string& triggerInfo);
  bool GetEnabled();
  void SetEnabled(bool enable);

  // Pushes every stored setting and the exclusion list into the running
  // plug-in; never throws.
  void ApplyAmsiSettings() noexcept;
  void PublishConfigurationChanged();

 private:
  void Publish(const char* event);
  void AfterSet();

  std::mutex m_sinkLock;
  Messaging::EventSink m_sink;
  // The read-modify-write of "Amsi.BufferExclusions".
  std::mutex m_exclusionsLock;
};

}  // namespace Velqa::Tarvex
