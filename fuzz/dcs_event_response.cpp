// The data-collection service's answer to an event: status, texts and, per
// file sent, its upload URL.

#include <string>

#include "fuzz/fuzz_target.h"
#include "telemetry_sdk/core/dcs_protocol.h"

TARVEX_FUZZ_TARGET(dcs_event_response) {
  using namespace Velqa::Telemetry;
  // The answer is parsed against a submission of two files that differ only in their sha256 text.
  DcsSubmission submission;
  for (const char* sha : {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                          "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}) {
    DcsFile file;
    file.sha256 = sha;
    submission.files.push_back(file);
  }
  DcsResponse response;
  response.body.assign(reinterpret_cast<const char*>(data), size);
  // This call fills both the response and the upload fields of the submission's files.
  ParseEventResponse(submission, response);
  // Either a status was read, or no files object was read and the status stayed at -1.
  FUZZ_CHECK(response.hasStatus || (!response.hasFiles && response.status == -1), "no status, nothing read");
  FUZZ_CHECK(!response.filesValid || response.hasFiles, "valid files need a files object");
  for (const DcsFile& file : submission.files) {
    FUZZ_CHECK(file.hasUploadUrl || file.uploadUrl.empty(), "an upload URL only from the expected shape");
    // The file id must equal what GetFileIdFromUrl makes of the upload URL. This includes an empty
    // URL, when none was set.
    FUZZ_CHECK(file.fileId == GetFileIdFromUrl(file.uploadUrl), "the file id comes from the upload URL");
    FUZZ_CHECK(file.hasStatus || file.status == -1, "an absent status is -1");
  }
  return 0;
}
