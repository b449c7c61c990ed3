#pragma once
// The plain text inside a cache file: numbers in decimal and texts as their byte
// length, one space and the raw bytes, separated by single spaces; before the
// first record of each type the class header "0 0".

#include <cstdint>
#include <istream>
#include <string>
#include <type_traits>

#include <fmt/format.h>

namespace Velqa::Caching::Serialization {

// The record types that carry a class header.
enum class RecordType : std::uint32_t { Header = 1, Item = 2, FlagVector = 4, Flag = 8 };

inline constexpr std::uint64_t kMaxTextLength = 100000;
inline constexpr std::uint64_t kMaxFlagCount = 10000;

class TextOutputArchive {
 public:
  explicit TextOutputArchive(std::string& out) : m_out(out) {}
  virtual ~TextOutputArchive() = default;

  template <typename Number>
  void WriteNumber(Number value) {
    static_assert(std::is_integral_v<Number>);
    if (m_separatorPending) m_out.push_back(' ');
    m_separatorPending = true;
    if constexpr (std::is_same_v<Number, bool>)
      m_out.push_back(value ? '1' : '0');
    else
      fmt::format_to(std::back_inserter(m_out), "{}", value);
  }
  // The space after the length also separates an empty text from what follows.
  void WriteString(std::string_view text);
  void WriteClassHeader(RecordType type);

 private:
  std::string& m_out;
  std::uint32_t m_written = 0;
  bool m_separatorPending = false;
};

class TextInputArchive {
 public:
  explicit TextInputArchive(std::istream& in) : m_in(in) {}
  virtual ~TextInputArchive() = default;

  // Each read raises std::runtime_error "Stream read failed" when the stream fails.
  template <typename Number>
  Number ReadNumber() {
    Number value{};
    m_in >> value;
    CheckStream();
    return value;
  }
  std::string ReadString();
  bool ReadBool();
  void ReadClassHeader(RecordType type);
  void CheckStream() const;

 private:
  std::istream& m_in;
  std::uint32_t m_met = 0;
};

// The header of every cache file: class header, item count, integrity identifier.
void SaveHeader(TextOutputArchive& archive, std::uint64_t count, const std::string& identifier);
// Raises "Couldn't read integrity identifier from file. File is invalid." unless the
// file's identifier equals `identifier`; answers the item count.
std::uint64_t LoadHeader(TextInputArchive& archive, const std::string& identifier);

}  // namespace Velqa::Caching::Serialization
