#pragma once
// The stand-ins' plain-text tables ("signatures.txt", "cloud-hashes.txt",
// "fp-names.txt", "url-list.txt"): one entry a line, a first word and the rest
// of the line; blank lines and lines starting with "#" are skipped.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Standin {

struct TableLine {
  std::string word;
  std::string rest;
};

std::vector<TableLine> ParseTable(std::string_view text);
// The table file of the engine folder; an absent file is an empty table.
std::vector<TableLine> ReadTable(const std::wstring& name);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string Sha256Hex(const void* data, std::size_t size);
std::string ToLowerAscii(std::string_view text);

}  // namespace Standin
