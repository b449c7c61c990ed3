#pragma once
// Splitting a Windows command line into arguments, by the rules the C runtime
// applies before main: the program name ends at its closing quote or the first
// blank; later arguments honour quotes, backslashes before quotes and "" inside quotes.

#include <string>
#include <string_view>
#include <vector>

namespace Platform {

std::vector<std::wstring> SplitCommandLine(std::wstring_view commandLine);
// One argument as a command line must spell it for SplitCommandLine to give it
// back; the program name (`program`) takes quotes but no escapes.
std::wstring QuoteCommandLineArgument(const std::wstring& arg, bool program);

}  // namespace Platform
