#include "cli/command_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "cli/process_log_target.h"
#include "platform/testing/installed_copy.h"
#include "platform/testing/services.h"

namespace fs = std::filesystem;

namespace {

class CommandLog : public Platform::Testing::InstalledCopyTest {
 protected:
  static fs::path Drive() { return fs::path(std::getenv("TARVEX_SYSTEM_ROOT")) / "drive_c"; }
  static fs::path Logs() { return Drive() / "ProgramData" / "Tarvex SDK" / "logs"; }
  // The lines without their time stamps.
  static std::string ReadText(const fs::path& path) {
    return std::regex_replace(Platform::Testing::ReadText(path), std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )"), "");
  }
  // One line at each severity, tagged.
  static void LogAll(const std::string& tag) {
    const Logging::Logger logger("Tarvex", "some category");
    for (int severity = 0; severity <= 4; ++severity)
      Logging::Log(logger, static_cast<Logging::LogSeverity>(severity), "{} {}", tag, severity);
  }
};

// "LogLevel" is read at every line; texts outside the table count as "Information".
TEST_F(CommandLog, LevelIsReadForEveryLine) {
  if (!InCopy()) return;
  Velqa::Tarvex::InstallProcessLogTarget(L"check", L"TarvexService");
  for (const char* level : {"Debug", "Information", "Warning", "Error", "error", "Verbose"}) {
    WriteConfig(std::string("{\"LogLevel\": \"") + level + "\"}");
    LogAll(level);
  }
  WriteConfig("{}");
  LogAll("default");
  Logging::Flush();
  EXPECT_EQ(ReadText(Logs() / "TarvexCmd.log"),
            "[info] Tarvex started with command: check\r\n"
            "[debug] Debug 0\r\n[info] Debug 1\r\n[info] Debug 2\r\n[error] Debug 3\r\n[error] Debug 4\r\n"
            "[info] Information 1\r\n[info] Information 2\r\n[error] Information 3\r\n[error] Information 4\r\n"
            "[info] Warning 1\r\n[info] Warning 2\r\n[error] Warning 3\r\n[error] Warning 4\r\n"
            "[error] Error 3\r\n[error] Error 4\r\n"
            "[info] error 1\r\n[info] error 2\r\n[error] error 3\r\n[error] error 4\r\n"
            "[info] Verbose 1\r\n[info] Verbose 2\r\n[error] Verbose 3\r\n[error] Verbose 4\r\n"
            "[info] default 1\r\n[info] default 2\r\n[error] default 3\r\n[error] default 4\r\n");
  Velqa::Tarvex::ResetProcessLogCallbacks();
}

// A damaged configuration makes reading the level log a warning of its own;
// that must neither loop nor lose the line.
TEST_F(CommandLog, DamagedConfigurationStillLogs) {
  if (!InCopy()) return;
  WriteConfig("{\"LogLevel\": ");
  Velqa::Tarvex::InstallProcessLogTarget(L"check", L"TarvexService");
  Logging::LogError(Logging::Logger("Tarvex"), "after the damage");
  Logging::Flush();
  const std::string log = ReadText(Logs() / "TarvexCmd.log");
  EXPECT_NE(log.find("[info] Tarvex started with command: check\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[error] after the damage\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to load data from"), std::string::npos) << log;
  Velqa::Tarvex::ResetProcessLogCallbacks();
}

// When the file cannot be opened in the logs folder it goes to the temporary
// directory; a local-system process first creates its missing "SystemTemp" there, for itself only.
TEST_F(CommandLog, UnusableLogsFolderMovesTheLogToTheTemporaryDirectory) {
  if (!InCopy()) return;
  fs::create_directories(Logs() / "TarvexCmd.log");  // a folder where the file must go
  Velqa::Tarvex::InstallProcessLogTarget(L"check", L"TarvexService");
  Logging::Flush();
  const fs::path temp = ::geteuid() == 0 ? Drive() / "Windows" / "SystemTemp" : fs::path();
  if (temp.empty()) GTEST_SKIP() << "the temporary directory of a local-system process";
  EXPECT_EQ(ReadText(temp / "TarvexCmd.log"), "[info] Tarvex started with command: check\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Velqa::Tarvex::ResetProcessLogCallbacks();
}

TEST_F(CommandLog, LoggerIsEmptyWhenTheFileCannotBeOpened) {
  if (!InCopy()) return;
  fs::create_directories(Drive() / "folder");
  EXPECT_EQ(Velqa::Tarvex::CreateCommandLogger(L"C:\\folder"), nullptr);
  EXPECT_EQ(Velqa::Tarvex::CreateCommandLogger(L"C:\\bad<name>"), nullptr);
  EXPECT_NE(Velqa::Tarvex::CreateCommandLogger(L"C:\\folder\\TarvexCmd.log"), nullptr);
}

}  // namespace
