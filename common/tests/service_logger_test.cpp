/*
 * Tests the service log built by ServiceLogger: the rule for the debug file name, the parsing of
 * level names for spdlog and for the behaviour protection module, and the files written under the
 * ProgramData logs folder of an installed copy. The ServiceLog fixture writes a JSON
 * configuration, creates the logger and registers ServiceLogWrite, ServiceLogIsEnabled and
 * FlushServiceLoggers as the Logging front-end's callbacks. Tests then log through Logging::Log or
 * directly on the logger, and read the files back. To change the running loggers, tests rewrite
 * the configuration and then call ApplyLogLevel or RecreateServiceLoggers. Messages carry a tag
 * and a severity digit so that each case's lines can be told apart in a shared file.
 */
#include "common/service_logger.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/di_objects.h"
#include "common/wardel_value_setter.h"
#include "platform/core/handles.h"
#include "platform/core/system_root.h"
#include "platform/testing/installed_copy.h"

namespace fs = std::filesystem;
using namespace Velqa;
using Logging::LogSeverity;

namespace {

// Lines from g_tarvex show only "[Tarvex]"; lines from g_msg add "[Msg]" in front of the message
// text.
const Logging::Logger g_tarvex("Tarvex");
const Logging::Logger g_msg("Tarvex", "Msg");

fs::path LogsFolder() { return Platform::SystemRoot() / "drive_c/ProgramData/Tarvex SDK/logs"; }

std::string ReadLog(const std::string& name) {
  // Binary mode keeps the CRLF line ends the tests match on.
  std::ifstream in(LogsFolder() / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Registered in place of the module's value setter, it keeps every (option, value) pair in call
// order.
class RecordingWardel : public IWardelValueSetter {
 public:
  void SetValue(std::uint32_t option, std::uint32_t value) override { values.emplace_back(option, value); }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> values;
};

}  // namespace

TEST(GetDebugLogPath, StemDebugExtension) {
  // ".debug" goes before the last extension of the file name, or is appended when there is none. A
  // dot in a folder name is ignored, and a name that starts with a dot counts as having no
  // extension.
  struct Case {
    std::wstring path, debug;
  } cases[] = {
      {L"C:\\logs\\TarvexService.log", L"C:\\logs\\TarvexService.debug.log"},
      {L"C:\\logs\\a.b.log", L"C:\\logs\\a.b.debug.log"},
      {L"C:\\logs.d\\noext", L"C:\\logs.d\\noext.debug"},
      {L"C:\\logs\\.hidden", L"C:\\logs\\.hidden.debug"},
      {L"plain.log", L"plain.debug.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDebugLogPath(c.path), c.debug);
}

TEST(ParseLogLevel, NamesAreExact) {
  // Names match case-sensitively, so "debug" and "" are unknown and fall back to the passed
  // default (trace, or 9 for the Wardel value). Wardel values: Debug 3, Information and Warning 2,
  // Error and FatalError 1, Off 0.
  struct Case {
    const char* name;
    spdlog::level::level_enum level;
    std::uint32_t wardel;
  } cases[] = {
      {"Debug", spdlog::level::debug, 3},    {"Information", spdlog::level::info, 2},
      {"Warning", spdlog::level::warn, 2},   {"Error", spdlog::level::err, 1},
      {"FatalError", spdlog::level::critical, 1}, {"Off", spdlog::level::off, 0},
      {"debug", spdlog::level::trace, 9},    {"", spdlog::level::trace, 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseLogLevel(c.name, spdlog::level::trace), c.level) << c.name;
    EXPECT_EQ(ParseWardelLogLevel(c.name, 9), c.wardel) << c.name;
  }
}

class ServiceLog : public Platform::Testing::InstalledCopyTest {
 protected:
  // The service log as the process entry installs it.
  void Start(const std::string& config, const std::wstring& name = L"TarvexService.log") {
    WriteConfig(config);
    m_logger = std::make_unique<ServiceLogger>(name);
    Logging::SetLogCallbacks(m_logger.get(), ServiceLogWrite, ServiceLogIsEnabled, FlushServiceLoggers);
  }
  // The callbacks are removed before the logger is destroyed, so no write can reach a freed
  // context. The DI objects are cleared for tests that registered one.
  void TearDown() override {
    Logging::SetLogCallbacks(nullptr, nullptr, nullptr, {});
    m_logger.reset();
    Tarvex::DiObjects::Clear();
  }
  // One message at each severity through the front-end, marked with `tag`.
  static void WriteEach(const std::string& tag) {
    // Severity 0 is Debug, 1 Information, 2 Warning, 3 Error and 4 Critical, as the expected digit
    // strings in the tests show.
    for (int severity = 0; severity <= 4; ++severity)
      Logging::Log(g_tarvex, static_cast<LogSeverity>(severity), "{} severity {}", tag, severity);
    Logging::Flush();
  }
  // Which severities of `tag` a log file holds, as digits.
  static std::string SeveritiesIn(const std::string& file, const std::string& tag) {
    const std::string text = ReadLog(file);
    std::string found;
    for (char severity = '0'; severity <= '4'; ++severity)
      if (Contains(text, tag + " severity " + severity)) found += severity;
    return found;
  }

  std::unique_ptr<ServiceLogger> m_logger;
};

TEST_F(ServiceLog, LinesFollowThePatternAndEndInCrLf) {
  // The file checks run only inside an installed copy; elsewhere the test returns at once.
  if (!InCopy()) return;
  Start("{}");
  Logging::Log(g_tarvex, LogSeverity::Information, "The service started {}.", "successfully");
  Logging::Log(g_msg, LogSeverity::Error, "Request {} failed", 7);
  Logging::Log(g_tarvex, LogSeverity::Critical, "Braces {} stay", "{}");
  m_logger->Log(LogSeverity::Warning, "Direct {} text");
  Logging::Flush();

  const std::string text = ReadLog("TarvexService.log");
  const std::string thread = std::to_string(GetCurrentThreadId());
  const std::string stamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )";
  // A front-end line is "[stamp] [level] [logger] [thread id: N] text" followed by CRLF. A
  // sub-logger name comes in brackets before the text, and a "{}" argument is not formatted again.
  // A direct write carries only the stamp and level, and its text is taken literally.
  const std::regex expected(stamp + R"(\[info\] \[Tarvex\] \[thread id: )" + thread +
                            R"(\] The service started successfully\.\r\n)" + stamp +
                            R"(\[error\] \[Tarvex\] \[thread id: )" + thread + R"(\] \[Msg\] Request 7 failed\r\n)" +
                            stamp + R"(\[critical\] \[Tarvex\] \[thread id: )" + thread +
                            R"(\] Braces \{\} stay\r\n)" + stamp + R"(\[warning\] Direct \{\} text\r\n)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;

  // Local time of the moment of writing.
  char today[16];
  const std::time_t now = std::time(nullptr);
  std::strftime(today, sizeof today, "[%Y-%m-%d ", std::localtime(&now));
  // The stamp is local time, so the file must begin with today's date.
  EXPECT_EQ(text.rfind(today, 0), 0u) << text;
  // At the default level no debug file is created.
  EXPECT_FALSE(fs::exists(LogsFolder() / "TarvexService.debug.log"));
}

TEST_F(ServiceLog, LevelSettingDecidesWhatEachFileReceives) {
  if (!InCopy()) return;
  Start("{}");
  // "{}" gives the default Information level (1234). Debug adds a second logger,
  // ServiceLoggerDebug, which writes all five severities to TarvexService.debug.log, and any other
  // level drops it. Lower-case "debug" is unknown and gives the same result as Information. Debug
  // is repeated after Off to show that the debug logger comes back.
  struct Case {
    const char* level;
    std::string main;
    std::string debug;  // "-": no debug logger
  } cases[] = {
      {"Debug", "1234", "01234"}, {"Information", "1234", "-"}, {"debug", "1234", "-"},
      {"Warning", "234", "-"},    {"Error", "34", "-"},         {"FatalError", "4", "-"},
      {"Off", "", "-"},           {"Debug", "1234", "01234"},   {"Information", "1234", "-"},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Each case gets a fresh tag, since all cases append to the same files.
    const std::string tag = "case" + std::to_string(index++);
    SCOPED_TRACE(tag + " " + c.level);
    WriteConfig(std::string(R"({"LogLevel":")") + c.level + "\"}");
    ApplyLogLevel();
    WriteEach(tag);
    // A direct Debug write reaches only the debug file, whatever the main level.
    m_logger->Log(LogSeverity::Debug, tag + " direct debug");
    Logging::Flush();
    EXPECT_EQ(SeveritiesIn("TarvexService.log", tag), c.main);
    EXPECT_EQ(static_cast<bool>(spdlog::get("ServiceLoggerDebug")), c.debug != "-");
    if (c.debug != "-") {
      EXPECT_EQ(SeveritiesIn("TarvexService.debug.log", tag), c.debug);
      EXPECT_TRUE(Contains(ReadLog("TarvexService.debug.log"), tag + " direct debug"));
    }
    EXPECT_FALSE(Contains(ReadLog("TarvexService.log"), tag + " direct debug")) << "debug never reaches the main file";
  }
  EXPECT_TRUE(fs::exists(LogsFolder() / "TarvexService.debug.log")) << "a dropped debug log stays on disk";
  // The unknown name was reported once for each of its two parses, through the log library alone.
  const std::string main = ReadLog("TarvexService.log");
  const std::string report = "] [warning] Can't recognise debug as logging level\r\n";
  std::size_t reports = 0;
  // Each search restarts one past the previous hit, so every occurrence is counted once.
  for (auto at = main.find(report); at != std::string::npos; at = main.find(report, at + 1)) ++reports;
  EXPECT_EQ(reports, 2u);
}

TEST_F(ServiceLog, LevelAtStartUp) {
  if (!InCopy()) return;
  // An empty name selects Tarvex.log, with Tarvex.debug.log beside it.
  Start(R"({"LogLevel":"Debug"})", L"");
  WriteEach("start");
  EXPECT_EQ(SeveritiesIn("Tarvex.log", "start"), "1234") << "an empty name gives Tarvex.log";
  EXPECT_EQ(SeveritiesIn("Tarvex.debug.log", "start"), "01234");
}

TEST_F(ServiceLog, LevelOffAtStartUpMakesNoDebugFile) {
  if (!InCopy()) return;
  Start(R"({"LogLevel":"Off"})");
  WriteEach("off");
  EXPECT_EQ(SeveritiesIn("TarvexService.log", "off"), "");
  EXPECT_FALSE(fs::exists(LogsFolder() / "TarvexService.debug.log"));
}

TEST_F(ServiceLog, RotatesIntoFiveNumberedFiles) {
  if (!InCopy()) return;
  // 400 lines of more than 60 characters hold far more than six files of 2000 bytes, so rotation
  // runs through all five numbered backups. The debug file also receives Information lines and
  // rotates the same way.
  Start(R"({"LogLevel":"Debug","LogMaxFileSize":2000})");
  const std::string filler(60, 'x');
  for (int i = 0; i < 400; ++i) Logging::Log(g_tarvex, LogSeverity::Information, "line {} {}", i, filler);
  Logging::Flush();
  for (const char* stem : {"TarvexService", "TarvexService.debug"}) {
    for (const char* number : {"", ".1", ".2", ".3", ".4", ".5"}) {
      // The number goes before ".log", as in TarvexService.1.log and TarvexService.debug.1.log.
      const fs::path file = LogsFolder() / (std::string(stem) + number + ".log");
      ASSERT_TRUE(fs::exists(file)) << file;
      EXPECT_LE(fs::file_size(file), 2000u) << file;
    }
    EXPECT_FALSE(fs::exists(LogsFolder() / (std::string(stem) + ".6.log")));
  }
  // The newest line stays in the unnumbered file.
  EXPECT_TRUE(Contains(ReadLog("TarvexService.log"), "line 399 "));
  EXPECT_TRUE(Contains(ReadLog("TarvexService.1.log"), "line 3"));
}

TEST_F(ServiceLog, RecreationAlternatesNamesAndContinuesTheFiles) {
  if (!InCopy()) return;
  Start(R"({"LogLevel":"Debug"})");
  WriteEach("before");
  // Each re-creation switches between the plain names and the "New" names, and the old loggers
  // leave spdlog's registry. The same files are appended to, so lines from all three tags end up
  // in them.
  RecreateServiceLoggers();
  EXPECT_EQ(spdlog::default_logger()->name(), "ServiceLoggerNew");
  EXPECT_TRUE(spdlog::get("ServiceLoggerDebugNew"));
  EXPECT_FALSE(spdlog::get("ServiceLogger"));
  EXPECT_FALSE(spdlog::get("ServiceLoggerDebug"));
  WriteEach("middle");
  RecreateServiceLoggers();
  EXPECT_EQ(spdlog::default_logger()->name(), "ServiceLogger");
  EXPECT_TRUE(spdlog::get("ServiceLoggerDebug"));
  EXPECT_FALSE(spdlog::get("ServiceLoggerNew"));
  WriteEach("after");
  for (const char* tag : {"before", "middle", "after"}) {
    EXPECT_EQ(SeveritiesIn("TarvexService.log", tag), "1234") << tag;
    EXPECT_EQ(SeveritiesIn("TarvexService.debug.log", tag), "01234") << tag;
  }
  // A new size holds from the re-creation on.
  WriteConfig(R"({"LogLevel":"Debug","LogMaxFileSize":1000})");
  RecreateServiceLoggers();
  // The files already hold the earlier tagged lines, so 20 more exceed 1000 bytes and force a
  // first rotation of both files.
  for (int i = 0; i < 20; ++i) Logging::Log(g_tarvex, LogSeverity::Information, "filling line {}", i);
  Logging::Flush();
  EXPECT_TRUE(fs::exists(LogsFolder() / "TarvexService.1.log"));
  EXPECT_TRUE(fs::exists(LogsFolder() / "TarvexService.debug.1.log"));
}

TEST_F(ServiceLog, FailedRecreationKeepsTheWorkingLoggers) {
  if (!InCopy()) return;
  Start("{}");
  // A size of 0 or -1 makes re-creation throw, while the running loggers stay registered and keep
  // writing.
  WriteConfig(R"({"LogMaxFileSize":0})");
  EXPECT_ANY_THROW(RecreateServiceLoggers());
  EXPECT_EQ(spdlog::default_logger()->name(), "ServiceLogger");
  WriteEach("still");
  EXPECT_EQ(SeveritiesIn("TarvexService.log", "still"), "1234");
  WriteConfig(R"({"LogMaxFileSize":-1})");
  EXPECT_ANY_THROW(RecreateServiceLoggers());
  WriteConfig("{}");
  // The next good re-creation still takes the "New" names, so the failed attempts did not advance
  // the alternation.
  RecreateServiceLoggers();
  EXPECT_EQ(spdlog::default_logger()->name(), "ServiceLoggerNew");
}

TEST_F(ServiceLog, FlushLevelWritesThroughAtOnce) {
  if (!InCopy()) return;
  // With interval 0 and flush level Error, a Warning stays buffered until an Error line flushes it
  // together with everything before it.
  Start(R"({"LogFlushInterval":0,"LogFlushLevel":"Error"})");
  Logging::Log(g_tarvex, LogSeverity::Warning, "buffered warning");
  EXPECT_FALSE(Contains(ReadLog("TarvexService.log"), "buffered warning"));
  Logging::Log(g_tarvex, LogSeverity::Error, "flushing error");
  const std::string text = ReadLog("TarvexService.log");
  EXPECT_TRUE(Contains(text, "buffered warning") && Contains(text, "flushing error")) << text;
}

TEST_F(ServiceLog, EmptyFlushLevelLeavesItToThePeriodicFlush) {
  if (!InCopy()) return;
  // An empty flush level lets no severity trigger a flush. The line appears only after the
  // 1-second periodic flush, which is polled for up to 50 × 100 ms.
  Start(R"({"LogFlushInterval":1,"LogFlushLevel":""})");
  Logging::Log(g_tarvex, LogSeverity::Critical, "waits for the flush thread");
  EXPECT_FALSE(Contains(ReadLog("TarvexService.log"), "waits for the flush thread"));
  for (int i = 0; i < 50 && !Contains(ReadLog("TarvexService.log"), "waits for the flush thread"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Contains(ReadLog("TarvexService.log"), "waits for the flush thread"));
}

TEST_F(ServiceLog, DirectWritesOfOddSeverities) {
  if (!InCopy()) return;
  Start(R"({"LogLevel":"Debug"})");
  // An empty Information message writes no line, and severity 7 is replaced by a warning that
  // names it. regex_match over the whole file shows that each file holds exactly that one line.
  m_logger->Log(LogSeverity::Information, "");
  m_logger->Log(static_cast<LogSeverity>(7), "dropped text");
  FlushServiceLoggers();
  for (const char* file : {"TarvexService.log", "TarvexService.debug.log"}) {
    const std::string text = ReadLog(file);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[[^\]]+\] \[warning\] Unknown log severity: 7\r\n)"))) << text;
  }
}

TEST_F(ServiceLog, CallbacksWithoutContextDoNothing) {
  if (!InCopy()) return;
  Start("{}");
  // A null context is never enabled and its writes are dropped; with a context, the default
  // Information level decides.
  EXPECT_FALSE(ServiceLogIsEnabled(nullptr, LogSeverity::Critical, "Tarvex", ""));
  EXPECT_TRUE(ServiceLogIsEnabled(m_logger.get(), LogSeverity::Information, "Tarvex", ""));
  EXPECT_FALSE(ServiceLogIsEnabled(m_logger.get(), LogSeverity::Debug, "Tarvex", ""));
  ServiceLogWrite(nullptr, LogSeverity::Critical, "Tarvex", "", "no context");
  FlushServiceLoggers();
  EXPECT_EQ(ReadLog("TarvexService.log"), "");
}

TEST_F(ServiceLog, LevelReachesTheBehaviourProtectionModule) {
  if (!InCopy()) return;
  Start("{}");
  WriteConfig(R"({"LogLevel":"Debug"})");
  ApplyLogLevel();  // no module service registered: nothing to tell
  auto wardel = std::make_shared<RecordingWardel>();
  // Once registered in the DI objects, the setter is found by ApplyLogLevel.
  Tarvex::DiObjects::Register<IWardelValueSetter>(wardel);
  for (const char* level : {"Debug", "Warning", "Off", "Bogus"}) {
    WriteConfig(std::string(R"({"LogLevel":")") + level + "\"}");
    ApplyLogLevel();
  }
  using Pair = std::pair<std::uint32_t, std::uint32_t>;
  // Option 6 receives the mapped level on each call. The unknown "Bogus" sends 1 and is reported
  // in the main log.
  EXPECT_EQ(wardel->values, (std::vector<Pair>{{6, 3}, {6, 2}, {6, 0}, {6, 1}}));
  Logging::Flush();
  EXPECT_TRUE(Contains(ReadLog("TarvexService.log"), "Can't recognize Bogus as a valid Wardel logging level"));
}
