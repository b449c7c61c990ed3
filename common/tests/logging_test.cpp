/*
 * Drives the logging front end through a recording Sink installed with SetLogCallbacks. Write
 * stores each delivered message, and IsEnabled records the severity it was asked about and answers
 * from Sink::enabled. The tests show that a message is formatted only after IsEnabled agrees, that
 * the write and is-enabled callbacks must both be set, and that a format error falls back to the
 * raw format text. They also show how LogFunctionOf maps integer severities and that exceptions
 * from write or flush never escape. TearDown clears all callbacks so the next test starts with
 * none installed.
 */
#include "common/logging.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using Logging::LogSeverity;

namespace {

// Both loggers share a module. The second also carries a category, which reaches the sink as the
// category argument.
const Logging::Logger g_logger("Tarvex");
const Logging::Logger g_msgLogger("Tarvex", "Msg");

struct Written {
  LogSeverity level;
  std::string module;
  std::string category;
  std::string message;
};

// This state is shared by both callbacks through the void* context. asked lets a test check
// whether IsEnabled was consulted, and at which level.
struct Sink {
  std::vector<Written> written;
  std::vector<LogSeverity> asked;
  bool enabled = true;
  bool throwOnWrite = false;
  int flushes = 0;
};

void Write(void* context, LogSeverity level, const char* module, const char* category, const char* message) {
  auto* sink = static_cast<Sink*>(context);
  if (sink->throwOnWrite) throw std::runtime_error("disk full");
  sink->written.push_back({level, module, category, message});
}

bool IsEnabled(void* context, LogSeverity level, const char*, const char*) {
  auto* sink = static_cast<Sink*>(context);
  sink->asked.push_back(level);
  return sink->enabled;
}

// An argument that records whether it was ever formatted.
struct Probe {
  mutable bool* formatted;
};

}  // namespace

// Formatting a Probe sets the caller's flag, so a test can tell whether the message text was ever
// built.
template <>
struct fmt::formatter<Probe> : fmt::formatter<std::string_view> {
  auto format(const Probe& probe, fmt::format_context& ctx) const {
    *probe.formatted = true;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

class LoggingTest : public ::testing::Test {
 protected:
  void Install() {
    // The same Sink is the context for both write and is-enabled. The flush callback is a lambda
    // that counts calls.
    Logging::SetLogCallbacks(&m_sink, Write, IsEnabled, [this] { ++m_sink.flushes; });
  }
  void TearDown() override { Logging::SetLogCallbacks(nullptr, nullptr, nullptr, {}); }

  Sink m_sink;
};

TEST_F(LoggingTest, NothingIsFormattedOrWrittenWithoutWantedLevel) {
  bool formatted = false;
  // This is logged while no callbacks are installed, so nothing may be written and the Probe must
  // stay unformatted.
  Logging::Log(g_logger, LogSeverity::Error, "{}", Probe{&formatted});  // no callbacks yet
  Logging::Flush();
  Install();
  m_sink.enabled = false;
  Logging::LogDebug(g_logger, "{}", Probe{&formatted});
  EXPECT_FALSE(formatted);
  EXPECT_TRUE(m_sink.written.empty());
  // There is exactly one question, at Debug, and the disabled answer stops the message before the
  // Probe is formatted.
  EXPECT_EQ(m_sink.asked, std::vector<LogSeverity>{LogSeverity::Debug});

  // Half the callbacks is no callbacks.
  Logging::SetLogCallbacks(&m_sink, Write, nullptr, {});
  m_sink.enabled = true;
  Logging::LogError(g_logger, "x");
  Logging::SetLogCallbacks(&m_sink, nullptr, IsEnabled, {});
  Logging::LogError(g_logger, "x");
  EXPECT_TRUE(m_sink.written.empty());
  // The Flush at the top ran before Install, so it reached no counter.
  EXPECT_EQ(m_sink.flushes, 0);
}

TEST_F(LoggingTest, FormatsAndFallsBackToTheRawFormat) {
  Install();
  const std::wstring wide = L"C:\\Benutzer\\J\u00FCrgen";
  struct Case {
    std::string expected;
    std::function<void()> call;
  } cases[] = {
      {"a 1 -2 true text view str 18446744073709551615", [] {
         Logging::Log(g_logger, LogSeverity::Information, "a {} {} {} {} {} {} {}", 1, std::int64_t{-2}, true, "text",
                      std::string_view("view"), std::string("str"), UINT64_MAX);
       }},
      {"path C:\\Benutzer\\J\xC3\xBCrgen", [&] { Logging::Log(g_logger, LogSeverity::Information, "path {}", wide); }},
      {"[\xC3\xA4  ]", [] { Logging::Log(g_logger, LogSeverity::Information, "[{:<3}]", L"\u00E4"); }},
      {"[**ab]", [] { Logging::Log(g_logger, LogSeverity::Information, "[{:*>4.2}]", std::wstring(L"abc")); }},
      {"{} and {}", [] { Logging::Log(g_logger, LogSeverity::Information, "{} and {}", 1); }},
      {"[{:{}}]", [] { Logging::Log(g_logger, LogSeverity::Information, "[{:{}}]", "x", -3); }},
      {"bad {}", [] {
         // A lone high surrogate cannot be converted to UTF-8, so the whole message falls back to
         // the raw format text instead of throwing.
         Logging::Log(g_logger, LogSeverity::Information, "bad {}", std::wstring{wchar_t(0xD800)});
       }},
      {"{ kept as is", [] { Logging::Log(g_logger, LogSeverity::Information, std::string("{ kept as is")); }},
      {"warning {{}}", [] { Logging::LogWarning(g_logger, "warning {{}}"); }},
  };
  // Each case must produce exactly one write. A missing argument, a negative dynamic width or an
  // unconvertible wide string still writes the raw format rather than nothing.
  for (const auto& c : cases) {
    m_sink.written.clear();
    c.call();
    ASSERT_EQ(m_sink.written.size(), 1u) << c.expected;
    // Without arguments the text is not run through the formatter, so "{ kept as is" and "{{}}"
    // arrive unchanged.
    EXPECT_EQ(m_sink.written[0].message, c.expected);
    // Only the LogWarning case starts with "warning"; every other case logs at Information.
    EXPECT_EQ(m_sink.written[0].level, c.expected.starts_with("warning") ? LogSeverity::Warning
                                                                         : LogSeverity::Information);
  }
}

TEST_F(LoggingTest, LevelsModulesAndCategories) {
  Install();
  Logging::Log(g_msgLogger, LogSeverity::Critical, "stop {}", 4);
  Logging::LogWarning(g_logger, "w {}", 1);
  Logging::LogError(g_logger, std::string("e"));
  Logging::LogDebug(g_logger, "d");
  ASSERT_EQ(m_sink.written.size(), 4u);
  EXPECT_EQ(m_sink.written[0].level, LogSeverity::Critical);
  EXPECT_EQ(m_sink.written[0].category, "Msg");
  EXPECT_EQ(m_sink.written[0].module, "Tarvex");
  EXPECT_EQ(m_sink.written[1].level, LogSeverity::Warning);
  EXPECT_EQ(m_sink.written[2].level, LogSeverity::Error);
  EXPECT_EQ(m_sink.written[3].level, LogSeverity::Debug);
  // A logger built from a null module name reports an empty module.
  EXPECT_EQ(Logging::Logger(nullptr).Module(), "");
}

TEST_F(LoggingTest, LogFunctionMapsSeverities) {
  Install();
  // LogFunctionOf is instantiated on the logger object itself, which yields a plain function
  // pointer that logs under g_msgLogger's category.
  const Logging::LogFunction log = &Logging::LogFunctionOf<g_msgLogger>;
  struct Case {
    std::int32_t severity;
    bool written;
    LogSeverity level;
  } cases[] = {
      {0, true, LogSeverity::Debug},  {1, true, LogSeverity::Information}, {2, true, LogSeverity::Warning},
      {3, true, LogSeverity::Error},  {4, true, LogSeverity::Error},       {5, false, LogSeverity::Debug},
      {-1, false, LogSeverity::Debug},
  };
  for (const auto& c : cases) {
    m_sink.written.clear();
    m_sink.asked.clear();
    // Severities 0 to 3 map straight through and 4 maps to Error, not Critical. Values outside 0
    // to 4 are dropped before IsEnabled is even asked.
    log(static_cast<LogSeverity>(c.severity), "text {}");
    ASSERT_EQ(m_sink.written.size(), c.written ? 1u : 0u) << c.severity;
    if (!c.written) {
      EXPECT_TRUE(m_sink.asked.empty()) << c.severity;
      continue;
    }
    EXPECT_EQ(m_sink.asked, std::vector<LogSeverity>{c.level}) << c.severity;
    EXPECT_EQ(m_sink.written[0].level, c.level) << c.severity;
    // This path passes the text through unformatted, so the placeholder survives.
    EXPECT_EQ(m_sink.written[0].message, "text {}");
    EXPECT_EQ(m_sink.written[0].category, "Msg");
  }
}

TEST_F(LoggingTest, WriteFailuresStayInside) {
  Install();
  m_sink.throwOnWrite = true;
  // The sink's exception must be swallowed inside the logging code, on both the formatted path and
  // the function-pointer path.
  EXPECT_NO_THROW(Logging::LogError(g_logger, "e {}", 1));
  EXPECT_NO_THROW(Logging::LogFunctionOf<g_logger>(LogSeverity::Error, "e"));
  Logging::SetLogCallbacks(&m_sink, Write, IsEnabled, [] { throw std::runtime_error("flush"); });
  EXPECT_NO_THROW(Logging::Flush());
}

TEST_F(LoggingTest, SnapshotAndFlush) {
  Install();
  // The snapshot gives the same context for write and is-enabled because Install passed one
  // pointer for both.
  const auto callbacks = Logging::GetLogCallbacksV2();
  EXPECT_EQ(callbacks.writeContext, &m_sink);
  EXPECT_EQ(callbacks.isEnabledContext, &m_sink);
  EXPECT_EQ(callbacks.write, &Write);
  EXPECT_EQ(callbacks.isEnabled, &IsEnabled);
  Logging::Flush();
  EXPECT_EQ(m_sink.flushes, 1);
  Logging::SetLogCallbacks(nullptr, nullptr, nullptr, {});
  Logging::Flush();
  Logging::LogError(g_logger, "after");
  // After the callbacks are cleared, neither Flush nor logging reaches the old sink.
  EXPECT_EQ(m_sink.flushes, 1);
  EXPECT_TRUE(m_sink.written.empty());
  EXPECT_EQ(Logging::GetLogCallbacksV2().write, nullptr);
}
