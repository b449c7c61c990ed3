#pragma once
// Names of the engine's enumerations for log lines and error texts: the loader's side in
// upper camel case, the engine's side in lower camel case. A value without a name is
// written as its unsigned 32-bit decimal number.

#include <string>

#include "engine/abi/engine_abi.h"

namespace Velqa::CoreSdk {

// The loader's side.
std::string CoreResultName(CoreResult value);
std::string CoreTypeName(CoreType value);
std::string ScanTriggerName(ScanTrigger value);
std::string LocalScanObjectTypeName(LocalScanObjectType value);
std::string CloudScanObjectTypeName(CloudScanObjectType value);
std::string FalsePositiveObjectTypeName(FalsePositiveObjectType value);
std::string PrivateDataTypeName(PrivateDataType value);
std::string CloudCustomValueTypeName(CloudCustomValueType value);
std::string CustomValueTypeName(CustomValueType value);
std::string LocalScannerModuleName(LocalScannerModule value);
std::string ProtectionCloudCustomOptionName(ProtectionCloudCustomOption value);
std::string FalsePositiveCloudCustomOptionName(FalsePositiveCloudCustomOption value);
std::string UrlCloudCustomOptionName(UrlCloudCustomOption value);

// The engine's side.
std::string CloudScannerOptionName(qirm::CloudScannerOption value);
std::string FpCheckerOptionName(qirm::FpCheckerOption value);
std::string UrlCheckerOptionName(qirm::UrlCheckerOption value);
std::string OptionValueTypeName(qirm::OptionValueType value);
std::string PluginTypeName(qirm::PluginType value);
std::string LocalInputTypeName(qirm::LocalInputType value);
std::string CoreStatusName(qirm::CoreStatus value);
std::string LocalScannerStatusName(qirm::LocalScannerStatus value);
std::string CloudScannerStatusName(qirm::CloudScannerStatus value);
std::string FpCheckerStatusName(qirm::FpCheckerStatus value);
std::string UrlCheckerStatusName(qirm::UrlCheckerStatus value);
std::string ScannerUpdateStatusName(qirm::ScannerUpdateStatus value);

}  // namespace Velqa::CoreSdk
