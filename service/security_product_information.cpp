/*
 * Rebuilds the ini file that the product's Security Center agent reads: the path is the module
 * directory plus a fixed file name, and each start deletes the old file and then writes seven keys
 * of one section. The values come from configuration, the own version, the reporter executable
 * beside the module and the process architecture. WriteSecurityProductInformationAtStart gathers
 * every value before it touches the file, so a failure while gathering leaves the old file in
 * place.
 */
#include "service/security_product_information.h"

#include <filesystem>
#include <stdexcept>

#include "common/data_folders.h"
#include "common/json_storage.h"
#include "common/string_utils.h"
#include "platform/core/system_root.h"
#include "platform/files/profile_string.h"

namespace Velqa::Tarvex {
namespace {

constexpr wchar_t kSection[] = L"Products";

}  // namespace

std::wstring GetSecurityProductInformationPath() {
  return GetModuleDirectory(nullptr) + L"SecurityProductInformation.ini";
}

void WriteSecurityProductInformation(const std::wstring& name, const std::wstring& version,
                                     const std::wstring& company, const std::wstring& upgrade,
                                     const std::wstring& environment, const std::wstring& reportingExePath,
                                     const std::wstring& runtimePlatform) {
  const std::wstring path = GetSecurityProductInformationPath();
  const std::pair<const wchar_t*, const std::wstring*> keys[] = {
      {L"Name", &name},
      {L"Version", &version},
      {L"Company", &company},
      {L"Upgrade", &upgrade},
      {L"Environment", &environment},
      {L"PathToSignedReportingExe", &reportingExePath},
      {L"Runtime_platform", &runtimePlatform},
  };
  // Each pair points at one of the parameters, so the array holds no string copies; the keys are
  // written in array order.
  for (const auto& [key, value] : keys) WritePrivateProfileStringW(kSection, key, value->c_str(), path.c_str());
}

std::wstring RuntimePlatformName(Architecture architecture) {
  switch (architecture) {
    case Architecture::X64: return L"amd64";
    case Architecture::X86: return L"x86";
    case Architecture::Arm64: return L"ARM64";
  }
  // Reached only for a value outside the three handled enumerators, since every case returns.
  throw std::runtime_error("Unknown process architecture: " + GetArchitectureName(architecture));
}

void WriteSecurityProductInformationAtStart(IOsInfo& osInfo) {
  const std::wstring name = Utf8ToWide(GetConfigStorage().Get("WscAppName", std::string("Velqa Tarvex SDK")));
  const std::wstring version = Utf8ToWide(GetOwnVersion("0.0.0.0"));
  const std::wstring reportingExe = GetModuleDirectory(nullptr) + L"wsc_reporter.exe";
  const std::wstring platform = RuntimePlatformName(osInfo.GetProcessArchitecture());

  std::filesystem::path host;
  const std::wstring path = GetSecurityProductInformationPath();
  // A path that cannot be mapped is reported like a missing file, under the "remove" operation,
  // before anything is deleted.
  if (!Platform::ToHostPath(path, host))
    throw std::filesystem::filesystem_error("remove", std::error_code(ENOENT, std::generic_category()));
  // std::filesystem::remove returns false for a file that does not exist, so a first start with no
  // old file goes on to write.
  std::filesystem::remove(host);  // throws the file-system error of a failed removal
  WriteSecurityProductInformation(name, version, kSecurityProductCompany, L"FALSE", L"Both", reportingExe, platform);
}

}  // namespace Velqa::Tarvex
