#pragma once
// The "scannerconfigurator" service: the scanner's configuration face. It offers
// the path and process exclusion methods of the fileexclusion service under its
// own name and announces every path or process change, whoever made it.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "caching/file_exclusion_service.h"
#include "service/host_services.h"

namespace Velqa::Tarvex {

class ScannerConfiguratorService final : public IScannerConfiguratorService {
 public:
  // The fileexclusion service may be empty: then every method fails with 50.
  explicit ScannerConfiguratorService(std::shared_ptr<FileExclusionService> fileExclusion);
  ~ScannerConfiguratorService() override;

  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override;
  void SetEventCallback(Messaging::EventSink sink) override;
  // Emits "ConfigurationChanged" under this service's name.
  void OnConfigurationChanged() override;

  std::vector<std::string> GetExcludedPaths();
  void AddExcludedPath(const std::string& path);
  void RemoveExcludedPath(const std::string& path);
  std::vector<std::string> GetExcludedProcesses();
  void AddExcludedProcess(const std::string& process);
  void RemoveExcludedProcess(const std::string& process);

 private:
  FileExclusionService& RequireFileExclusion() const;

  const std::shared_ptr<FileExclusionService> m_fileExclusion;
  std::mutex m_sinkMutex;
  Messaging::EventSink m_eventSink;
};

}  // namespace Velqa::Tarvex
