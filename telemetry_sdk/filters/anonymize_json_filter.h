#pragma once
// JSON documents on their way to upload: every string, member names included,
// goes through the profile-path replacement, and the document is written again
// compact in UTF-8. The output filter collects a whole document and rewrites it
// at sync and when it goes away; the wide form reads UTF-16 and writes UTF-16.

#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

#include "platform/core/win_types.h"
#include "telemetry_sdk/filters/replace_grammar.h"
#include "telemetry_sdk/filters/unit_traits.h"

namespace Velqa::Telemetry {

// "kParseErrorNone" to "kParseErrorUnspecificSyntaxError" by value; empty above 17.
const char* JsonParseErrorName(unsigned code);

// The SAX handler: strings are replaced, every other event goes to the writer as it is.
template <typename Writer>
class AnonymizeRapidJsonFilter {
 public:
  AnonymizeRapidJsonFilter(Writer* writer, HANDLE stopEvent, std::int64_t* bytesChanged, std::uint64_t* replacements);

  bool Null() { return m_writer->Null(); }
  bool Bool(bool b) { return m_writer->Bool(b); }
  bool Int(int i) { return m_writer->Int(i); }
  bool Uint(unsigned u) { return m_writer->Uint(u); }
  bool Int64(std::int64_t i) { return m_writer->Int64(i); }
  bool Uint64(std::uint64_t u) { return m_writer->Uint64(u); }
  bool Double(double d) { return m_writer->Double(d); }
  bool RawNumber(const char* text, unsigned length, bool copy) { return m_writer->RawNumber(text, length, copy); }
  bool String(const char* text, unsigned length, bool copy);
  bool StartObject() { return m_writer->StartObject(); }
  bool Key(const char* text, unsigned length, bool copy) { return String(text, length, copy); }
  bool EndObject(unsigned members) { return m_writer->EndObject(members); }
  bool StartArray() { return m_writer->StartArray(); }
  bool EndArray(unsigned elements) { return m_writer->EndArray(elements); }

 private:
  Writer* m_writer;
  HANDLE m_stopEvent;
  std::int64_t* m_bytesChanged;
  std::uint64_t* m_replacements;
  std::size_t m_minimumLength = 0;
  std::unique_ptr<ReplaceGrammar<char>> m_grammar;
  std::string m_replaced;
};

// Rewrites one document (UTF-8/16/32, found from a byte order mark or the zero
// bytes at its start) into `output` as compact UTF-8. Returns the RapidJSON parse
// error code, 0 on success; what was written before a failure stays in `output`.
unsigned AnonymizeJsonDocument(std::string_view document, std::string& output, HANDLE stopEvent,
                               std::int64_t* bytesChanged, std::uint64_t* replacements);

template <typename Char>
class AnonymizeJsonOutputFilter : public UnitBuffer<Char> {
 public:
  using Traits = UnitTraits<Char>;

  // The stage counter is kept for the pipeline's layout; this filter does not add to it.
  AnonymizeJsonOutputFilter(UnitBuffer<Char>* next, HANDLE stopEvent, std::uint64_t* stageCount,
                            std::int64_t* bytesChanged, std::uint64_t* replacements);
  ~AnonymizeJsonOutputFilter() override;

 protected:
  typename Traits::int_type overflow(typename Traits::int_type character) override;
  int sync() override;

 private:
  UnitBuffer<Char>* m_next;
  HANDLE m_stopEvent;
  std::uint64_t* m_stageCount;
  std::int64_t* m_bytesChanged;
  std::uint64_t* m_replacements;
  std::basic_string<Char> m_document;
};

extern template class AnonymizeJsonOutputFilter<char>;
extern template class AnonymizeJsonOutputFilter<char16_t>;

}  // namespace Velqa::Telemetry
