#pragma once
// The engine plugins' statuses as the loader's enumerations; a value outside
// a table raises std::runtime_error with the value.

#include <cstdint>

#include "engine/abi/engine_abi.h"

namespace Velqa::CoreSdk {

LocalScannerStatus ToLocalScannerStatus(qirm::LocalScannerStatus value);
CloudScanner::Status ToCloudScannerStatus(qirm::CloudScannerStatus value);
FalsePositiveChecker::Status ToFalsePositiveCheckerStatus(qirm::FpCheckerStatus value);
UrlChecker::Status ToUrlCheckerStatus(qirm::UrlCheckerStatus value);
CloudReportStatus ToCloudReportStatus(std::uint32_t value);

}  // namespace Velqa::CoreSdk
