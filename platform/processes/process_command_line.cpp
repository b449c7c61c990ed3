/*
 * Builds a Windows-style command line for the running process from /proc. The program comes from
 * the /proc/self/exe link, turned into a quoted Windows path. The arguments come from
 * /proc/self/cmdline. GetCommandLineW builds the line on its first call and then keeps handing out
 * the same buffer.
 */
#include "platform/processes/process_command_line.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/core/command_line.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"

namespace {

std::wstring ReadCommandLine() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::error_code ec;
  std::wstring line = Platform::QuoteCommandLineArgument(
      Platform::ToWindowsPath(std::filesystem::read_symlink("/proc/self/exe", ec)), true);
  // Arguments after the program, each ended by a null.
  std::size_t at = raw.find('\0');
  while (at != std::string::npos && at + 1 < raw.size()) {
    const std::size_t end = raw.find('\0', at + 1);
    // An empty argument (two nulls in a row) gives an empty string, which is still quoted and
    // appended.
    const std::string argument = raw.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    line += L' ';
    line += Platform::QuoteCommandLineArgument(Platform::FromUtf8(argument), false);
    at = end;
  }
  return line;
}

}  // namespace

LPWSTR GetCommandLineW() {
  // A function-local static, so the line is read once and every caller gets a pointer into this
  // one string.
  static std::wstring line = ReadCommandLine();
  return line.data();
}
