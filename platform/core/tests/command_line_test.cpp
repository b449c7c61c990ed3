/*
 * Checks that Platform::SplitCommandLine splits a command line into arguments. The program name
 * ends at its first unquoted blank, and quotes there only group. Later arguments follow the quote
 * and backslash rules, and empty or all-blank lines give no arguments.
 */
#include "platform/core/command_line.h"

#include <gtest/gtest.h>

namespace {

TEST(CommandLine, SplitsAsTheRuntimeDoes) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> args;
  };
  // Odd backslashes before a quote give a literal quote: three and a quote give one backslash and
  // a quote. Two and a quote give one backslash and open a quoted group.
  const Case cases[] = {
      {L"\"C:\\Program Files\\Tarvex SDK\\tarvex.exe\" start TarvexService",
       {L"C:\\Program Files\\Tarvex SDK\\tarvex.exe", L"start", L"TarvexService"}},
      {L"  C:\\x.exe   a\tb  ", {L"C:\\x.exe", L"a", L"b"}},
      {L"C:\\dir\\\"x.exe\" a", {L"C:\\dir\\\"x.exe\"", L"a"}},  // the program name takes no escapes
      {L"x \"a b\" c\"d e\"f", {L"x", L"a b", L"cd ef"}},
      {L"x a\\\\\\\"b c\\\\\"d e\" f\\g", {L"x", L"a\\\"b", L"c\\d e", L"f\\g"}},
      {L"x \"\" \"a\"\"b\"", {L"x", L"", L"a\"b"}},
      {L"", {}},
      {L"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Platform::SplitCommandLine(c.line), c.args) << Platform::SplitCommandLine(c.line).size();
}

}  // namespace
