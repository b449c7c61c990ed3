#pragma once
// Where the telemetry library keeps its machine values, under HKEY_CLASSES_ROOT.
// Names, not secrets.

namespace Velqa::Telemetry {

inline constexpr wchar_t kTelemetryKeyPath[] = L"Velqa.Telemetry\\State";
// The older location of the unique id and the sample id, moved at every start.
inline constexpr wchar_t kLegacyTelemetryKeyPath[] = L"Velqa.TelemetrySdk";
inline constexpr wchar_t kUniqueIdValue[] = L"InstallationId";
inline constexpr wchar_t kSampleIdValue[] = L"SampleId";
inline constexpr wchar_t kOverflowTimeValue[] = L"OverflowTime";

}  // namespace Velqa::Telemetry
