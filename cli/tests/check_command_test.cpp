// "tarvex.exe check" of an installed build, run as an operator would, through
// the machine's exitcode.exe, which shows the full code a shell cuts to 8 bits.
#include <cstdio>
#include <functional>

#include "cli/tests/tarvex_exe_fixture.h"

namespace TarvexExe {
namespace {

class CheckCommandTest : public TarvexExeTest {
 protected:
  struct Outcome {
    unsigned long code = 0;  // the full code exitcode.exe reports
    int shellCode = -1;      // what a shell sees of it
    std::string output;      // what tarvex.exe printed
  };

  Outcome RunCheck() {
    ChildProcess tool(InstallFolder() / "exitcode.exe", {Platform::ToUtf8(Platform::ToWindowsPath(Program())), "check"});
    Outcome outcome;
    outcome.output = tool.ReadAll();
    outcome.shellCode = tool.Wait();
    const auto at = outcome.output.rfind("EXIT_CODE: ");
    if (at == std::string::npos || std::sscanf(outcome.output.c_str() + at, "EXIT_CODE: %lu", &outcome.code) != 1) {
      ADD_FAILURE() << "no exit code in: " << outcome.output;
      return outcome;
    }
    outcome.output.erase(at);
    return outcome;
  }

  fs::path SystemWintrust() const { return m_root.DriveC() / "Windows" / "System32" / "wintrust.dll"; }
  fs::path ConfigFile() const { return InstallFolder() / "TvxInstall.config"; }
  size_t CommandLogCount(const std::string& pattern) const {
    return CountMatching(LogMessages(LogsFolder() / "TarvexCmd.log"), pattern);
  }
};

// A wintrust.dll beside the program (every module of the build is installed
// there) must not stand in for the system's.
TEST_F(CheckCommandTest, CatalogSupportComesFromTheSystemsWintrustOnly) {
  ASSERT_TRUE(fs::exists(InstallFolder() / "wintrust.dll"));
  const fs::path switchFile = m_root.Path() / "os" / "wintrust-missing";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    unsigned long code;
  } cases[] = {
      {"default machine", [] {}, 0},
      {"machine without wintrust.dll",
       [&] {
         fs::create_directories(switchFile.parent_path());
         WriteFileNow(switchFile, "");
       },
       40005},
      {"wintrust.dll without the SHA-2 context call",
       [&] {
         fs::remove(switchFile);
         fs::create_directories(SystemWintrust().parent_path());
         fs::copy_file(HelperProgram("wintrust_sha1_only.dll"), SystemWintrust(), fs::copy_options::overwrite_existing);
       },
       40005},
  };
  size_t refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const Outcome outcome = RunCheck();
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.shellCode, static_cast<int>(c.code & 0xFF));
    EXPECT_EQ(outcome.output, "");
    if (c.code != 0) ++refusals;
    EXPECT_EQ(CommandLogCount("SHA2 not supported!"), refusals);
  }
  EXPECT_FALSE(fs::exists(ConfigFile()));
}

// The configuration is only judged: whatever the verdict, the file stays as it
// was and nothing of it is applied.
TEST_F(CheckCommandTest, AnInstallConfigurationMustParseAndResolve) {
  fs::create_directories(m_root.DriveC() / "OldQuarantine");
  fs::create_directories(m_root.DriveC() / "Files");
  WriteFileNow(m_root.DriveC() / "Files" / "plain.txt", "not a folder");
  const struct {
    const char* text;
    unsigned long code;
  } cases[] = {
      {R"({"TrustedProcesses": ["C:\\Program Files\\Tarvex SDK\\tarvex.exe", "C:\\Missing\\app.exe"]})", 13},
      {R"({"ProtectedFolders": ["C:\\Missing"]})", 13},
      {R"({"QuarantineSourcePath": "C:\\Files\\plain.txt"})", 13},
      {R"({"TrustedProcesses": ["C:\\Program Files\\Tarvex SDK\\tarvex.exe"],)", 13},
      {"", 13},
      {R"({"ProductType": "x", "TrustedProcesses": ["C:\\Program Files\\Tarvex SDK\\tarvex.exe"],
          "ProtectedFolders": ["C:\\ProgramData"], "ProtectedRegistryKeys": ["HKLM\\SOFTWARE\\Tarvex"],
          "QuarantineSourcePath": "C:\\OldQuarantine"})",
       0},
      {R"({"QuarantineSourcePath": "C:\\NotThereYet"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFileNow(ConfigFile(), c.text);
    const Outcome outcome = RunCheck();
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.shellCode, static_cast<int>(c.code));
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(ReadText(ConfigFile()), c.text);
  }
  EXPECT_EQ(CommandLogCount("InstallConfig: Failed to canonicalize <C:\\\\Missing\\\\app\\.exe>\\. Error <.*>"), 1u);
  EXPECT_EQ(ReadText(InstallFolder() / "Tarvex.json").find("ProductType"), std::string::npos);
}

// A failure that is no verdict prints the error and exits with its code.
TEST_F(CheckCommandTest, AConfigurationThatCannotBeLookedAtGivesTheSystemError) {
  // A link to itself: the look for a left-over backup fails with 1921.
  fs::create_symlink("TvxInstall.config.deleted", InstallFolder() / "TvxInstall.config.deleted");
  const Outcome outcome = RunCheck();
  EXPECT_EQ(outcome.code, 1921u);
  EXPECT_EQ(outcome.shellCode, 1921 & 0xFF);
  EXPECT_TRUE(outcome.output.starts_with("Check command failed. Error: ")) << outcome.output;
  EXPECT_TRUE(outcome.output.ends_with(", error code: 1921\n")) << outcome.output;
  EXPECT_NE(outcome.output.find("TvxInstall.config.deleted"), std::string::npos) << outcome.output;
}

}  // namespace
}  // namespace TarvexExe
