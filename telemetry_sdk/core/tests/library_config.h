#pragma once
// The start configuration of a library started in a fresh machine: the working
// directory C:\ProgramData\Telemetry, the log in C:\Logs, the Devel endpoints.

#include "telemetry_sdk/core/process_state.h"

namespace Velqa::Telemetry::Testing {

inline InitConfig DevelLibraryConfig() {
  InitConfig config;
  config.workingDirectory = L"C:\\ProgramData\\Telemetry";
  config.loggingDirectory = L"C:\\Logs";
  config.productVersion = "1.2.3.4";
  config.productId = 7;
  config.clientType = 1;
  config.serverType = 3;
  config.protectionCloudApiKey = "kpc-key";
  config.dataCollectionApiKey = "dcs-key";
  return config;
}

}  // namespace Velqa::Telemetry::Testing
