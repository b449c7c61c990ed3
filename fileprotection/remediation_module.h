#pragma once
// The binding of the remediation module "remediation.dll": loads the library
// from the given folder, creates one module instance with the service's
// configuration and host callbacks, resolves the other exports on first use and
// frees everything when destroyed.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/proxy_settings.h"
#include "fileprotection/abi/remediation_abi.h"
#include "fileprotection/export_resolver.h"
#include "platform/core/win_types.h"

namespace Velqa::Remediation {

// The status's name, empty for a code without one.
std::string RemediationStatusName(std::uint64_t status);

// The configuration record and the texts it points to: the proxy from the
// given settings (a null server without one; the password only goes to the
// module) and the one module folder.
class RemediationConfigurationRecord {
 public:
  RemediationConfigurationRecord(const std::wstring& moduleFolder, const ProxySettings& proxy);
  RemediationConfigurationRecord(const RemediationConfigurationRecord&) = delete;
  RemediationConfigurationRecord& operator=(const RemediationConfigurationRecord&) = delete;

  const RemediationConfiguration& Get() const { return m_record; }

 private:
  std::string m_server, m_user, m_password, m_folder;
  const char* m_folders[1] = {};
  RemediationProxy m_proxy{};
  RemediationConfiguration m_record{};
};

using VersionValue = std::array<std::uint8_t, 16>;

class RemediationWrapper {
 public:
  // Throws std::runtime_error for an empty folder or a failed create, and a
  // std::system_error (Win32 category) for a missing library or export.
  RemediationWrapper(const std::wstring& moduleFolder, const RemediationConfiguration& configuration,
                     const RemediationCallbacks& callbacks);
  virtual ~RemediationWrapper();
  RemediationWrapper(const RemediationWrapper&) = delete;
  RemediationWrapper& operator=(const RemediationWrapper&) = delete;

  virtual RemediationCallResult RemediateGeneric(const RemediationGenericParameters& parameters);
  virtual RemediationCallResult RemediateDetection(const RemediationDetectionParameters& parameters);
  // Appends the module's names; false (list unchanged) when it returned no array.
  virtual bool GetRemediableDetectionNames(std::vector<std::string>& names);
  // 16 zero bytes when the module has no value.
  virtual VersionValue ReadRdfVersion();
  virtual VersionValue ReadRemediationVersion();

 private:
  template <typename Function>
  void ResolveExport(const char* name, Function& destination) {
    m_resolver.Resolve(destination, m_module, name);
  }
  VersionValue ReadVersion(const char* name, Exports::ReadVersion& entry);
  void Unload();

  ExportResolver m_resolver;
  RemediationHandle m_handle = nullptr;
  Exports::Create m_create = nullptr;
  Exports::Destroy m_destroy = nullptr;
  Exports::RemediateDetection m_remediateDetection = nullptr;
  Exports::RemediateGeneric m_remediateGeneric = nullptr;
  Exports::GetRemediableDetectionNames m_getNames = nullptr;
  Exports::ReadVersion m_rdfVersion = nullptr;
  Exports::ReadVersion m_remediationVersion = nullptr;
  HMODULE m_module = nullptr;
};

}  // namespace Velqa::Remediation
