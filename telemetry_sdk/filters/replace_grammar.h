#pragma once
// Replacement of table paths inside a text: at each position the longest path
// of the table that matches wins and is written as its token; other characters
// are copied. Narrow texts are UTF-8 (a byte that does not decode compares only
// with itself), wide ones UTF-16 (a lone surrogate likewise). Characters are
// compared after the lower-casing of the profile table, so any profile name,
// ASCII or not, matches in any case. For a path listed twice the first token wins.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Velqa::Telemetry {

template <typename Char>
class ReplaceGrammar {
 public:
  using Text = std::basic_string<Char>;
  using View = std::basic_string_view<Char>;

  explicit ReplaceGrammar(const std::vector<std::pair<Text, Text>>& table);

  // True when something was replaced; `output` then holds the new text and
  // `count`, when given, grows by the number of paths replaced.
  bool Replace(View input, Text& output, std::size_t* count = nullptr) const;

 private:
  struct Node {
    std::unordered_map<std::uint32_t, std::uint32_t> next;
    int token = -1;
  };
  std::vector<Node> m_nodes;
  std::vector<Text> m_tokens;
};

// One character of the text at `at`: its folded code (or a code of its own
// for a unit that does not decode) and its length in units.
std::uint32_t FoldedCharacterAt(std::string_view text, std::size_t at, std::size_t& length);
std::uint32_t FoldedCharacterAt(std::u16string_view text, std::size_t at, std::size_t& length);

extern template class ReplaceGrammar<char>;
extern template class ReplaceGrammar<char16_t>;

}  // namespace Velqa::Telemetry
