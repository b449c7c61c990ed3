#pragma once
// The plain text inside a cache file: numbers in decimal and texts as their byte
// length, one space and the raw bytes, separated by single spaces; before the
// first record of each type the class header "0 0".

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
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
    else {
      const fmt::format_int text(value);
      m_out.append(text.data(), text.size());
    }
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
  // Reads from `in`, which must outlive the archive.
  explicit TextInputArchive(std::string_view in) : m_in(in) {}
  virtual ~TextInputArchive() = default;

  // Each read raises std::runtime_error "Stream read failed" when the text ends or
  // holds no such number. Numbers read as a C++ stream reads them: white space
  // first, an optional sign (a negative one wraps around for unsigned types), and
  // the value must fit the type.
  template <typename Number>
  Number ReadNumber() {
    static_assert(std::is_integral_v<Number> && !std::is_same_v<Number, bool>);
    using Magnitude = std::make_unsigned_t<Number>;
    while (m_position < m_in.size() && IsSpace(m_in[m_position])) ++m_position;
    bool negative = false;
    if (m_position < m_in.size() && (m_in[m_position] == '+' || m_in[m_position] == '-'))
      negative = m_in[m_position++] == '-';
    Magnitude magnitude = 0;
    const auto [end, error] = std::from_chars(m_in.data() + m_position, m_in.data() + m_in.size(), magnitude);
    if (error != std::errc()) Failed();
    m_position = static_cast<std::size_t>(end - m_in.data());
    Magnitude limit = std::numeric_limits<Number>::max();
    if (std::is_signed_v<Number> && negative) limit += 1;
    if (magnitude > limit) Failed();
    return static_cast<Number>(negative ? static_cast<Magnitude>(Magnitude{0} - magnitude) : magnitude);
  }
  std::string ReadString();
  // As ReadString, but a view into the text being read.
  std::string_view ReadStringView();
  bool ReadBool();
  void ReadClassHeader(RecordType type);

 private:
  static bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
  [[noreturn]] static void Failed();

  std::string_view m_in;
  std::size_t m_position = 0;
  std::uint32_t m_met = 0;
};

// The header of every cache file: class header, item count, integrity identifier.
void SaveHeader(TextOutputArchive& archive, std::uint64_t count, const std::string& identifier);
// Raises "Couldn't read integrity identifier from file. File is invalid." unless the
// file's identifier equals `identifier`; answers the item count.
std::uint64_t LoadHeader(TextInputArchive& archive, const std::string& identifier);

}  // namespace Velqa::Caching::Serialization
