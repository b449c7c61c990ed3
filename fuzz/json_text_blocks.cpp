// JSON text read block by block with profile paths replaced inside strings:
// the quoted ranges lie inside the text right after a quote, and text without a
// replacement passes whole.

#include <filesystem>
#include <map>
#include <string>

#include "fuzz/fuzz_target.h"
#include "platform/testing/temp_root.h"
#include "telemetry_sdk/filters/file_parser.h"

using namespace Velqa::Telemetry;

namespace {

// Creates folders under C:\Users once, covering a short name and a non-ASCII name, for the
// profile-path replacement to work on.
struct JsonTextProfiles {
  JsonTextProfiles() {
    for (const char* name : {"Alice", "al", "\xC3\x89mile", "Public"})
      std::filesystem::create_directories(root.DriveC() / "Users" / std::filesystem::u8path(name));
  }
  // A member is built before the constructor body runs, so the root exists when the folders are
  // created.
  Platform::Testing::TempSystemRoot root;
};

}  // namespace

TARVEX_FUZZ_TARGET(json_text_blocks) {
  // Static, so the folders are made only once per process.
  static JsonTextProfiles profiles;
  const std::string_view text = Fuzz::Text(data, size);
  std::map<std::size_t, std::size_t> ranges;
  // ranges maps each start offset to a length; open holds where an unterminated string begins, if
  // there is one.
  const auto open = FindQuotedRanges(text, ranges);
  std::size_t end = 0;
  for (const auto& [start, length] : ranges) {
    // start > end keeps ranges ordered and apart: in "a""b", range (1,1) ends at 2, and the next
    // range (4,1) starts after it.
    FUZZ_CHECK(start >= 1 && start > end && text[start - 1] == '"', "a range that does not follow a quote");
    FUZZ_CHECK(start + length < text.size() && text[start + length] == '"', "a range that does not end at a quote");
    end = start + length;
  }
  // An open string must come after every closed range; it may equal text.size() when the text ends
  // with a quote.
  if (open) FUZZ_CHECK(*open >= 1 && *open <= text.size() && *open > end, "an open string before a closed one");

  std::vector<std::uint8_t> input(data, data + size);
  // input is declared before the parser, so the bytes outlive it.
  FileParser parser(&input, FileParserMode::ReadAnonymizedJsonText);
  std::string output;
  std::vector<std::uint8_t> block;
  while (parser.ReadBlock(block) > 0) output.append(block.begin(), block.end());
  if (size > 0 && parser.Replacements() == 0) FUZZ_CHECK(output == text, "text without a replacement changed");
  // Signed on purpose: replacements may shorten or lengthen the text; 100 bytes in and 94 out must
  // count -6.
  FUZZ_CHECK(static_cast<std::int64_t>(output.size()) - static_cast<std::int64_t>(size) == parser.BytesChanged(),
             "the size change is counted wrong");
  return 0;
}
