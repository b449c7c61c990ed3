/*
 * Checks where a child program's log lines land, depending on the command it receives. Each case
 * runs the cli_child helper in a fresh system root with a command, a service name and "log", then
 * reads the file the case names. The command log's text is compared whole once its time stamps are
 * removed.
 */
#include "cli/process_log_target.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "platform/testing/child_process.h"
#include "platform/testing/services.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;
using Platform::Testing::ChildProcess;
using Platform::Testing::HelperProgram;
using Platform::Testing::ReadText;

namespace {

// "start" logs into the service's own log; every other command (also one that
// names none, and none at all) into the command log, which names the command first.
TEST(ProcessLogTarget, StartWritesTheServiceLogEverythingElseTheCommandLog) {
  // Only the exact lower-case "start" counts: "Start" and an empty command both go to
  // TarvexCmd.log.
  const struct {
    const char* command;
    const char* service;
    const char* logFile;
    const char* expected;  // the log's lines, without their time stamps
  } cases[] = {
      {"start", "TarvexService2", "TarvexService2.log", nullptr},
      {"Start", "TarvexService", "TarvexCmd.log",
       "[info] Tarvex started with command: Start\r\n[info] line 1\r\n[info] line 2\r\n[error] line 3\r\n"
       "[error] line 4\r\n"},
      {"", "TarvexService", "TarvexCmd.log",
       "[info] Tarvex started with command: \r\n[info] line 1\r\n[info] line 2\r\n[error] line 3\r\n"
       "[error] line 4\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.command + "'");
    // A new root per case keeps one case's logs out of the next.
    Platform::Testing::TempSystemRoot root;
    ChildProcess child(HelperProgram("cli_child"), {c.command, c.service, "log"});
    EXPECT_EQ(child.Wait(), 0);
    const fs::path logs = root.DriveC() / "ProgramData" / "Tarvex SDK" / "logs";
    const std::string log = ReadText(logs / c.logFile);
    if (c.expected) {
      // Removes each bracketed stamp of the form [YYYY-MM-DD hh:mm:ss] together with the space
      // after it.
      const std::regex stamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
      EXPECT_EQ(std::regex_replace(log, stamp, ""), c.expected);
    } else {
      for (const char* line : {"line 1", "line 2", "line 3", "line 4"}) EXPECT_NE(log.find(line), std::string::npos) << log;
      EXPECT_EQ(log.find("line 0"), std::string::npos) << "Debug lines go to the debug log only";
      // A start writes no command log at all.
      EXPECT_FALSE(fs::exists(logs / "TarvexCmd.log"));
    }
  }
}

}  // namespace
