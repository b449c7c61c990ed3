/*
 * Sets one key in an initialisation file's text and writes the file back. SetValue splits the
 * content into lines without their CR, finds the first section whose name matches, then replaces
 * the first matching key in it or inserts the entry after the section's last non-blank line. A
 * missing section is appended with its entry, and every line is rejoined with CR LF.
 * WritePrivateProfileStringW reads the whole file, treating a file it cannot read as empty,
 * converts the three strings to UTF-8 and hands the result to WriteMachineFile.
 */
#include "platform/files/profile_string.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"

namespace fs = std::filesystem;

namespace Platform::ProfileFile {
namespace {

// Only spaces and tabs are blanks.
std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Folds ASCII A to Z only; any other byte, including those of UTF-8 letters, must match exactly.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The section a line opens, if it is a section line.
std::optional<std::string_view> SectionOf(std::string_view line) {
  // "  [ Main ] x" gives "Main": text after the first ']' is ignored, and a line without ']' is no
  // section.
  line = Trim(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  const size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(line.substr(1, close - 1));
}

// The key a line sets, if it is a key line.
std::optional<std::string_view> KeyOf(std::string_view line) {
  // The key is the trimmed text before the first '=', so "=x" gives an empty key.
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return Trim(line.substr(0, equals));
}

// Content ending in a newline adds no empty last line: "a\r\nb\r\n" gives {"a","b"}, and empty
// content gives none.
std::vector<std::string> SplitLines(std::string_view content) {
  std::vector<std::string> lines;
  while (!content.empty()) {
    const size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::string SetValue(std::string_view content, std::string_view section, std::string_view key,
                     std::string_view value) {
  std::vector<std::string> lines = SplitLines(content);
  const std::string entry = std::string(key) + "=" + std::string(value);
  // Only the first section with a matching name is used.
  size_t i = 0;
  while (i < lines.size() && !(SectionOf(lines[i]) && SameName(*SectionOf(lines[i]), section))) ++i;
  if (i == lines.size()) {
    lines.push_back("[" + std::string(section) + "]");
    lines.push_back(entry);
  } else {
    // Starts at the header, so an entry for an empty section goes right below it; blank lines
    // after the section's last key stay after the new entry.
    size_t lastContent = i;
    bool replaced = false;
    // Stops at the next section or after the first match, so later duplicates of the key are
    // untouched.
    for (size_t j = i + 1; j < lines.size() && !SectionOf(lines[j]) && !replaced; ++j) {
      if (!Trim(lines[j]).empty()) lastContent = j;
      const auto existing = KeyOf(lines[j]);
      if (existing && SameName(*existing, key)) {
        // The whole line becomes the caller's spelling of key and value, losing its old spacing.
        lines[j] = entry;
        replaced = true;
      }
    }
    // {"[A]","x=1","","[B]"} with A/y=2: lastContent is 1, giving {"[A]","x=1","y=2","","[B]"}.
    if (!replaced) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastContent) + 1, entry);
  }
  std::string result;
  for (const auto& line : lines) result += line + "\r\n";
  return result;
}

}  // namespace Platform::ProfileFile

using namespace Platform;

BOOL WritePrivateProfileStringW(LPCWSTR appName, LPCWSTR keyName, LPCWSTR string, LPCWSTR fileName) {
  // Any null argument fails, which refuses the deleting forms.
  if (!appName || !keyName || !string || !fileName) return Fail(ERROR_INVALID_PARAMETER);
  fs::path host;
  if (!ToHostPath(fileName, host)) return FALSE;
  std::string content;
  {
    // A missing file reads as empty, so the first write makes a file holding just the section and
    // the entry.
    std::ifstream in(host, std::ios::binary);
    if (in) content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string updated = ProfileFile::SetValue(content, ToUtf8(appName), ToUtf8(keyName), ToUtf8(string));
  if (!WriteMachineFile(host, updated)) return FALSE;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
