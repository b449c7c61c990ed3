/*
 * Trims white space from both ends, rejects any length but 64, then lower-cases A–F in place and
 * rejects anything not a hex digit, answering the empty text on every failure.
 */
#include "caching/hash_normalization.h"

#include <cstddef>

namespace Velqa::Caching {

namespace {

constexpr std::size_t kSha256HexLength = 64;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::string NormalizeHash(std::string_view hash) {
  while (!hash.empty() && IsBlank(hash.front())) hash.remove_prefix(1);
  while (!hash.empty() && IsBlank(hash.back())) hash.remove_suffix(1);
  if (hash.size() != kSha256HexLength) return {};
  std::string result(hash);
  for (char& c : result) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    // This check comes after the lower-casing, so "AB…" passes, while a 'g' or an inner space
    // still yields the empty text.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return result;
}

}  // namespace Velqa::Caching
