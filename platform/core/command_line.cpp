/*
 * Splits a wide command line into arguments, and quotes one argument so that the split gives it
 * back unchanged. The two functions follow the same rules: the program name is read and written
 * with quotes but no escapes, while later arguments use backslash runs before quotes as escapes
 * and toggle quoting on each unescaped quote.
 */
#include "platform/core/command_line.h"

namespace Platform {

std::vector<std::wstring> SplitCommandLine(std::wstring_view line) {
  std::vector<std::wstring> args;
  auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  if (i == line.size()) return args;

  // The program name takes no escapes.
  std::wstring program;
  if (line[i] == L'"') {
    ++i;
    while (i < line.size() && line[i] != L'"') program += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !blank(line[i])) program += line[i++];
  }
  args.push_back(std::move(program));

  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) break;
    std::wstring arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      // A run of backslashes counts only before a quote. 2n backslashes and a quote give n
      // backslashes, and the quote toggles quoting; 2n+1 give n backslashes and a literal quote
      // (so \\\" gives \"). Anywhere else the whole run is kept.
      if (line[i] == L'\\') {
        size_t slashes = 0;
        while (i < line.size() && line[i] == L'\\') ++slashes, ++i;
        if (i < line.size() && line[i] == L'"') {
          arg.append(slashes / 2, L'\\');
          if (slashes % 2) {
            arg += L'"';
            ++i;
          }
        } else {
          arg.append(slashes, L'\\');
        }
      } else if (line[i] == L'"') {
        // Inside quotes, "" yields one literal quote and leaves quoting on.
        if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          arg += L'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::wstring QuoteCommandLineArgument(const std::wstring& arg, bool program) {
  // An empty argument is never plain, since unquoted it would vanish into blank space.
  const bool plain = !arg.empty() && arg.find_first_of(program ? L" \t" : L" \t\"") == std::wstring::npos;
  if (plain) return arg;
  if (program) return L"\"" + arg + L"\"";  // the program name takes no escapes
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote: a\"b (one backslash)
    // becomes a\\\"b, which the split turns back into a\"b.
    out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, L'\\');
  return out + L"\"";
}

}  // namespace Platform
