/*
 * Writes and reads the non-numeric parts of the text format and the header that opens each cache
 * file. Texts go out as length, one space and the raw bytes, and come back as views into the
 * input. Each archive remembers which record types already had their class header, so "0 0"
 * appears once per type. SaveHeader and LoadHeader must be used in the same order: class header,
 * count, identifier.
 */
#include "caching/text_archive.h"

#include <stdexcept>

namespace Velqa::Caching::Serialization {

void TextOutputArchive::WriteString(std::string_view text) {
  // The length is written as a number, so it gets the separator still owed to whatever came
  // before.
  WriteNumber<std::uint64_t>(text.size());
  m_out.push_back(' ');
  m_out.append(text);
  // An empty text already ends in the space after its length, so only a non-empty one owes a
  // separator: "ab" then 5 gives "2 ab 5", while "" then 5 gives "0 5".
  m_separatorPending = !text.empty();
}

void TextOutputArchive::WriteClassHeader(RecordType type) {
  const auto bit = static_cast<std::uint32_t>(type);
  // One bit per record type; a type already written gets no second header.
  if (m_written & bit) return;
  m_written |= bit;
  WriteNumber(0);
  WriteNumber(0);
}

void TextInputArchive::Failed() { throw std::runtime_error("Stream read failed"); }

std::string TextInputArchive::ReadString() { return std::string(ReadStringView()); }

// The limit is checked before the separator, so an oversized length is refused even when its bytes
// are absent.
std::string_view TextInputArchive::ReadStringView() {
  const auto length = ReadNumber<std::uint64_t>();
  if (length > kMaxTextLength) throw std::runtime_error("String length exceeds safety limit");
  // A zero length consumes no separator; the next number read skips the space the writer left.
  if (length == 0) return {};
  // Exactly one space must follow; the position moves past it only when it is present.
  if (m_position >= m_in.size() || m_in[m_position++] != ' ')
    throw std::runtime_error("Expected space separator before string data");
  // Compares what remains with the length instead of adding the length to the position, which
  // could overflow; the position cannot exceed the size here.
  if (m_in.size() - m_position < length) Failed();
  // A view into the input, valid only while that input lives.
  const std::string_view text = m_in.substr(m_position, length);
  m_position += length;
  return text;
}

// Any nonzero value reads as true.
bool TextInputArchive::ReadBool() { return ReadNumber<std::int32_t>() != 0; }

void TextInputArchive::ReadClassHeader(RecordType type) {
  const auto bit = static_cast<std::uint32_t>(type);
  // Mirrors the writer: the two header numbers are read only before the first record of each type,
  // and are ignored.
  if (m_met & bit) return;
  m_met |= bit;
  ReadNumber<std::int32_t>();
  ReadNumber<std::int32_t>();
}

void SaveHeader(TextOutputArchive& archive, std::uint64_t count, const std::string& identifier) {
  archive.WriteClassHeader(RecordType::Header);
  archive.WriteNumber(count);
  archive.WriteString(identifier);
}

std::uint64_t LoadHeader(TextInputArchive& archive, const std::string& identifier) {
  archive.ReadClassHeader(RecordType::Header);
  const auto count = archive.ReadNumber<std::uint64_t>();
  // An identifier that differs, including an empty one, makes the whole file invalid.
  if (archive.ReadString() != identifier)
    throw std::runtime_error("Couldn't read integrity identifier from file. File is invalid.");
  return count;
}

}  // namespace Velqa::Caching::Serialization
