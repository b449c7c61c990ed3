// Profile paths replaced in blocks of log text (anywhere) and JSON text (inside
// string literals only), with the text that a block cuts carried to the next.
// One forward pass per block takes the longest table path at each position, so
// every occurrence is replaced in linear time.

#include <cstring>

#include "platform/core/text.h"
#include "telemetry_sdk/filters/anonymize_log_output_filter.h"
#include "telemetry_sdk/filters/file_parser.h"

namespace Velqa::Telemetry {
namespace {

// Maps the start of each double-quoted run (just after the quote) to the length of its contents;
// for the text a "b\"c" the result maps 3 to 4. Returns the start of a string still open at the
// end.
template <typename Char>
std::optional<std::size_t> QuotedRanges(std::basic_string_view<Char> text,
                                        std::map<std::size_t, std::size_t>& ranges) {
  std::optional<std::size_t> open;
  std::size_t backslashes = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const Char unit = text[at];
    if (unit == Char('\\')) {
      ++backslashes;
      continue;
    }
    // The parity of the backslash run decides: one backslash escapes the quote, while two escape
    // each other and let the quote count.
    if (unit == Char('"') && backslashes % 2 == 0) {
      if (open) {
        ranges[*open] = at - *open;
        open.reset();
      } else {
        open = at + 1;
      }
    }
    backslashes = 0;
  }
  return open;
}

template <typename Char>
std::basic_string<Char> TextOf(const std::vector<std::uint8_t>& bytes) {
  // Bytes beyond a whole number of units are dropped; AnonymizeBlock has already carried such a
  // byte over.
  std::basic_string<Char> text(bytes.size() / sizeof(Char), Char());
  std::memcpy(text.data(), bytes.data(), text.size() * sizeof(Char));
  return text;
}

template <typename Char>
void BytesOf(const std::basic_string<Char>& text, std::vector<std::uint8_t>& bytes) {
  const auto* at = reinterpret_cast<const std::uint8_t*>(text.data());
  bytes.assign(at, at + text.size() * sizeof(Char));
}

}  // namespace

std::optional<std::size_t> FindQuotedRanges(std::string_view text, std::map<std::size_t, std::size_t>& ranges) {
  return QuotedRanges(text, ranges);
}

std::optional<std::size_t> FindQuotedRanges(std::u16string_view text, std::map<std::size_t, std::size_t>& ranges) {
  return QuotedRanges(text, ranges);
}

template <>
const ReplaceGrammar<char>& FileParser::Grammar<char>() {
  // Built from the parser's table copy on first use and reused for every later block.
  if (!m_narrowGrammar) m_narrowGrammar = std::make_unique<ReplaceGrammar<char>>(m_narrowTableCopy);
  return *m_narrowGrammar;
}

template <>
const ReplaceGrammar<char16_t>& FileParser::Grammar<char16_t>() {
  if (!m_wideGrammar) {
    std::vector<std::pair<std::u16string, std::u16string>> table;
    // Each path and token in the copy is converted to UTF-16 once, when the wide grammar is first
    // built.
    for (const auto& [path, token] : m_tableCopy) table.emplace_back(Platform::ToUtf16(path), Platform::ToUtf16(token));
    m_wideGrammar = std::make_unique<ReplaceGrammar<char16_t>>(table);
  }
  return *m_wideGrammar;
}

template <typename Char>
ErrorCode FileParser::AnonymizeBlock(std::vector<std::uint8_t>& block, bool json) {
  using Text = std::basic_string<Char>;
  using View = std::basic_string_view<Char>;
  // Bytes held back from the previous block come first, so a split unit, line or string is joined
  // again.
  block.insert(block.begin(), m_carryOver.begin(), m_carryOver.end());
  m_carryOver.clear();
  // In UTF-16 mode an odd byte is held back until its partner arrives.
  if (block.size() % sizeof(Char) != 0) {
    m_carryOver.push_back(block.back());
    block.pop_back();
  }
  Text text = TextOf<Char>(block);
  // The unfinished end waits for the next block before anything in it is replaced.
  std::size_t complete = text.size();
  std::map<std::size_t, std::size_t> ranges;
  if (json) {
    const auto open = QuotedRanges(View(text), ranges);
    // For JSON, until the last block, text from the opening quote of an unclosed string waits.
    // *open points just after that quote, hence the -1.
    if (!m_end && open) complete = *open - 1;
  } else if (!m_end) {
    // For log text, until the last block, anything after the last newline waits; a block with no
    // newline goes on whole.
    const std::size_t feed = text.rfind(Char('\n'));
    if (feed != Text::npos) complete = feed + 1;
  }
  if (complete < text.size()) {
    const auto* rest = reinterpret_cast<const std::uint8_t*>(text.data() + complete);
    // Inserted before any held odd byte, so the carried bytes keep their order.
    m_carryOver.insert(m_carryOver.begin(), rest, rest + (text.size() - complete) * sizeof(Char));
    text.resize(complete);
  }
  const ReplaceGrammar<Char>& grammar = Grammar<Char>();
  std::size_t count = 0;
  Text output;
  Text replaced;
  if (!json) {
    if (grammar.Replace(View(text), replaced, &count)) output = std::move(replaced);
  } else {
    std::size_t copied = 0;
    for (const auto& [start, length] : ranges) {
      // The map keeps ranges ordered by start, so the first one that runs past the kept text ends
      // the loop.
      if (start + length > text.size()) break;
      // Unchanged strings are skipped. The text between replacements is copied in pieces, and
      // copied marks where the next piece begins.
      if (!grammar.Replace(View(text).substr(start, length), replaced, &count)) continue;
      output.append(text, copied, start - copied);
      output.append(replaced);
      copied = start + length;
    }
    // copied stays 0 when no string changed, leaving output empty. The count check below then
    // keeps the original text.
    if (copied > 0) output.append(text, copied, Text::npos);
  }
  if (count > 0) {
    m_bytesChanged += (static_cast<std::int64_t>(output.size()) - static_cast<std::int64_t>(text.size())) *
                      static_cast<std::int64_t>(sizeof(Char));
    m_replacements += count;
    BytesOf(output, block);
  } else {
    BytesOf(text, block);
  }
  // The stop event is checked again after the work, so a stop during a block reports
  // SignaledExitEvent with the block already rewritten.
  return LibraryStopRequested() ? ErrorCode::SignaledExitEvent : ErrorCode::Success;
}

ErrorCode FileParser::AnonymizeLogBlock(std::vector<std::uint8_t>& block) {
  if (LibraryStopRequested()) return ErrorCode::SignaledExitEvent;
  // m_wide selects UTF-16 units; otherwise the bytes are handled as narrow text.
  return m_wide ? AnonymizeBlock<char16_t>(block, false) : AnonymizeBlock<char>(block, false);
}

ErrorCode FileParser::AnonymizeJsonTextBlock(std::vector<std::uint8_t>& block) {
  if (LibraryStopRequested()) return ErrorCode::SignaledExitEvent;
  return m_wide ? AnonymizeBlock<char16_t>(block, true) : AnonymizeBlock<char>(block, true);
}

}  // namespace Velqa::Telemetry
