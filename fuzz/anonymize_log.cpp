// Log text on its way to upload: the profile-path filter of both widths over any
// bytes. Nothing is lost or made up: text without a replacement passes whole,
// and a second pass over the output finds nothing more to replace.

#include <filesystem>
#include <sstream>
#include <string>

#include "fuzz/fuzz_target.h"
#include "platform/testing/temp_root.h"
#include "telemetry_sdk/filters/anonymize_log_output_filter.h"

using namespace Velqa::Telemetry;

namespace {

struct LogProfiles {
  LogProfiles() {
    for (const char* name : {"Alice", "al", "J\xC3\xBCrgen", "\xC3\x89mile", "Public"})
      std::filesystem::create_directories(root.DriveC() / "Users" / std::filesystem::u8path(name));
  }
  Platform::Testing::TempSystemRoot root;
};

template <typename Char>
std::basic_string<Char> Pass(const std::basic_string<Char>& text, std::uint64_t& replacements) {
  std::basic_stringbuf<Char, UnitTraits<Char>> next;
  std::uint64_t stage = 0;
  std::int64_t changed = 0;
  {
    AnonymizeLogOutputFilter<Char> filter(&next, &stage, &changed, &replacements);
    filter.sputn(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const auto units = next.str();
  const std::basic_string<Char> out(units.data(), units.size());
  FUZZ_CHECK(static_cast<std::int64_t>(out.size()) - static_cast<std::int64_t>(text.size()) ==
                 changed / static_cast<std::int64_t>(sizeof(Char)),
             "the size change is counted wrong");
  return out;
}

template <typename Char>
void Check(const std::basic_string<Char>& text) {
  std::uint64_t replacements = 0;
  const auto once = Pass(text, replacements);
  if (replacements == 0) FUZZ_CHECK(once == text, "text without a replacement changed");
  // Inputs under the line limit are never cut, so one pass replaces everything.
  if (text.size() >= kMaxAnonymizedLine) return;
  std::uint64_t again = 0;
  FUZZ_CHECK(Pass(once, again) == once && again == 0, "a second pass still replaced");
}

}  // namespace

TARVEX_FUZZ_TARGET(anonymize_log) {
  static LogProfiles profiles;
  const std::string text(Fuzz::Text(data, size));
  Check(text);
  std::u16string wide;
  for (std::size_t i = 0; i + 1 < size; i += 2) wide.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  Check(wide);
  return 0;
}
