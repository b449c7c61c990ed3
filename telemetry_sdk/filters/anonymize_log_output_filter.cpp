/*
 * Replaces profile paths, one line at a time, in text written to a stream buffer, then passes the
 * lines to the next buffer. overflow collects units until a newline arrives or the line reaches
 * kMaxAnonymizedLine units. AnonymizeLine then rewrites the line through a ReplaceGrammar built
 * from the monitor's table, and the result goes to the next stage in a single sputn. The
 * destructor passes on any unterminated last line, while sync only flushes the next stage.
 */
#include "telemetry_sdk/filters/anonymize_log_output_filter.h"

#include <exception>

#include "platform/core/handles.h"
#include "platform/core/text.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/utils.h"
#include "telemetry_sdk/filters/path_anonymization.h"

namespace Velqa::Telemetry {
namespace {

// The unnamed pointer only picks the overload. The narrow table and its shortest path length come
// straight from the monitor.
std::vector<std::pair<std::string, std::string>> TextTable(std::size_t& minimum, const char*) {
  NarrowReplacementTable table;
  EnsureAnonymizationMonitorRunning(&table, &minimum);
  return table;
}

// For UTF-16 the table is converted and the minimum is recomputed in UTF-16 units: paths of 14 and
// 9 units give 9. An empty table leaves 0, which turns replacement off.
std::vector<std::pair<std::u16string, std::u16string>> TextTable(std::size_t& minimum, const char16_t*) {
  ReplacementTable wide;
  EnsureAnonymizationMonitorRunning(&wide, nullptr);
  std::vector<std::pair<std::u16string, std::u16string>> table;
  minimum = 0;
  for (const auto& [path, token] : wide) {
    table.emplace_back(Platform::ToUtf16(path), Platform::ToUtf16(token));
    if (minimum == 0 || table.back().first.size() < minimum) minimum = table.back().first.size();
  }
  return table;
}

}  // namespace

bool LibraryStopRequested() {
  const HANDLE stop = State().stopEvent;
  return stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
}

template <typename Char>
AnonymizeLogOutputFilter<Char>::AnonymizeLogOutputFilter(UnitBuffer<Char>* next, std::uint64_t* stageCount,
                                                         std::int64_t* bytesChanged, std::uint64_t* replacements)
    : m_next(next), m_stageCount(stageCount), m_bytesChanged(bytesChanged), m_replacements(replacements) {
  try {
    const auto table = TextTable(m_minimumLength, static_cast<const Char*>(nullptr));
    m_grammar = std::make_unique<ReplaceGrammar<Char>>(table);
    // Reserving one more unit than the cut keeps pushes up to the flush point from reallocating.
    m_line.reserve(kMaxAnonymizedLine + 1);
  } catch (const std::exception& e) {
    // Without a table the text passes unchanged.
    LogMessage(L"[e] [AnonymizeLogOutputFilter]: Exception: %S", e.what());
    m_grammar.reset();
  }
}

template <typename Char>
AnonymizeLogOutputFilter<Char>::~AnonymizeLogOutputFilter() {
  if (m_line.empty() || !m_next) return;
  // A line that fails to anonymize is dropped rather than written.
  if (AnonymizeLine(m_line)) m_next->sputn(m_line.data(), static_cast<std::streamsize>(m_line.size()));
}

template <typename Char>
bool AnonymizeLogOutputFilter<Char>::AnonymizeLine(Text& line) {
  // A line that is too short, or with no grammar, a zero minimum or a pending stop, passes
  // unchanged and counts as success.
  if (!m_grammar || line.size() < m_minimumLength || m_minimumLength == 0) return true;
  if (LibraryStopRequested()) return true;
  try {
    if (!m_grammar->Replace(line, m_replaced)) return true;
    if (m_bytesChanged)
      *m_bytesChanged += (static_cast<std::int64_t>(m_replaced.size()) - static_cast<std::int64_t>(line.size())) *
                         static_cast<std::int64_t>(sizeof(Char));
    if (m_replacements) ++*m_replacements;
    // Swapping keeps the old buffer in m_replaced for reuse.
    line.swap(m_replaced);
    return true;
  } catch (const std::exception& e) {
    LogMessage(L"[e] [AnonymizeLogOutputFilter]: parse exception: %S", e.what());
    return false;
  }
}

template <typename Char>
typename AnonymizeLogOutputFilter<Char>::Traits::int_type AnonymizeLogOutputFilter<Char>::overflow(
    typename Traits::int_type character) {
  if (Traits::eq_int_type(character, Traits::eof()) || !m_next) return Traits::eof();
  const Char unit = Traits::to_char_type(character);
  try {
    m_line.push_back(unit);
  } catch (const std::exception& e) {
    LogMessage(L"[e] [AnonymizeLogOutputFilter]: Exception: %S", e.what());
    return Traits::eof();
  }
  // The line is flushed on a newline or when it reaches the cut length; a path split at the cut
  // stays unreplaced.
  if (unit != Char('\n') && m_line.size() < kMaxAnonymizedLine) return Traits::not_eof(character);
  if (!AnonymizeLine(m_line)) return Traits::eof();
  const auto size = static_cast<std::streamsize>(m_line.size());
  const std::streamsize accepted = m_next->sputn(m_line.data(), size);
  // stageCount counts the units accepted, including those of a partial write.
  if (m_stageCount && accepted > 0) *m_stageCount += static_cast<std::uint64_t>(accepted);
  // Nothing is passed on twice: a line the next stage does not take whole fails the stream.
  m_line.clear();
  // A partial write, or a stop request seen after writing, fails the stream.
  if (accepted != size || LibraryStopRequested()) return Traits::eof();
  return Traits::not_eof(character);
}

template <typename Char>
int AnonymizeLogOutputFilter<Char>::sync() {
  // The partly collected line is not flushed here; it waits for a newline, the cut or the
  // destructor. Returns 0 whatever the next stage reports.
  if (m_next) m_next->pubsync();
  return 0;
}

template class AnonymizeLogOutputFilter<char>;
template class AnonymizeLogOutputFilter<char16_t>;

}  // namespace Velqa::Telemetry
