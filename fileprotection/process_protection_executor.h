#pragma once
// Access to the real-time module's two persistent process lists: the programs
// it protects and the programs it trusts. Statuses are the module's; 21 means
// that there is no real-time module.

#include <memory>
#include <string>
#include <vector>

#include "platform/core/win_types.h"

namespace Velqa::RealtimeProtection::CppLoader {
class RealtimeProtectionSDK;
}

namespace Velqa::Tarvex {

class IProcessProtectionExecutor {
 public:
  virtual ~IProcessProtectionExecutor() = default;
  virtual DWORD AddPersistentProtectedProcess(const std::string& path) = 0;
  virtual bool IsPersistentProtectedProcess(const std::string& path) = 0;
  virtual DWORD RemovePersistentProtectedProcess(const std::string& path) = 0;
  virtual std::vector<std::string> GetPersistentProtectedProcesses() = 0;
  virtual DWORD AddPersistentTrustedProcess(const std::wstring& path) = 0;
  virtual DWORD RemovePersistentTrustedProcess(const std::string& path) = 0;
  virtual std::vector<std::string> GetPersistentTrustedProcesses() = 0;
};

// Over the module binding registered in DiObjects when it is constructed.
class ProcessProtectionExecutorRtp : public IProcessProtectionExecutor {
 public:
  ProcessProtectionExecutorRtp();
  DWORD AddPersistentProtectedProcess(const std::string& path) override;
  bool IsPersistentProtectedProcess(const std::string& path) override;
  DWORD RemovePersistentProtectedProcess(const std::string& path) override;
  std::vector<std::string> GetPersistentProtectedProcesses() override;
  DWORD AddPersistentTrustedProcess(const std::wstring& path) override;
  DWORD RemovePersistentTrustedProcess(const std::string& path) override;
  std::vector<std::string> GetPersistentTrustedProcesses() override;

  static constexpr DWORD kNoModule = 21;

 private:
  std::shared_ptr<RealtimeProtection::CppLoader::RealtimeProtectionSDK> m_module;
};

// Duplicate checks and path resolution over an executor.
class ProcessProtectionList {
 public:
  explicit ProcessProtectionList(std::shared_ptr<IProcessProtectionExecutor> executor);
  DWORD AddPersistentProtectedProcess(const std::string& path);
  bool IsPersistentProtectedProcess(const std::string& path);
  DWORD AddPersistentTrustedProcess(const std::wstring& path);
  std::vector<std::string> GetPersistentProtectedProcesses();
  std::vector<std::string> GetPersistentTrustedProcesses();
  DWORD RemovePersistentProtectedProcess(const std::string& path);
  DWORD RemovePersistentTrustedProcess(const std::string& path);

 private:
  std::shared_ptr<IProcessProtectionExecutor> m_executor;
};

}  // namespace Velqa::Tarvex
