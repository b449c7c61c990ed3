/*
 * Formats printf-style wide text by walking the format one unit at a time. Literal text is copied
 * as it stands, and each conversion is parsed into a Spec (flags, width, precision, length) by
 * ReadNumber and ReadLength. Numbers are rendered by building a narrow format for snprintf and
 * widening its bytes; text and characters are padded or cut by AppendText. FormatWideText only
 * gathers its arguments and hands them to FormatWideV, which reads a copy of the list so the
 * caller's va_list keeps its position.
 */
#include "telemetry_sdk/core/wide_format.h"

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <stdexcept>
#include <string>

#include "platform/core/text.h"

namespace Velqa::Telemetry {
namespace {

// The length modifier read before the conversion letter. Long32 and Wide only steer %c, %C, %s and
// %S; the integer conversions treat them like Default.
enum class Length { Default, Char, Short, Long32, Long64, Size, LongDouble, Wide };

// One parsed conversion. A width or precision of -1 means none was given, and flags holds the flag
// characters in the order written, which are passed to snprintf unchanged.
struct Spec {
  std::string flags;
  int width = -1;
  int precision = -1;
  Length length = Length::Default;
};

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Reads a run of decimal digits and leaves p after it. Once value reaches 100000, later digits are
// skipped but not added, so the result is at most 999999 and cannot overflow int. A run of no
// digits gives 0.
int ReadNumber(const wchar_t*& p) {
  int value = 0;
  while (IsDigit(*p)) {
    if (value < 100000) value = value * 10 + (*p - L'0');
    ++p;
  }
  return value;
}

// Consumes one length modifier and returns its kind. After an 'h' or 'l' a second copy of the same
// letter is checked for. 'I' gives Long64 or Long32 when "64" or "32" follows, and on its own
// means a size. Any other character leaves p where it was.
Length ReadLength(const wchar_t*& p) {
  switch (*p) {
    case L'h':
      ++p;
      if (*p == L'h') return ++p, Length::Char;
      return Length::Short;
    case L'l':
      ++p;
      if (*p == L'l') return ++p, Length::Long64;
      return Length::Long32;
    case L'w':
      return ++p, Length::Wide;
    case L'z':
    case L't':
      return ++p, Length::Size;
    case L'j':
      return ++p, Length::Long64;
    case L'L':
      return ++p, Length::LongDouble;
    case L'I':
      if (p[1] == L'6' && p[2] == L'4') return p += 3, Length::Long64;
      if (p[1] == L'3' && p[2] == L'2') return p += 3, Length::Long32;
      return ++p, Length::Size;
    default:
      return Length::Default;
  }
}

// Pads or cuts text as printf does for %s.
void AppendText(std::wstring& out, std::wstring_view text, const Spec& spec) {
  // Precision is a maximum count of characters, so with precision 3 "abcdef" becomes "abc" before
  // any padding.
  if (spec.precision >= 0 && text.size() > static_cast<std::size_t>(spec.precision)) text = text.substr(0, spec.precision);
  // Padding is width minus length, and only when the text is shorter: width 6 and 3 characters
  // give 3 spaces. The '0' flag has no effect on text.
  const std::size_t pad = spec.width > 0 && text.size() < static_cast<std::size_t>(spec.width) ? spec.width - text.size() : 0;
  const bool left = spec.flags.find('-') != std::string::npos;
  if (!left) out.append(pad, L' ');
  out.append(text);
  if (left) out.append(pad, L' ');
}

// The digits through snprintf, which agrees with Windows for numbers.
template <typename T>
void AppendNumber(std::wstring& out, const Spec& spec, const char* length, char conversion, T value) {
  // Builds the conversion again for the narrow printf family: flags "-", width 8, precision 3,
  // length "ll" and 'x' give "%-8.3llx".
  std::string format = "%" + spec.flags;
  if (spec.width >= 0) format += std::to_string(spec.width);
  if (spec.precision >= 0) format += "." + std::to_string(spec.precision);
  format += length;
  format += conversion;
  char small[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The first call formats into the stack buffer and returns the full length needed, not counting
  // the terminator.
  const int needed = std::snprintf(small, sizeof(small), format.c_str(), value);
  if (needed < 0) throw std::invalid_argument("number formatting failed");
  std::string digits;
  // A needed value of 128 or more means the stack copy was cut. A second call then writes into a
  // string sized needed+1 for the terminator, and the terminator is trimmed afterwards.
  if (static_cast<std::size_t>(needed) < sizeof(small)) {
    digits.assign(small, static_cast<std::size_t>(needed));
  } else {
    digits.resize(static_cast<std::size_t>(needed) + 1);
    std::snprintf(digits.data(), digits.size(), format.c_str(), value);
    digits.resize(static_cast<std::size_t>(needed));
  }
#pragma GCC diagnostic pop
  // Each byte becomes one wide unit holding its char value.
  out.append(digits.begin(), digits.end());
}

// A null argument prints as "(null)" in both forms. Narrow text is decoded as UTF-8.
std::wstring WideArgument(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(L"(null)"); }
std::wstring NarrowArgument(const char* text) { return text ? Platform::FromUtf8(text) : std::wstring(L"(null)"); }

}  // namespace

// Throws std::invalid_argument for a null format, for a format that ends inside a conversion, or
// for an unknown conversion letter; any text built before the throw is lost.
std::wstring FormatWideV(const wchar_t* format, va_list argsIn) {
  if (!format) throw std::invalid_argument("no format");
  va_list args;
  // Works on a copy so the caller's list keeps its position. End runs va_end on the copy on every
  // exit, throws included.
  va_copy(args, argsIn);
  struct End {
    va_list& list;
    ~End() { va_end(list); }
  } end{args};

  std::wstring out;
  for (const wchar_t* p = format; *p;) {
    if (*p != L'%') {
      out += *p++;
      continue;
    }
    ++p;
    // "%%" is a literal percent and takes no argument.
    if (*p == L'%') {
      out += L'%';
      ++p;
      continue;
    }
    Spec spec;
    while (*p == L'-' || *p == L'+' || *p == L' ' || *p == L'#' || *p == L'0') spec.flags += static_cast<char>(*p++);
    // A '*' width is read from the arguments before any '*' precision, as printf orders them. A
    // negative value means left-justify with its magnitude. INT32_MIN, whose negation does not
    // fit, becomes width 0.
    if (*p == L'*') {
      ++p;
      spec.width = va_arg(args, int);
      if (spec.width < 0) {
        spec.flags += '-';
        spec.width = spec.width == INT32_MIN ? 0 : -spec.width;
      }
    } else if (IsDigit(*p)) {
      spec.width = ReadNumber(p);
    }
    // A '.' with no digits after it gives precision 0, as in printf. A negative '*' precision is
    // treated as if none were given.
    if (*p == L'.') {
      ++p;
      if (*p == L'*') {
        ++p;
        spec.precision = va_arg(args, int);
        if (spec.precision < 0) spec.precision = -1;
      } else {
        spec.precision = ReadNumber(p);
      }
    }
    spec.length = ReadLength(p);
    // The conversion letter follows the length; a format ending here, as in "%5", throws.
    const wchar_t conversion = *p;
    if (!conversion) throw std::invalid_argument("incomplete conversion");
    ++p;
    switch (conversion) {
      case L'd':
      case L'i': {
        // Both %d and %i go to snprintf as 'd'. hh and h values arrive promoted to int and are cut
        // to signed char or short first, so 300 printed with %hhd shows 44.
        const char c = 'd';
        switch (spec.length) {
          case Length::Char: AppendNumber(out, spec, "", c, static_cast<int>(static_cast<signed char>(va_arg(args, int)))); break;
          case Length::Short: AppendNumber(out, spec, "", c, static_cast<int>(static_cast<short>(va_arg(args, int)))); break;
          case Length::Long64: AppendNumber(out, spec, "ll", c, va_arg(args, long long)); break;
          case Length::Size: AppendNumber(out, spec, "ll", c, static_cast<long long>(va_arg(args, std::ptrdiff_t))); break;
          // l, w and L land here and read a plain int.
          default: AppendNumber(out, spec, "", c, va_arg(args, int)); break;
        }
        break;
      }
      case L'u':
      case L'o':
      case L'x':
      case L'X': {
        // The letter passes to snprintf unchanged. hh and h cut the value to unsigned char or
        // unsigned short, so 300 printed with %hhx shows 2c.
        const char c = static_cast<char>(conversion);
        switch (spec.length) {
          case Length::Char: AppendNumber(out, spec, "", c, static_cast<unsigned>(static_cast<unsigned char>(va_arg(args, int)))); break;
          case Length::Short: AppendNumber(out, spec, "", c, static_cast<unsigned>(static_cast<unsigned short>(va_arg(args, int)))); break;
          case Length::Long64: AppendNumber(out, spec, "ll", c, va_arg(args, unsigned long long)); break;
          case Length::Size: AppendNumber(out, spec, "ll", c, static_cast<unsigned long long>(va_arg(args, std::size_t))); break;
          default: AppendNumber(out, spec, "", c, va_arg(args, unsigned)); break;
        }
        break;
      }
      case L'f':
      case L'F':
      case L'e':
      case L'E':
      case L'g':
      case L'G':
      case L'a':
      case L'A':
        // Only L reads a long double. Every other length reads a double, which is also what a
        // float argument is promoted to.
        if (spec.length == Length::LongDouble) {
          AppendNumber(out, spec, "L", static_cast<char>(conversion), va_arg(args, long double));
        } else {
          AppendNumber(out, spec, "", static_cast<char>(conversion), va_arg(args, double));
        }
        break;
      case L'p': {
        // %p ignores any flags, width or precision given and always uses "%.16llX": 16 upper-case
        // hex digits, zero-filled, so 0x1A0 prints as 00000000000001A0.
        Spec pointer;
        pointer.precision = 16;
        AppendNumber(out, pointer, "ll", 'X', static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(va_arg(args, void*))));
        break;
      }
      case L'c':
      case L'C': {
        // h forces a narrow character and l or w force a wide one. Without them %c is wide and %C
        // is narrow.
        const bool narrow = spec.length == Length::Short || (conversion == L'C' && spec.length != Length::Long32 && spec.length != Length::Wide);
        // A char or wchar_t argument arrives promoted to int.
        const int value = va_arg(args, int);
        // Precision never cuts a character, but width still pads it.
        spec.precision = -1;
        if (narrow) {
          const char c = static_cast<char>(value);
          // A narrow character is one byte decoded on its own as UTF-8.
          AppendText(out, Platform::FromUtf8(std::string_view(&c, 1)), spec);
        } else {
          const wchar_t c = static_cast<wchar_t>(value);
          AppendText(out, std::wstring_view(&c, 1), spec);
        }
        break;
      }
      case L's':
      case L'S': {
        // The same rule as for characters. h forces narrow UTF-8 text and l or w force wide text;
        // without them %s is wide and %S is narrow.
        const bool narrow = spec.length == Length::Short || (conversion == L'S' && spec.length != Length::Long32 && spec.length != Length::Wide);
        if (narrow) {
          AppendText(out, NarrowArgument(va_arg(args, const char*)), spec);
        } else {
          AppendText(out, WideArgument(va_arg(args, const wchar_t*)), spec);
        }
        break;
      }
      default:
        // Any other letter throws, %n included.
        throw std::invalid_argument("unsupported conversion");
    }
  }
  return out;
}

// va_end on the original list runs through End after FormatWideV has returned or thrown;
// FormatWideV itself only reads a copy.
std::wstring FormatWideText(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  struct End {
    va_list& list;
    ~End() { va_end(list); }
  } end{args};
  return FormatWideV(format, args);
}

}  // namespace Velqa::Telemetry
