/*
 * Builds the text of ConversionException. The input is shown as its memory bytes, each printed as
 * a signed decimal and joined by '/', together with the conversion direction, the current LC_CTYPE
 * locale and the system error text. Byte extraction, size estimation and text assembly each have
 * their own handlers. A failure there yields a shorter message instead of escaping from the
 * constructor.
 */
#include "common/conversion_exception.h"

#include <clocale>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "common/checked_math.h"
#include "platform/core/last_error.h"

namespace Velqa {
namespace {

// Little-endian: the low byte comes first.
void AppendUnit(std::vector<std::uint8_t>& bytes, std::uint16_t unit) {
  bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
}

// The input as it lies in memory: UTF-8 bytes, or UTF-16 units low byte first.
std::vector<std::uint8_t> ByteView(const ConversionException::Input& input) {
  if (const auto* narrow = std::get_if<std::string>(&input)) return {narrow->begin(), narrow->end()};
  const auto& wide = std::get<std::wstring>(input);
  std::vector<std::uint16_t> units;
  units.reserve(wide.size());
  // A wchar_t up to 0xFFFF passes through unchanged, lone surrogates included. Larger values
  // become a surrogate pair, e.g. 0x1F600 gives 0xD83D 0xDE00. Values past 0x10FFFF become U+FFFD.
  for (wchar_t c : wide) {
    const auto cp = static_cast<std::uint32_t>(c);
    if (cp > 0x10FFFF) {
      units.push_back(0xFFFD);
    } else if (cp >= 0x10000) {
      units.push_back(static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  std::vector<std::uint8_t> bytes;
  // An overflowing size throws here and is caught in BuildMessage.
  bytes.reserve(CheckedMultiply<std::uint64_t>(units.size(), 2));
  for (auto unit : units) AppendUnit(bytes, unit);
  return bytes;
}

// The estimate is twice the byte count minus one, plus the fixed parts and 100 spare. Any checked
// failure falls back to 65534; empty input always does, because 0 * 2 - 1 underflows. The value is
// only a capacity hint.
std::size_t Reserve(const std::string& message, std::size_t byteCount, const char* source, const char* target,
                    const std::string& systemText) {
  try {
    std::uint64_t size = CheckedSubtract<std::uint64_t>(CheckedMultiply<std::uint64_t>(byteCount, 2), 1);
    for (std::uint64_t part : {std::uint64_t{message.size()}, std::uint64_t{std::char_traits<char>::length(source)},
                               std::uint64_t{std::char_traits<char>::length(target)},
                               std::uint64_t{systemText.size()}, std::uint64_t{100}})
      size = CheckedAdd(size, part);
    return size;
  } catch (const std::exception&) {
    return 65534;
  }
}

std::string BuildMessage(const std::string& message, const ConversionException::Input& input,
                         const std::string& baseText) {
  const bool narrow = std::holds_alternative<std::string>(input);
  const char* source = narrow ? "UTF-8" : "UTF-16";
  const char* target = narrow ? "UTF-16" : "UTF-8";
  try {
    std::vector<std::uint8_t> bytes;
    try {
      bytes = ByteView(input);
    } catch (const std::exception& e) {
      return fmt::format("Exception during get bytes of string: {}", e.what());
    } catch (...) {
      return " Unknown exception during get bytes of string";
    }
    // An empty base text would leave the message ending in "Error: ", so a placeholder is used.
    const std::string systemText = baseText.empty() ? "Unknown exception" : baseText;
    std::string text;
    text.reserve(Reserve(message, bytes.size(), source, target, systemText));
    try {
      text += message;
      text += ". Can't convert bytes: \"";
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) text += '/';
        // Bytes print as signed values, e.g. 0xC3 prints as -61.
        text += std::to_string(static_cast<int>(static_cast<std::int8_t>(bytes[i])));
      }
      text += "\" from ";
      text += source;
      text += " to ";
      text += target;
      text += ". locale: ";
      // A null locale argument queries the current setting without changing it.
      const char* locale = std::setlocale(LC_CTYPE, nullptr);
      text += locale ? locale : "";
      text += ". Error: ";
      text += systemText;
    } catch (const std::exception& e) {
      text += ". Can't complete message due to an exception during message creation: ";
      text += e.what();
    } catch (...) {
      text += ". Can't complete message due to an unknown exception during message creation.";
    }
    return text;
  } catch (const std::exception& e) {
    return fmt::format("{} Exception during throw in Conversion exception of string from {} to {}: {}", message,
                       source, target, e.what());
  } catch (...) {
    return fmt::format("{} Unknown exception during throw in Conversion exception of string from {} to {}", message,
                       source, target);
  }
}

}  // namespace

ConversionException::ConversionException(const std::string& message, const Input& input, DWORD error)
    : std::system_error(std::error_code(static_cast<int>(error), Platform::Win32Category())),
      m_message(BuildMessage(message, input, std::system_error::what())) {}

}  // namespace Velqa
