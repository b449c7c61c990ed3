#pragma once
// An output stream buffer that replaces user-profile paths by their placeholders
// line by line before passing the text on. Lines are cut at 16384 characters; a
// path cut there is not replaced. Narrow streams are UTF-8, wide ones UTF-16.

#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "telemetry_sdk/filters/replace_grammar.h"
#include "telemetry_sdk/filters/unit_traits.h"

namespace Velqa::Telemetry {

inline constexpr std::size_t kMaxAnonymizedLine = 16384;

template <typename Char>
class AnonymizeLogOutputFilter : public UnitBuffer<Char> {
 public:
  using Traits = UnitTraits<Char>;
  using Text = std::basic_string<Char>;

  // The counters belong to the caller: characters passed on, the sum of length
  // changes in bytes and the number of changed lines.
  AnonymizeLogOutputFilter(UnitBuffer<Char>* next, std::uint64_t* stageCount, std::int64_t* bytesChanged,
                           std::uint64_t* replacements);
  ~AnonymizeLogOutputFilter() override;

  // False when the line could not be handled; it is then left as it was.
  bool AnonymizeLine(Text& line);

 protected:
  typename Traits::int_type overflow(typename Traits::int_type character) override;
  int sync() override;

 private:
  UnitBuffer<Char>* m_next;
  std::uint64_t* m_stageCount;
  std::int64_t* m_bytesChanged;
  std::uint64_t* m_replacements;
  std::size_t m_minimumLength = 0;
  Text m_line;
  Text m_replaced;
  std::unique_ptr<ReplaceGrammar<Char>> m_grammar;
};

// True when the library's stop event is signalled.
bool LibraryStopRequested();

extern template class AnonymizeLogOutputFilter<char>;
extern template class AnonymizeLogOutputFilter<char16_t>;

}  // namespace Velqa::Telemetry
