#pragma once
// Which address and certificate each cloud service of the engine uses. The
// product has no built-in cloud address: a cloud is used only when its
// endpoint setting names one.

#include <string>

namespace Velqa::CoreSdk {

struct OptionalInitializeParametersBackendConfiguration {
  std::string endpoint;
  bool useSystemCertificateStore = false;
  std::wstring certificateFile;
};

// Empty endpoint, no system store, "<certificates folder>\<cloud>.crt".
OptionalInitializeParametersBackendConfiguration DefaultProtectionCloudBackend(const std::wstring& certificatesFolder);
OptionalInitializeParametersBackendConfiguration DefaultFalsePositiveCloudBackend(const std::wstring& certificatesFolder);
OptionalInitializeParametersBackendConfiguration DefaultUrlCloudBackend(const std::wstring& certificatesFolder);

// The text of "Core.ProtectionCloud.Endpoint", "Core.FalsePositiveCloud.Endpoint"
// and "Core.UrlCloud.Endpoint" of "Tarvex.json"; empty when absent or not a text.
std::string ReadProtectionCloudEndpointSetting();
std::string ReadFalsePositiveCloudEndpointSetting();
std::string ReadUrlCloudEndpointSetting();

using DefaultBackendFunction = OptionalInitializeParametersBackendConfiguration (*)(const std::wstring&);
using EndpointSettingReader = std::string (*)();

// The default, with the endpoint replaced by the setting's text when that is not empty.
OptionalInitializeParametersBackendConfiguration MakeBackendConfiguration(const std::wstring& certificatesFolder,
                                                                          DefaultBackendFunction makeDefault,
                                                                          EndpointSettingReader readSetting);

}  // namespace Velqa::CoreSdk
