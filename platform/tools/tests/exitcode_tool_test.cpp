// exitcode.exe run as an operator would, on helper programs of the process tests.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"

namespace {

using Platform::Testing::ChildProcess;
using Platform::Testing::HelperProgram;

// The result of one tool run: everything written to standard output, and the exit status the shell
// sees, i.e. only the low 8 bits.
struct ToolRun {
  std::string output;
  int shellCode;
};

// Starts exitcode.exe with `args`, reads its standard output to the end, then waits for the exit
// status.
ToolRun RunTool(const std::vector<std::string>& args) {
  ChildProcess tool(Platform::MachineProgram("exitcode.exe"), args);
  ToolRun run;
  run.output = tool.ReadAll();
  run.shellCode = tool.Wait();
  return run;
}

// Helper programs are named in Windows form because the tool passes the name on to CreateProcessW.
std::string WindowsForm(const std::filesystem::path& path) { return Platform::ToUtf8(Platform::ToWindowsPath(path)); }

TEST(ExitCodeTool, ShowsTheFullCodeAndExitsWithIt) {
  Platform::Testing::TempSystemRoot root;
  ASSERT_FALSE(Platform::MachineProgram("exitcode.exe").empty());
  // Each case gives the code the helper ends with, whether it ends by exit or by return, the line
  // the tool prints, and the low 8 bits the shell keeps. 40005 = 0x9c45 leaves 0x45, 0xC0FFEE01
  // leaves 0x01, and 256 = 0x100 leaves 0.
  const struct {
    const char* code;
    const char* how;
    const char* shown;
    int shellCode;
  } cases[] = {
      {"0", "exit", "EXIT_CODE: 0 (0x0)\n", 0},
      {"40005", "return", "EXIT_CODE: 40005 (0x9c45)\n", 0x45},
      {"0xC0FFEE01", "exit", "EXIT_CODE: 3237998081 (0xc0ffee01)\n", 0x01},
      {"256", "return", "EXIT_CODE: 256 (0x100)\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const ToolRun run = RunTool({WindowsForm(HelperProgram("exit_with")), c.code, c.how});
    EXPECT_EQ(run.output, c.shown);
    EXPECT_EQ(run.shellCode, c.shellCode);
  }
  // Nothing to run: the Win32 error is the code, and no code is shown.
  const ToolRun missing = RunTool({"C:\\missing.exe"});
  // The failure reason goes to standard error, so standard output stays empty.
  EXPECT_EQ(missing.output, "");
  EXPECT_EQ(missing.shellCode, static_cast<int>(ERROR_FILE_NOT_FOUND));
}

// The arguments reach the program as given: no shell sees them, and quoting
// for the Windows command line is undone exactly.
TEST(ExitCodeTool, PassesTheArgumentsUnchanged) {
  Platform::Testing::TempSystemRoot root;
  const auto out = root.Path() / "args";
  // Each argument covers one quoting case: a blank, an empty argument, a double quote, a trailing
  // backslash, shell substitution and a wildcard.
  const std::vector<std::string> args{"a b", "", "x\"y", "C:\\dir with blank\\", "$(touch pwned)", "*"};
  std::vector<std::string> toolArgs{WindowsForm(HelperProgram("write_args")), out.string()};
  toolArgs.insert(toolArgs.end(), args.begin(), args.end());
  const ToolRun run = RunTool(toolArgs);
  EXPECT_EQ(run.output, "EXIT_CODE: 0 (0x0)\n");
  std::ifstream in(out, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> written;
  // The helper writes NUL-terminated strings: the program name, each argument, then the current
  // folder. The slice between the first and the last must equal `args`.
  for (size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
    written.push_back(text.substr(at, end - at));
  ASSERT_EQ(written.size(), args.size() + 2) << "program name, the arguments, the current folder";
  EXPECT_EQ(std::vector<std::string>(written.begin() + 1, written.end() - 1), args);
  // No shell ran "$(touch pwned)", so the file must not exist.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

}  // namespace
