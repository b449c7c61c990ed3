/*
 * Builds a telemetry Report from a trigger's JSON. Each text is copied into storage owned by the
 * ReportSpec and the Report points at those copies and at the attachment array, so the Report is
 * valid only while this object lives. A missing or non-string text becomes a null pointer with
 * length zero.
 */
#include "modules/support/report_spec.h"

#include "platform/core/text.h"

namespace Standin {

namespace Specs = Velqa::Tarvex::TelemetrySpecs;

ReportSpec::ReportSpec(const Json::Value& spec) {
  // A missing "attachments" member gives no items.
  for (const auto& item : spec["attachments"]) {
    Specs::Attachment attachment{};
    if (item["data"].isString()) {
      const auto text = Keep(item["data"]);
      attachment.data = text.text;
      attachment.dataSize = text.length;
    }
    attachment.filePath = KeepWide(item["path"]);
    attachment.kind = item["kind"].asInt();
    attachment.name = Keep(item["name"]);
    attachment.archiveName = Keep(item["archive"]);
    attachment.archiveEntry = KeepWide(item["entry"]);
    attachment.anonymize = item["anonymize"].asBool() ? 1 : 0;
    attachment.truncateSize = item["truncate"].asUInt64();
    attachment.timeoutMs = item["timeoutMs"].asUInt();
    m_attachments.push_back(attachment);
  }
  // An explicit "version" is taken as given, even zero.
  m_report.version = spec.isMember("version") ? spec["version"].asUInt() : Specs::kReportVersion;
  m_report.category = spec["category"].asUInt();
  m_report.subcategory = spec["subcategory"].asUInt();
  m_report.synchronous = spec["synchronous"].asBool() ? 1 : 0;
  m_report.syncTimeoutMs = spec["timeoutMs"].asUInt();
  m_report.asyncFallback = spec["fallback"].asBool() ? 1 : 0;
  // Set only once every attachment has been pushed, because growing the vector would move them; an
  // empty list gives a null pointer.
  m_report.attachments = m_attachments.empty() ? nullptr : m_attachments.data();
  m_report.attachmentCount = m_attachments.size();
}

Specs::SpecText<char> ReportSpec::Keep(const Json::Value& value) {
  if (!value.isString()) return {nullptr, 0};
  // Each text gets its own heap string, so later pushes do not move text that earlier specs
  // already point at.
  m_narrow.push_back(std::make_unique<std::string>(value.asString()));
  return {m_narrow.back()->c_str(), m_narrow.back()->size()};
}

Specs::SpecText<char16_t> ReportSpec::KeepWide(const Json::Value& value) {
  if (!value.isString()) return {nullptr, 0};
  m_wide.push_back(std::make_unique<std::u16string>(Platform::ToUtf16(Platform::FromUtf8(value.asString()))));
  return {m_wide.back()->c_str(), m_wide.back()->size()};
}

}  // namespace Standin
