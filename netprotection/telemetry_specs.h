#pragma once
// Sends the telemetry report a closed module describes in a report spec (the
// AMSI plug-in's "method_telemetry", the firewall module's reports) through the
// telemetry library's report interface, and describes a spec for log lines.

#include <string>

#include "netprotection/abi/telemetry_specs_abi.h"

namespace Velqa::Tarvex::TelemetrySpecs {

// Attaches everything and submits the report; every failure is a
// std::runtime_error saying what failed. In-memory data bound for an archive is
// written to "Reports\<uuid>\" of `temporaryDirectory` (a Windows path) and
// removed afterwards.
void Submit(const Report& spec, const std::wstring& temporaryDirectory);
// "3-7/sync/30s, {2kb -> json/anon/}"; never fails.
std::string Describe(const Report& spec);

}  // namespace Velqa::Tarvex::TelemetrySpecs

namespace Velqa::Tarvex::Amsi {
namespace TelemetrySpecs = ::Velqa::Tarvex::TelemetrySpecs;
}
namespace Velqa::Tarvex::FirewallSdk {
namespace TelemetrySpecs = ::Velqa::Tarvex::TelemetrySpecs;
}
