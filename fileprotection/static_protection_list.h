#pragma once
// Self-protection of the product's files, folders and registry keys through the
// real-time module's path protection: one executor per item, and the fixed list
// of items that is applied or removed at once.

#include <memory>
#include <string>
#include <vector>

#include "platform/core/win_types.h"

namespace Velqa::RealtimeProtection::CppLoader {
class RealtimeProtectionSDK;
}

namespace Velqa::Tarvex {

class IStaticAclExecutor {
 public:
  virtual ~IStaticAclExecutor() = default;
  virtual DWORD ProtectPath(const std::string& path) = 0;
  virtual DWORD UnprotectPath(const std::string& path) = 0;
  virtual DWORD ProtectRegistryKey(const std::string& key) = 0;
  virtual DWORD UnprotectRegistryKey(const std::string& key) = 0;
  // 0 with the flag set, or the failure status with the flag untouched.
  virtual DWORD IsPathProtected(const std::string& path, bool& isProtected) = 0;
  virtual DWORD IsRegistryKeyProtected(const std::string& key, bool& isProtected) = 0;
};

// Over the module binding registered in DiObjects when it is constructed.
class StaticAclExecutorRtp : public IStaticAclExecutor {
 public:
  StaticAclExecutorRtp();
  DWORD ProtectPath(const std::string& path) override;
  DWORD UnprotectPath(const std::string& path) override;
  DWORD ProtectRegistryKey(const std::string& key) override;
  DWORD UnprotectRegistryKey(const std::string& key) override;
  DWORD IsPathProtected(const std::string& path, bool& isProtected) override;
  DWORD IsRegistryKeyProtected(const std::string& key, bool& isProtected) override;

  static constexpr DWORD kNoModule = 21;
  static constexpr DWORD kNoModuleForQuery = 4312;

 private:
  DWORD Protect(std::int32_t kind, const std::string& item);
  DWORD Unprotect(std::int32_t kind, const std::string& item);
  DWORD IsProtected(std::int32_t kind, const std::string& item, bool& isProtected);

  std::shared_ptr<RealtimeProtection::CppLoader::RealtimeProtectionSDK> m_module;
};

class StaticProtectionList {
 public:
  explicit StaticProtectionList(std::shared_ptr<IStaticAclExecutor> executor);

  void AddDriver(const std::string& name);
  void AddDrivers(const std::vector<std::string>& names);
  void AddPath(const std::wstring& path);
  void AddImageFileExecutionOptionsKey(const std::string& name);
  void AddImageFileExecutionOptionsKeys(const std::vector<std::string>& names);
  void AddRegistryKey(const std::string& key);
  void AddServiceKey(const std::string& name);
  void ProtectAll();
  void UnProtectAll();
  DWORD IsPathProtected(const std::string& path, bool& isProtected);

  const std::string& DriversFolder() const { return m_driversFolder; }
  const std::vector<std::string>& RegistryKeys() const { return m_registryKeys; }
  const std::vector<std::string>& Paths() const { return m_paths; }

 private:
  std::string m_driversFolder;
  std::vector<std::string> m_registryKeys;
  std::vector<std::string> m_paths;
  std::shared_ptr<IStaticAclExecutor> m_executor;
};

}  // namespace Velqa::Tarvex
