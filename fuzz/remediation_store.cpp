// The remediation store's records, which anyone with write access to the
// temporary data folder may have changed: each member is read as the replay
// reads it. A record either reads or fails with a standard exception, and a
// record that reads is written back to the same values.

#include <json/reader.h>
#include <json/value.h>

#include <exception>
#include <memory>
#include <string>

#include "common/testing/json_value.h"
#include "fileprotection/remediation_wrapper.h"
#include "fuzz/fuzz_target.h"

namespace {

using namespace Velqa::Tarvex;

bool SameGeneric(const GenericRemediationRecord& a, const GenericRemediationRecord& b) {
  return a.systemUpTime == b.systemUpTime && a.bootId == b.bootId && a.engineVersion == b.engineVersion &&
         a.quarantineGroupId == b.quarantineGroupId && a.vdfVersion == b.vdfVersion &&
         a.additionalTelemetryInformationProperties == b.additionalTelemetryInformationProperties;
}

}  // namespace

TARVEX_FUZZ_TARGET(remediation_store) {
  const std::string text(Fuzz::Text(data, size));
  const auto parsed = Velqa::Testing::TryParseJson(text);
  if (!parsed) return 0;
  const Json::Value& document = *parsed;
  if (!document.isObject()) return 0;
  for (const auto& name : document.getMemberNames()) {
    const Json::Value& record = document[name];
    try {
      const GenericRemediationRecord generic = GenericRemediationFromJson(record);
      Json::Value written(Json::objectValue);
      WriteGenericDetectionJson(written, generic);
      FUZZ_CHECK(SameGeneric(GenericRemediationFromJson(written), generic), "generic record round trip");
    } catch (const std::exception&) {
    }
    try {
      const MalwareDetectionRecord detection = MalwareDetectionFromJson(record);
      const MalwareDetectionRecord again = MalwareDetectionFromJson(MalwareDetectionToJson(detection));
      FUZZ_CHECK(SameGeneric(again, detection) && again.detectionName == detection.detectionName &&
                     again.filePath == detection.filePath &&
                     again.deleteInfectedFile == detection.deleteInfectedFile &&
                     again.quarantineInfectedFileBeforeDeletion == detection.quarantineInfectedFileBeforeDeletion &&
                     again.performSystemCleanup == detection.performSystemCleanup,
                 "detection record round trip");
    } catch (const std::exception&) {
    }
  }
  return 0;
}
