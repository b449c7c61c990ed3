/*
 * Reads the plain-text tables of the engine folder and provides small text helpers. ParseTable
 * splits text into lines, trims each and cuts it at its first whitespace. ReadTable reads a table
 * from OwnFolder() through a cache that parses the file again only when it has changed.
 */
#include "modules/support/tables.h"

#include <openssl/evp.h>

#include <optional>
#include <stdexcept>

#include "modules/support/call.h"
#include "modules/support/files.h"
#include "platform/core/file_stamp.h"

namespace Standin {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<TableLine> ParseTable(std::string_view text) {
  std::vector<TableLine> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    // The last line needs no newline; once it is taken the text is empty and the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // "#" starts a comment only as the first character after trimming.
    if (line.empty() || line.front() == '#') continue;
    std::size_t cut = 0;
    while (cut < line.size() && !IsSpace(line[cut])) ++cut;
    // "  abc   def ghi\r" gives word "abc" and rest "def ghi"; a line with one word has an empty
    // rest.
    lines.push_back({std::string(line.substr(0, cut)), std::string(Trim(line.substr(cut)))});
  }
  return lines;
}

std::vector<TableLine> ReadTable(const std::wstring& name) {
  // Tables are read at each scan or check: parsed again only when the file changed.
  static Platform::FileBackedValues<std::vector<TableLine>> tables;
  const std::wstring path = Join(OwnFolder(), name);
  const auto read = [&]() -> std::optional<std::vector<TableLine>> {
    const auto text = ReadWholeFile(path);
    if (!text) return std::nullopt;
    return ParseTable(*text);
  };
  return *tables.GetByWindowsPath(path, read);
}

std::string Sha256Hex(const void* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest throws rather than returning short or empty text.
  if (!EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr)) throw std::runtime_error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first, so the byte 0x3f becomes "3f".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string ToLowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace Standin
