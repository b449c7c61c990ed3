#include "cli/unhandled_exception.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "common/os_info.h"
#include "platform/core/text.h"
#include "platform/processes/os_version.h"
#include "platform/testing/child_process.h"
#include "platform/testing/services.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;
using Platform::Testing::ChildProcess;
using Platform::Testing::HelperProgram;
using Platform::Testing::ReadText;

namespace {

// `kill -SEGV` of a process that runs the program's start-up: the filter of the
// emulated Windows build logs the thread into the process's log; on builds
// 14393 to 18363 another process writes "tarvex.exe.<pid>.dmp" for the owner only.
TEST(UnhandledExceptionFilters, BuildChoosesTheFilterAndItsDump) {
  const struct {
    DWORD build;
    const char* command;
    const char* logFile;
    bool dump;
  } cases[] = {
      {17763, "console", "TarvexCmd.log", true},
      {17763, "start", "TarvexService.log", true},
      {19045, "console", "TarvexCmd.log", false},
      {14392, "start", "TarvexService.log", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.build) + " " + c.command);
    Platform::Testing::TempSystemRoot root;
    Platform::OsVersion version;
    version.build = c.build;
    Platform::WriteOsVersion(version);

    ChildProcess child(HelperProgram("cli_child"), {c.command, "TarvexService", "crash"});
    std::string pid;
    ASSERT_TRUE(child.ReadLine(pid));
    child.Kill(SIGSEGV);
    EXPECT_EQ(child.Wait(), -SIGSEGV);

    const fs::path data = root.DriveC() / "ProgramData";
    const std::string log = ReadText(data / "Tarvex SDK" / "logs" / c.logFile);
    const std::string filter = c.dump ? "UnhandledException" : "FlushLogOnlyOnUnhandledException";
    // `kill` picks any thread of the process to take the signal, so any thread id may follow.
    const std::string line = "Tarvex Received unhandled exception " + filter + " in thread ";
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(log[at + line.size()]))) << log;
    const fs::path wer = data / "Tarvex SDK WER";
    const fs::path dump = wer / Velqa::GetOwnVersion("0.0.0.0") / "tarvex.exe" / ("tarvex.exe." + pid + ".dmp");
    EXPECT_EQ(fs::is_regular_file(dump), c.dump);
    if (c.dump) {
      struct stat st {};
      ASSERT_EQ(::stat(dump.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      for (fs::path folder = dump.parent_path(); folder != data; folder = folder.parent_path()) {
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
      }
    } else {
      EXPECT_FALSE(fs::exists(wer));
    }
  }
}

}  // namespace
