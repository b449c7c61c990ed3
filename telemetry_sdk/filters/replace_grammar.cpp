/*
 * Finds table paths inside a text and swaps each for its token, comparing characters without
 * regard to case. The constructor builds a trie in m_nodes: node 0 is the root, each edge is a
 * folded code from FoldedCharacterAt, and a node's token indexes m_tokens. Replace walks that trie
 * from each input position and keeps the deepest node that carries a token. Paths and inputs go
 * through the same decoding and folding, so they meet on the same code values.
 */
#include "telemetry_sdk/filters/replace_grammar.h"

#include <string>

#include "telemetry_sdk/filters/path_anonymization.h"

namespace Velqa::Telemetry {
namespace {

// Codes above Unicode stand for units that do not decode.
constexpr std::uint32_t kUndecoded = 0x110000;

// Folds one code. An ASCII capital moves up by 32, so 'K' (75) becomes 'k' (107). An undecodable
// code passes through unchanged, so it still matches only itself. Any other code goes through
// ToLowerInPlace on a one-character wide string.
std::uint32_t Fold(std::uint32_t code) {
  if (code < 0x80) return (code >= 'A' && code <= 'Z') ? code + 32 : code;
  if (code >= kUndecoded) return code;
  std::wstring one(1, static_cast<wchar_t>(code));
  ToLowerInPlace(one);
  return static_cast<std::uint32_t>(one[0]);
}

}  // namespace

// A lead byte from 0xC2 to 0xF4 starts a sequence of one to three continuation bytes, and each
// adds six bits. For instance, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, with length 2.
std::uint32_t FoldedCharacterAt(std::string_view text, std::size_t at, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  length = 1;
  if (lead < 0x80) return Fold(lead);
  std::size_t count;
  std::uint32_t code;
  if (lead >= 0xC2 && lead <= 0xDF) count = 1, code = lead & 0x1F;
  else if (lead >= 0xE0 && lead <= 0xEF) count = 2, code = lead & 0x0F;
  else if (lead >= 0xF0 && lead <= 0xF4) count = 3, code = lead & 0x07;
  else return kUndecoded + lead;
  if (at + count >= text.size()) return kUndecoded + lead;
  for (std::size_t i = 1; i <= count; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return kUndecoded + lead;
    code = (code << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and codes past Unicode do not decode.
  if ((count == 2 && code < 0x800) || (count == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
      (code >= 0xD800 && code <= 0xDFFF))
    return kUndecoded + lead;
  length = count + 1;
  return Fold(code);
}

std::uint32_t FoldedCharacterAt(std::u16string_view text, std::size_t at, std::size_t& length) {
  const char16_t unit = text[at];
  length = 1;
  // A high surrogate followed by a low one forms one supplementary code. For instance, D83D DE00
  // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, with length 2.
  if (unit >= 0xD800 && unit <= 0xDBFF && at + 1 < text.size() && text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF) {
    length = 2;
    return Fold(0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) + (text[at + 1] - 0xDC00));
  }
  if (unit >= 0xD800 && unit <= 0xDFFF) return kUndecoded + unit;
  return Fold(unit);
}

template <typename Char>
ReplaceGrammar<Char>::ReplaceGrammar(const std::vector<std::pair<Text, Text>>& table) : m_nodes(1) {
  for (const auto& [path, token] : table) {
    // An empty path is skipped. A token on the root would never be read, because Replace tests a
    // node only after taking an edge.
    if (path.empty()) continue;
    std::uint32_t node = 0;
    for (std::size_t at = 0, length = 0; at < path.size(); at += length) {
      const std::uint32_t code = FoldedCharacterAt(View(path), at, length);
      auto found = m_nodes[node].next.find(code);
      if (found == m_nodes[node].next.end()) {
        const auto fresh = static_cast<std::uint32_t>(m_nodes.size());
        m_nodes[node].next.emplace(code, fresh);
        m_nodes.emplace_back();
        node = fresh;
      } else {
        node = found->second;
      }
    }
    if (m_nodes[node].token < 0) {
      m_nodes[node].token = static_cast<int>(m_tokens.size());
      m_tokens.push_back(token);
    }
  }
}

template <typename Char>
bool ReplaceGrammar<Char>::Replace(View input, Text& output, std::size_t* count) const {
  bool replaced = false;
  std::size_t copiedUpTo = 0;
  for (std::size_t at = 0; at < input.size();) {
    // The longest path that starts here.
    int token = -1;
    std::size_t matchEnd = 0, firstLength = 1;
    std::uint32_t node = 0;
    // The scan goes on past a node that has a token, so a longer path overrides a shorter one.
    // With the table {"ab"→"X", "abc"→"Y"} and the input "abcd", the match ends at 3 and the
    // output is "Yd".
    for (std::size_t scan = at, length = 0; scan < input.size(); scan += length) {
      const std::uint32_t code = FoldedCharacterAt(input, scan, length);
      if (scan == at) firstLength = length;
      const auto found = m_nodes[node].next.find(code);
      if (found == m_nodes[node].next.end()) break;
      node = found->second;
      if (m_nodes[node].token >= 0) token = m_nodes[node].token, matchEnd = scan + length;
    }
    if (token < 0) {
      // With no match, the position moves by one whole character, so the search never starts
      // inside a multi-unit character.
      at += firstLength;
      continue;
    }
    // Output is cleared only at the first match, so when nothing matches it keeps what the caller
    // had.
    if (!replaced) output.clear();
    output.append(input.substr(copiedUpTo, at - copiedUpTo));
    output.append(m_tokens[static_cast<std::size_t>(token)]);
    copiedUpTo = at = matchEnd;
    replaced = true;
    if (count) ++*count;
  }
  if (replaced) output.append(input.substr(copiedUpTo));
  return replaced;
}

template class ReplaceGrammar<char>;
template class ReplaceGrammar<char16_t>;

}  // namespace Velqa::Telemetry
