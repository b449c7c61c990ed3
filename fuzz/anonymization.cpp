// Texts (paths, command lines) that leave the machine after anonymisation: no
// account name may be left as a path component, and the length limits hold.

#include <filesystem>
#include <string>
#include <vector>

#include "common/anonymization.h"
#include "common/string_utils.h"
#include "fuzz/fuzz_target.h"
#include "platform/testing/temp_root.h"

using Velqa::RuleDefinitionFileExtensions::Anonymization;

namespace {

struct Profiles {
  Profiles() {
    for (const char* name : {"john", "Alice", "J\xC3\xBCrgen", "jo", "Public"})
      std::filesystem::create_directories(root.DriveC() / "Users" / name);
  }
  Platform::Testing::TempSystemRoot root;
  std::vector<std::wstring> names{L"john", L"alice", L"j\u00FCrgen", L"jo"};
};

}  // namespace

TARVEX_FUZZ_TARGET(anonymization) {
  static Profiles profiles;
  static Anonymization anonymization(Logging::LogCallbacksV2{}, "", "RuleDefinitionFile");
  const std::string text(Fuzz::Text(data, size));
  std::string shortForm, longForm;
  try {
    shortForm = anonymization.Anonymize(text);
    longForm = anonymization.AnonymizeLong(text);
  } catch (const Velqa::ConversionException&) {  // not UTF-8
    return 0;
  }
  FUZZ_CHECK(shortForm.size() <= 250, "Anonymize is over its limit");
  FUZZ_CHECK(longForm.size() <= 4096, "AnonymizeLong is over its limit");
  // Rewriting never lengthens a text here (every name is longer than "X"), so a
  // text within the limit comes back unshortened: no name may be left in it.
  if (text.size() > 4096) return 0;
  const std::wstring lower = Velqa::WStringToLowerCopy(Velqa::Utf8ToWide(longForm));
  for (const auto& name : profiles.names) {
    const std::wstring component = L"\\" + name;
    FUZZ_CHECK(lower.find(component + L"\\") == std::wstring::npos, "an account name is left before a separator");
    FUZZ_CHECK(lower.find(component + L":") == std::wstring::npos, "an account name is left before a colon");
    FUZZ_CHECK(!lower.ends_with(component), "an account name is left at the end");
  }
  return 0;
}
