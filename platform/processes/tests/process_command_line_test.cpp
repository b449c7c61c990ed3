#include "platform/processes/process_command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/core/command_line.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"

namespace {

// Splitting the line by the Windows rules gives back the program's Windows path
// and every argument the process got, blanks and quotes included.
TEST(ProcessCommandLine, SplitsBackIntoTheProgramAndItsArguments) {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::wstring> expected;
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t end = raw.find('\0', at);
    expected.push_back(Platform::FromUtf8(raw.substr(at, end - at)));
    at = end + 1;
  }
  ASSERT_FALSE(expected.empty());
  expected.front() = Platform::ToWindowsPath(std::filesystem::read_symlink("/proc/self/exe"));

  const LPWSTR line = GetCommandLineW();
  EXPECT_EQ(Platform::SplitCommandLine(line), expected);
  EXPECT_EQ(GetCommandLineW(), line) << "one buffer for the life of the process";
}

}  // namespace
