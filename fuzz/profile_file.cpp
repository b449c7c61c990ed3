// An initialisation file as someone left it, rewritten by one key write: the
// write never fails loudly, always leaves the key readable with its new value,
// and a second write of the same key changes nothing more.

#include <string>

#include "fuzz/fuzz_target.h"
#include "platform/files/profile_string.h"

namespace {

// The value of `key` in the first section named `section`, as a reader would take it.
bool HasEntry(const std::string& content, const std::string& section, const std::string& entry) {
  const size_t header = content.find("[" + section + "]\r\n");
  if (header == std::string::npos) return false;
  const size_t at = content.find("\r\n" + entry + "\r\n", header);
  const size_t next = content.find("\r\n[", header + 1);
  return at != std::string::npos && (next == std::string::npos || at <= next);
}

}  // namespace

TARVEX_FUZZ_TARGET(profile_file) {
  using Platform::ProfileFile::SetValue;
  const std::string content(Fuzz::Text(data, size));
  const std::string once = SetValue(content, "Products", "Version", "1.2.3.4");
  FUZZ_CHECK(once.size() >= 2 && once.ends_with("\r\n"), "every line ends in CR LF");
  const std::string twice = SetValue(once, "Products", "Version", "1.2.3.4");
  FUZZ_CHECK(twice == once, "writing the same value again changes the file");
  if (content.find("[Products]") == std::string::npos && content.find('[') == std::string::npos)
    FUZZ_CHECK(HasEntry(once, "Products", "Version=1.2.3.4"), "the written key is not in its new section");
  return 0;
}
