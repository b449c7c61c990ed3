// Report manifests as read back from a report folder (after decryption): an
// accepted text must write back to a text that reads to the same manifest.

#include "fuzz/fuzz_target.h"
#include "telemetry_sdk/core/report_manifest.h"

using Velqa::Telemetry::ReportManifest;

TARVEX_FUZZ_TARGET(report_manifest) {
  ReportManifest manifest;
  if (!manifest.FromJson(Fuzz::Text(data, size))) return 0;
  const std::string written = manifest.ToJson();
  ReportManifest again;
  FUZZ_CHECK(again.FromJson(written), "a written manifest was refused");
  FUZZ_CHECK(again.ToJson() == written, "a written manifest changed on the way back");
  return 0;
}
