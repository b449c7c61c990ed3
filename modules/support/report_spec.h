#pragma once
// A module's telemetry report spec built from a trigger's JSON ("version",
// "category", "subcategory", "synchronous", "timeoutMs", "fallback" and
// "attachments" with "data", "path", "kind", "name", "archive", "entry",
// "anonymize", "truncate", "timeoutMs"), for the stand-ins that hand specs to
// the service.

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "netprotection/abi/telemetry_specs_abi.h"

namespace Standin {

class ReportSpec {
 public:
  // A missing "version" is the current one.
  explicit ReportSpec(const Json::Value& spec);
  ReportSpec(const ReportSpec&) = delete;
  ReportSpec& operator=(const ReportSpec&) = delete;
  // Valid while this object lives.
  const Velqa::Tarvex::TelemetrySpecs::Report& Get() const { return m_report; }

 private:
  Velqa::Tarvex::TelemetrySpecs::SpecText<char> Keep(const Json::Value& value);
  Velqa::Tarvex::TelemetrySpecs::SpecText<char16_t> KeepWide(const Json::Value& value);

  // Held by pointer so the texts stay where the spec points when more are kept.
  std::vector<std::unique_ptr<std::string>> m_narrow;
  std::vector<std::unique_ptr<std::u16string>> m_wide;
  std::vector<Velqa::Tarvex::TelemetrySpecs::Attachment> m_attachments;
  Velqa::Tarvex::TelemetrySpecs::Report m_report{};
};

}  // namespace Standin
