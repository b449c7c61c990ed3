// The protection cloud's answer to a query: the verdict under the queried SHA-256.

#include <string>

#include "fuzz/fuzz_target.h"
#include "telemetry_sdk/core/kpc_query.h"

// The parse starts from a result already marked IN_PROGRESS under a fixed hash, so a failed parse
// can be seen leaving that status untouched.
TARVEX_FUZZ_TARGET(kpc_query_response) {
  using namespace Velqa::Telemetry;
  KpcFile file;
  file.sha256 = "c0ffee0000000000000000000000000000000000000000000000000000001234";
  // The query only points at file, which lives until the target returns.
  KPC::Query::Impl query;
  query.file = &file;
  KpcResult result;
  result.status = "IN_PROGRESS";
  result.body.assign(reinterpret_cast<const char*>(data), size);
  const bool parsed = ParseQueryResponse(query, result);
  FUZZ_CHECK(parsed || result.status == "IN_PROGRESS", "a failed parse keeps the earlier verdict");
  FUZZ_CHECK(parsed || result.messageText == "json parse error" || result.messageText == "bad json schema",
             "a failed parse says why");
  // The range checks hold whatever the body held, parsed or not.
  FUZZ_CHECK(result.classification >= 0 && result.classification <= 2, "classification none, static or dynamic");
  FUZZ_CHECK(result.isInstaller >= 0 && result.isInstaller <= 2, "installer flag absent, true or false");
  FUZZ_CHECK(result.hasUploadTo || result.uploadTo.empty(), "upload_to only from a string");
  return 0;
}
