/*
 * Rewrites a JSON document so that every string value and member name passes through the
 * profile-path replacement grammar, then writes it back compact as UTF-8. RapidJSON's reader
 * parses the bytes, detecting their UTF encoding, and drives AnonymizeRapidJsonFilter as its SAX
 * handler. The handler forwards every event to a Writer and swaps in replaced strings. The output
 * filter collects a whole document from its stream buffer, runs it through AnonymizeJsonDocument
 * on sync (converting UTF-16 to UTF-8 first), and passes the result to the next buffer in its own
 * unit width. A signalled stop event makes the handler return false, which ends the parse early.
 */
#include "telemetry_sdk/filters/anonymize_json_filter.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <exception>

#include "platform/core/handles.h"
#include "platform/core/text.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/utils.h"
#include "telemetry_sdk/filters/path_anonymization.h"

namespace Velqa::Telemetry {
namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// A null handle never counts as stopped, and the zero timeout only polls.
bool Stopped(HANDLE stopEvent) { return stopEvent && WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0; }

// UTF-16 to UTF-8: a pair gives one four-byte sequence, a lone surrogate U+FFFD.
std::string ToUtf8(std::u16string_view units) {
  std::string out;
  // One byte per unit is only a starting size; units of U+0080 and above grow the string further.
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t code = units[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | code >> 6));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | code >> 12));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | code >> 18));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

}  // namespace

// The names follow RapidJSON's ParseErrorCode order, so the code indexes them directly from 0 to
// 17.
const char* JsonParseErrorName(unsigned code) {
  static const char* const kNames[] = {
      "kParseErrorNone", "kParseErrorDocumentEmpty", "kParseErrorDocumentRootNotSingular",
      "kParseErrorValueInvalid", "kParseErrorObjectMissName", "kParseErrorObjectMissColon",
      "kParseErrorObjectMissCommaOrCurlyBracket", "kParseErrorArrayMissCommaOrSquareBracket",
      "kParseErrorStringUnicodeEscapeInvalidHex", "kParseErrorStringUnicodeSurrogateInvalid",
      "kParseErrorStringEscapeInvalid", "kParseErrorStringMissQuotationMark", "kParseErrorStringInvalidEncoding",
      "kParseErrorNumberTooBig", "kParseErrorNumberMissFraction", "kParseErrorNumberMissExponent",
      "kParseErrorTermination", "kParseErrorUnspecificSyntaxError"};
  return code < std::size(kNames) ? kNames[code] : "";
}

template <typename Writer>
AnonymizeRapidJsonFilter<Writer>::AnonymizeRapidJsonFilter(Writer* writer, HANDLE stopEvent,
                                                           std::int64_t* bytesChanged, std::uint64_t* replacements)
    : m_writer(writer), m_stopEvent(stopEvent), m_bytesChanged(bytesChanged), m_replacements(replacements) {
  // The monitor fills the narrow table and the shortest path length. String uses that length to
  // skip strings too short to hold any path.
  NarrowReplacementTable table;
  EnsureAnonymizationMonitorRunning(&table, &m_minimumLength);
  m_grammar = std::make_unique<ReplaceGrammar<char>>(table);
}

template <typename Writer>
bool AnonymizeRapidJsonFilter<Writer>::String(const char* text, unsigned length, bool copy) {
  // A minimum length of zero lets every string pass unchanged.
  if (length < m_minimumLength || m_minimumLength == 0) return m_writer->String(text, length, copy);
  bool replaced = false;
  try {
    // m_replaced is reused across calls. Replace returns whether anything in the text changed.
    replaced = m_grammar->Replace(std::string_view(text, length), m_replaced);
  } catch (const std::exception& e) {
    // A failing replacement is logged and the string is written as it came.
    LogMessage(L"[w] [AnonymizeRapidJsonFilter]: parse exception: %S", e.what());
  }
  // Stop is checked after replacing. False from a handler makes RapidJSON end the parse with
  // kParseErrorTermination.
  if (Stopped(m_stopEvent)) return false;
  if (!replaced) return m_writer->String(text, length, copy);
  // The signed length change is summed, so a 20-byte path replaced by a 9-byte token adds -11.
  if (m_bytesChanged) *m_bytesChanged += static_cast<std::int64_t>(m_replaced.size()) - static_cast<std::int64_t>(length);
  if (m_replacements) ++*m_replacements;
  // copy is true because the next string overwrites m_replaced.
  return m_writer->String(m_replaced.data(), static_cast<rapidjson::SizeType>(m_replaced.size()), true);
}

unsigned AnonymizeJsonDocument(std::string_view document, std::string& output, HANDLE stopEvent,
                               std::int64_t* bytesChanged, std::uint64_t* replacements) {
  rapidjson::MemoryStream bytes(document.data(), document.size());
  rapidjson::AutoUTFInputStream<unsigned, rapidjson::MemoryStream> input(bytes);
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  AnonymizeRapidJsonFilter<JsonWriter> handler(&writer, stopEvent, bytesChanged, replacements);
  // A null allocator lets RapidJSON create its own; 256 is the starting capacity in bytes of the
  // reader's stack.
  rapidjson::GenericReader<rapidjson::AutoUTF<unsigned>, rapidjson::UTF8<>> reader(nullptr, 256);
  // Iterative: no recursion, however deep the document nests. Full precision: the fast number
  // reading is off by up to a few units in the last place, so every pass would move long numbers.
  reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag>(input, handler);
  // Copied even after a failure, so output holds everything written before it.
  output.assign(buffer.GetString(), buffer.GetSize());
  return static_cast<unsigned>(reader.GetParseErrorCode());
}

template <typename Char>
AnonymizeJsonOutputFilter<Char>::AnonymizeJsonOutputFilter(UnitBuffer<Char>* next, HANDLE stopEvent,
                                                           std::uint64_t* stageCount, std::int64_t* bytesChanged,
                                                           std::uint64_t* replacements)
    : m_next(next), m_stopEvent(stopEvent), m_stageCount(stageCount), m_bytesChanged(bytesChanged),
      m_replacements(replacements) {}

template <typename Char>
AnonymizeJsonOutputFilter<Char>::~AnonymizeJsonOutputFilter() {
  // Flushes any document still collected, so it reaches the next stage when the buffer goes away.
  sync();
}

template <typename Char>
typename AnonymizeJsonOutputFilter<Char>::Traits::int_type AnonymizeJsonOutputFilter<Char>::overflow(
    typename Traits::int_type character) {
  // EOF is not data; it only reports failure back to the caller.
  if (Traits::eq_int_type(character, Traits::eof())) return Traits::eof();
  try {
    m_document.push_back(Traits::to_char_type(character));
  } catch (const std::exception& e) {
    LogMessage(L"[e] [AnonymizeJsonOutputFilter]: Exception: %S", e.what());
    // Returning eof on an allocation failure makes the stream report a write error.
    return Traits::eof();
  }
  return Traits::not_eof(character);
}

template <typename Char>
int AnonymizeJsonOutputFilter<Char>::sync() {
  // With nothing pending or no next stage, returns success without flushing the next stage.
  if (m_document.empty() || !m_next) return 0;
  std::string output;
  unsigned error = 0;
  try {
    if constexpr (sizeof(Char) == 1) {
      error = AnonymizeJsonDocument(m_document, output, m_stopEvent, m_bytesChanged, m_replacements);
    } else {
      // UTF-16 units are converted to UTF-8 before parsing.
      error = AnonymizeJsonDocument(ToUtf8(m_document), output, m_stopEvent, m_bytesChanged, m_replacements);
    }
  } catch (const std::exception& e) {
    LogMessage(L"[e] [AnonymizeJsonOutputFilter]: Exception: %S", e.what());
    // Any exception is treated like a stopped parse, so the partial output is still sent to the
    // next stage.
    error = rapidjson::kParseErrorTermination;
  }
  // Cleared before writing, so a later sync or the destructor never passes the same document
  // twice.
  m_document.clear();
  // A termination while the stop event is signalled is the expected end of a stopped parse and is
  // not logged.
  if (error != 0 && !(error == rapidjson::kParseErrorTermination && Stopped(m_stopEvent)))
    LogMessage(L"[w] [Parse]: %S", JsonParseErrorName(error));
  if constexpr (sizeof(Char) == 1) {
    m_next->sputn(output.data(), static_cast<std::streamsize>(output.size()));
  } else {
    // The UTF-8 result is converted back to UTF-16 for the wide next stage.
    const std::u16string wide = Platform::ToUtf16(Utils::ToWideString(output));
    m_next->sputn(wide.data(), static_cast<std::streamsize>(wide.size()));
  }
  // The next stage's flush result becomes this sync's result.
  return m_next->pubsync();
}

// The writer, narrow and UTF-16 forms are instantiated here to match the extern declarations in
// the header.
template class AnonymizeRapidJsonFilter<JsonWriter>;
template class AnonymizeJsonOutputFilter<char>;
template class AnonymizeJsonOutputFilter<char16_t>;

}  // namespace Velqa::Telemetry
