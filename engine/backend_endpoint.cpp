/*
 * Builds the backend configuration for each of the three clouds: a default that only names a
 * per-cloud certificate file inside the given folder, which is then overlaid with the endpoint
 * text read from config storage. MakeBackendConfiguration takes the default maker and the setting
 * reader as plain function pointers, so one routine serves every cloud, for example
 * DefaultUrlCloudBackend paired with ReadUrlCloudEndpointSetting.
 */
#include "engine/backend_endpoint.h"

#include "common/data_folders.h"
#include "common/json_storage.h"

namespace Velqa::CoreSdk {
namespace {

OptionalInitializeParametersBackendConfiguration Backend(const std::wstring& certificatesFolder,
                                                         const wchar_t* certificate) {
  OptionalInitializeParametersBackendConfiguration backend;
  // Only the certificate path is set here; endpoint stays empty and useSystemCertificateStore
  // stays false from the struct's initializers.
  backend.certificateFile = JoinPath(certificatesFolder, certificate);
  return backend;
}

}  // namespace

OptionalInitializeParametersBackendConfiguration DefaultProtectionCloudBackend(const std::wstring& certificatesFolder) {
  return Backend(certificatesFolder, L"protectioncloud.crt");
}

OptionalInitializeParametersBackendConfiguration DefaultFalsePositiveCloudBackend(
    const std::wstring& certificatesFolder) {
  return Backend(certificatesFolder, L"falsepositivecloud.crt");
}

OptionalInitializeParametersBackendConfiguration DefaultUrlCloudBackend(const std::wstring& certificatesFolder) {
  return Backend(certificatesFolder, L"urlcloud.crt");
}

std::string ReadProtectionCloudEndpointSetting() { return GetConfigStorage().Get("Core.ProtectionCloud.Endpoint", ""); }

std::string ReadFalsePositiveCloudEndpointSetting() {
  return GetConfigStorage().Get("Core.FalsePositiveCloud.Endpoint", "");
}

std::string ReadUrlCloudEndpointSetting() { return GetConfigStorage().Get("Core.UrlCloud.Endpoint", ""); }

OptionalInitializeParametersBackendConfiguration MakeBackendConfiguration(const std::wstring& certificatesFolder,
                                                                          DefaultBackendFunction makeDefault,
                                                                          EndpointSettingReader readSetting) {
  auto backend = makeDefault(certificatesFolder);
  // An empty setting leaves the default's empty endpoint in place, while a non-empty one is moved
  // in and replaces it.
  if (std::string endpoint = readSetting(); !endpoint.empty()) backend.endpoint = std::move(endpoint);
  return backend;
}

}  // namespace Velqa::CoreSdk
