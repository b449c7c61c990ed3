// The scan configuration a pipe client sends with a customised start: the
// payload is read as the service reads it. Promises checked: a configuration
// that was read writes out and reads back as itself; the options made of it
// carry one of the module's three archive exclusion modes.

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <string>

#include "common/testing/json_value.h"
#include "fileprotection/scan_configuration.h"
#include "fuzz/fuzz_target.h"

TARVEX_FUZZ_TARGET(scan_configuration) {
  using namespace Velqa::Tarvex;
  const std::string text(Fuzz::Text(data, size));
  const auto parsed = Velqa::Testing::TryParseJson(text);
  if (!parsed) return 0;
  const Json::Value& payload = *parsed;
  ScanConfiguration configuration;
  try {
    configuration = ScanConfigurationFromJson(payload.isObject() ? payload["scanConfiguration"] : payload);
  } catch (const Json::LogicError&) {
    return 0;  // the request fails with the reader's conversion error
  }
  const Json::Value written = ScanConfigurationToJson(configuration);
  FUZZ_CHECK(ScanConfigurationToJson(ScanConfigurationFromJson(written)) == written,
             "a written configuration does not read back as itself");
  const OnDemandScanOptions options = OptionsFromConfiguration(configuration);
  FUZZ_CHECK(options.archiveExclusionMode <= 2, "an archive exclusion mode the module does not know");
  return 0;
}
