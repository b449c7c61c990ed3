// JSON documents on their way to upload, in any encoding: a document that
// parses comes out as valid compact UTF-8 JSON with every profile path replaced.

#include <filesystem>
#include <string>

#include "fuzz/fuzz_target.h"
#include "platform/testing/temp_root.h"
#include "telemetry_sdk/filters/anonymize_json_filter.h"

using namespace Velqa::Telemetry;

namespace {

struct JsonProfiles {
  JsonProfiles() {
    for (const char* name : {"Alice", "al", "J\xC3\xBCrgen", "Public"})
      std::filesystem::create_directories(root.DriveC() / "Users" / std::filesystem::u8path(name));
  }
  Platform::Testing::TempSystemRoot root;
};

}  // namespace

TARVEX_FUZZ_TARGET(anonymize_json) {
  static JsonProfiles profiles;
  std::string output;
  std::int64_t changed = 0;
  std::uint64_t replacements = 0;
  const unsigned error = AnonymizeJsonDocument(Fuzz::Text(data, size), output, nullptr, &changed, &replacements);
  if (error != 0) return 0;
  // The output parses again, unchanged and without a further replacement.
  std::string again;
  std::uint64_t more = 0;
  FUZZ_CHECK(AnonymizeJsonDocument(output, again, nullptr, &changed, &more) == 0, "the output does not parse");
  FUZZ_CHECK(again == output && more == 0, "a second pass changed the output");
  return 0;
}
