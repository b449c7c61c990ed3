// AMSI records from pipe clients, the settings file and the plug-in: alerts and
// buffer exclusions either read or throw the JSON library's error and read back
// equal once written; trigger texts either give their hash or are refused; a
// stored exclusion list and the plug-in's behaviour report are handled whatever
// they hold.

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "amsi/amsi_alert.h"
#include "amsi/amsi_callback.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/store_json.h"

namespace {

using namespace Velqa::Tarvex;

void Alert(const Json::Value& value) {
  AmsiAlert alert;
  try {
    alert = AmsiAlertFromJson(value);
  } catch (const Json::Exception&) {
    return;
  }
  FUZZ_CHECK(AmsiAlertFromJson(AmsiAlertToJson(alert)) == alert, "a written alert reads back different");
  try {
    const std::string trigger = BuildTriggerInfo(alert);
    FUZZ_CHECK(ParseMemoryBufferInfo(trigger) == alert.dataHash, "a trigger text gives another hash");
  } catch (const std::runtime_error&) {
  }
}

void Exclusions(const Json::Value& stored) {
  if (!stored.isArray()) return;
  std::vector<Json::Value> list(stored.begin(), stored.end());
  for (const auto& item : list) {
    try {
      const AmsiBufferExclusion exclusion = AmsiBufferExclusionFromJson(item);
      FUZZ_CHECK(AmsiBufferExclusionFromJson(AmsiBufferExclusionToJson(exclusion)) == exclusion,
                 "a written exclusion reads back different");
      const std::size_t before = list.size();
      std::vector<Json::Value> copy = list;
      RemoveByTriggerInfo(copy, exclusion.triggerInfo);
      FUZZ_CHECK(copy.size() <= before, "removing grew the list");
    } catch (const Json::Exception&) {
    }
  }
}

void SensorReport(const std::string& text) {
  const std::u16string file = u"C:\\scripts\\x.ps1";
  const std::string name = "Eicar";
  Amsi::PluginText names[1] = {{name.c_str(), name.size()}};
  Amsi::AmsiScanRecord record{};
  record.size = sizeof record;
  record.dataFile = {file.c_str(), file.size()};
  record.detectionNames = names;
  record.detectionCount = 1;
  try {
    Json::Value edited;
    FUZZ_CHECK(Fuzz::ParseAsTheStore(EditSensorReport(text.c_str(), record), edited), "the edited report is no JSON");
    FUZZ_CHECK(edited["infections"].asString() == name, "the report lost its detection");
  } catch (const std::runtime_error&) {
  } catch (const Json::Exception&) {
  }
}

}  // namespace

TARVEX_FUZZ_TARGET(amsi_records) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    ParseMemoryBufferInfo(text);
  } catch (const std::runtime_error&) {
  }
  SensorReport(text);
  Json::Value root;
  if (!Fuzz::ParseAsTheStore(text, root)) return 0;
  Alert(root);
  if (root.isObject()) {
    Exclusions(root["Amsi.BufferExclusions"]);
    try {
      AmsiBufferExclusionFromJson(root["value"]);
    } catch (const Json::Exception&) {
    }
  }
  return 0;
}
