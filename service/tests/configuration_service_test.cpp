/*
 * Tests the configuration service by sending requests through its HandleMessage, with a fixture
 * that stands in for what the dispatcher supplies: a recording security checker, a process helper
 * that records starts, a stop callback that is counted and an event sink that counts the
 * announcements. Most tests run only inside an installed copy (InCopy()) and return early
 * otherwise. They read the results through getters, the stored configuration, the log files and
 * the recorded calls. The areas covered are the check order, the JSON conversion rules, range and
 * length limits, update URL normalisation, log levels, proxy storage with restart, and threat
 * categories.
 */
#include "service/configuration_service.h"
#include "service/request_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/product_settings.h"
#include "common/service_logger.h"
#include "common/testing/log_capture.h"
#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/processes/process.h"
#include "platform/testing/installed_copy.h"
#include "service/tests/recording_checker.h"

namespace Velqa::Tarvex {
namespace {

namespace fs = std::filesystem;
using Testing::RecordingChecker;
using ::testing::StartsWith;

// Records every start and then either throws a Win32-category system_error with failWith as its
// code or returns 4242 as the process id, which the proxy test later finds in the service log.
class RecordingProcessHelper : public ProcessHelper {
 public:
  struct Start {
    std::wstring path, arguments;
    DWORD flags;
  };
  DWORD StartProcess(const std::wstring& path, const std::wstring& arguments, DWORD flags) override {
    // The start is recorded before the throw, so a failed start still counts: the proxy test
    // expects three starts after one set, one failed set and one clear.
    starts.push_back({path, arguments, flags});
    if (failWith)
      throw std::system_error(std::error_code(static_cast<int>(failWith), Platform::Win32Category()), "no start");
    return 4242;
  }
  std::vector<Start> starts;
  DWORD failWith = 0;
};

// Reads the whole file as raw bytes, so CR LF and UTF-8 sequences stay as they were written.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The folder where the service logger writes TarvexService.log and TarvexService.debug.log, below
// the test's system root.
fs::path LogsFolder() { return Platform::SystemRoot() / "drive_c/ProgramData/Tarvex SDK/logs"; }

// The service as the dispatcher holds it: a checker that allows, a recording
// process helper and a sink that counts the announcements.
class ConfigurationTest : public Platform::Testing::InstalledCopyTest {
 protected:
  // Can be called again by a test to replace the service, as the threat category test does with
  // engine wiring. An empty HostWiring leaves the service without an engine. The sink asserts that
  // every announcement is "configuration"/"ConfigurationChanged" with null data, and it returns
  // the running count.
  void Make(const HostWiring& engine = {}) {
    m_service = std::make_shared<ConfigurationService>([this] { ++m_stops; }, engine, m_helper);
    m_service->SetEventCallback([this](const std::string& service, const std::string& event, const Json::Value& data) {
      EXPECT_EQ(service, "configuration");
      EXPECT_EQ(event, "ConfigurationChanged");
      EXPECT_TRUE(data.isNull());
      return ++m_events;
    });
    // The checker is set after construction, so a test can later set it to null to test the
    // service with no checker.
    m_service->securityChecker = m_checker;
  }
  void SetUp() override {
    InstalledCopyTest::SetUp();
    // Outside an installed copy m_service stays null, which is why every test returns before
    // touching it.
    if (InCopy()) Make();
  }
  void TearDown() override {
    // The callbacks hold the raw m_logger pointer, so they are unhooked before the logger is
    // destroyed.
    Logging::SetLogCallbacks(nullptr, nullptr, nullptr, {});
    m_logger.reset();
    DiObjects::Clear();
  }

  Json::Value Call(const std::string& method, const Json::Value& parameters = Json::Value(), bool replayed = false) {
    // 4711 is the caller id the checker records and the tests expect back in each recorded call.
    return m_service->HandleMessage(method, parameters, 4711, replayed);
  }
  // A reply without "result" yields a null value, which the conversion tests rely on.
  Json::Value Get(const std::string& method) { return Call(method)["result"]; }
  static Json::Value Value(const Json::Value& value) {
    Json::Value parameters(Json::objectValue);
    parameters["value"] = value;
    return parameters;
  }
  // The failure's text, with the system error's code in front ("87 ...").
  std::string Failure(const std::string& method, const Json::Value& parameters = Json::Value(), bool replayed = false) {
    try {
      Call(method, parameters, replayed);
    } catch (const std::system_error& e) {
      return std::to_string(e.code().value()) + " " + e.what();
    } catch (const std::exception& e) {
      return e.what();
    }
    // A successful call yields text that no expected prefix matches, so the assertion fails
    // visibly.
    return "no failure";
  }
  // The service log as the process entry installs it.
  void StartServiceLog() {
    m_logger = std::make_unique<ServiceLogger>(L"TarvexService.log");
    // The callbacks receive a raw pointer to m_logger; the fixture keeps ownership and TearDown
    // unhooks the callbacks.
    Logging::SetLogCallbacks(m_logger.get(), ServiceLogWrite, ServiceLogIsEnabled, FlushServiceLoggers);
  }

  std::shared_ptr<RecordingChecker> m_checker = std::make_shared<RecordingChecker>();
  std::shared_ptr<RecordingProcessHelper> m_helper = std::make_shared<RecordingProcessHelper>();
  std::shared_ptr<ConfigurationService> m_service;
  std::unique_ptr<ServiceLogger> m_logger;
  // Counts the calls of the event callback, that is, the announced changes.
  int m_events = 0;
  // Counts the calls of the stop callback that the service receives at construction.
  int m_stops = 0;
};

TEST_F(ConfigurationTest, SettersRunTheirCheckFirstAndUnknownNamesFail) {
  if (!InCopy()) return;
  EXPECT_EQ(m_service->GetName(), "configuration");
  // Each setter paired with the check strength it must ask for. Every check must carry caller 4711
  // and the action "configuration.change".
  const std::pair<const char*, const char*> setters[] = {
      {"SetErrorTelemetryEnabled", "Admin"}, {"SetCrashTelemetryEnabled", "Admin"},
      {"SetDefaultUpdateUrl", "Secure"},     {"SetDebugLogEnabled", "Admin"},
      {"SetEnabledLogLevel", "Admin"},       {"SetLogMaxFileSize", "Admin"},
      {"SetProductType", "Admin"},           {"PrefixList_Set", "Secure"},
      {"SetProxySettings", "Secure"},        {"ClearProxy", "Secure"},
      {"SetSkipUpdateRevocationCheckFailures", "Secure"},
  };
  // A refusal comes before the parameter, which would not convert.
  m_checker->refuse = true;
  // Neither "value" as an object nor a numeric prefixList converts, so each setter would fail on
  // its parameter if it did not run the check first.
  Json::Value unconvertible = Value(Json::Value(Json::objectValue));
  unconvertible["prefixList"] = 7;
  for (const auto& [method, check] : setters) {
    m_checker->calls.clear();
    EXPECT_THAT(Failure(method, unconvertible), StartsWith("5 refused by the test")) << method;
    // Exactly one check per setter, so a setter that checks twice or with another strength fails
    // here.
    const std::vector<RecordingChecker::Call> expected = {{check, 4711, "configuration.change"}};
    EXPECT_EQ(m_checker->calls, expected) << method;
  }
  m_checker->calls.clear();
  // Getters answer with a "result" member without consulting the checker, even while it refuses.
  for (const char* getter : {"GetErrorTelemetryEnabled", "OemCustomerUiPath", "GetDefaultUpdateUrl", "GetLogMaxFileSize",
                             "PrefixList_Get", "GetProxySettings", "GetSkipUpdateRevocationCheckFailures"})
    EXPECT_TRUE(Call(getter).isMember("result")) << getter;
  EXPECT_TRUE(m_checker->calls.empty()) << "getters are not checked";

  // Method names match exactly and with case, so a wrong case, a typo or the empty name ends in
  // the "Method not found" text with the name in parentheses.
  for (const char* name : {"SetFoo", "getProductType", "GetProductTyp", ""})
    EXPECT_THAT(Failure(name), StartsWith(std::string("127 Method not found (") + name + ")."));
  EXPECT_EQ(m_events, 0);
}

TEST_F(ConfigurationTest, ReplayedSettersSkipTheCheckAndNoCheckerRefuses) {
  if (!InCopy()) return;
  m_checker->refuse = true;
  // As the message recorder replays them, in a batch that passed the secure check.
  ReplayScope batch({CheckStrength::CheckSecureAction, 4711, 1});
  // A replayed call returns null and leaves the checker untouched, although refuse is set.
  EXPECT_TRUE(Call("SetProductType", Value("replayed"), true).isNull());
  EXPECT_TRUE(m_checker->calls.empty());
  EXPECT_EQ(Get("GetProductType").asString(), "replayed");

  // Without a checker, a direct setter is refused rather than allowed, while replayed setters
  // still pass; the two replayed sets account for the two events.
  m_service->securityChecker = nullptr;
  EXPECT_THAT(Failure("SetProductType", Value("direct")), StartsWith("5 Administrator rights required"));
  EXPECT_EQ(Get("GetProductType").asString(), "replayed") << "nothing changed";
  EXPECT_TRUE(Call("SetProductType", Value("again replayed"), true).isNull());
  EXPECT_EQ(Get("GetProductType").asString(), "again replayed");
  EXPECT_EQ(m_events, 2);
}

TEST_F(ConfigurationTest, ParametersConvertWithTheJsonRules) {
  if (!InCopy()) return;
  Logging::Testing::LogCapture log;
  EXPECT_TRUE(Get("GetErrorTelemetryEnabled").asBool()) << "default";
  // An object without "value" reads as null, and null converts to false under the library's rules.
  EXPECT_TRUE(Call("SetErrorTelemetryEnabled", Json::Value(Json::objectValue)).isNull());
  EXPECT_FALSE(Get("GetErrorTelemetryEnabled").asBool()) << "a missing value is false";
  // The switch is stored in the app settings under ErrorTelemetry.Active, and the change is logged
  // once.
  EXPECT_FALSE(GetAppSettingsStorage().Get("ErrorTelemetry.Active", true));
  EXPECT_EQ(log.Count("Configured ErrorTelemetry.Active to false"), 1u);
  Call("SetCrashTelemetryEnabled", Value(false));
  // Setting false and then true logs the "true" line exactly once, one line per set.
  Call("SetCrashTelemetryEnabled", Value(true));
  EXPECT_TRUE(Get("GetCrashTelemetryEnabled").asBool());
  EXPECT_EQ(log.Count("Configured CrashTelemetry.Active to true"), 1u);

  Call("SetProductType", Value("Premium"));
  // A null parameter object also yields a null "value" member, so the product type becomes "".
  Call("SetProductType", Json::Value());
  EXPECT_EQ(Get("GetProductType").asString(), "") << "a missing value is the empty text";
  Call("SetEnabledLogLevel", Json::Value());
  // Null converts to level 0, which is stored as "Debug". The six events so far are three
  // telemetry sets, two product type sets and this one.
  EXPECT_EQ(GetConfigStorage().Get("LogLevel", ""), "Debug") << "a missing value is 0";
  EXPECT_EQ(m_events, 6);

  // A value that does not convert is the library's error, and nothing changes.
  const std::pair<const char*, Json::Value> unconvertible[] = {
      {"SetCrashTelemetryEnabled", Value(Json::Value(Json::arrayValue))},
      {"SetProductType", Value(Json::Value(Json::objectValue))},
      {"SetLogMaxFileSize", Value(-1)},
      {"SetProxySettings", Value("proxy.example.com")},
      {"PrefixList_Set", [] {
         Json::Value p;
         p["prefixList"].append("ADWARE");
         return p;
       }()},
  };
  // Each conversion throws Json::LogicError before anything is stored. SetLogMaxFileSize with -1
  // fails in the unsigned conversion before its range check can run.
  for (const auto& [method, parameters] : unconvertible)
    EXPECT_THROW(Call(method, parameters), Json::LogicError) << method;
  EXPECT_TRUE(Get("GetCrashTelemetryEnabled").asBool());
  EXPECT_EQ(m_events, 6);

  EXPECT_FALSE(Get("GetSkipUpdateRevocationCheckFailures").asBool());
  // The set succeeds, yet the getter stays false and no event is counted.
  EXPECT_TRUE(Call("SetSkipUpdateRevocationCheckFailures", Value(true)).isNull());
  EXPECT_FALSE(Get("GetSkipUpdateRevocationCheckFailures").asBool());
  EXPECT_EQ(m_events, 6) << "the revocation switch stores and announces nothing";
}

TEST_F(ConfigurationTest, LogMaxFileSizeIsRangeChecked) {
  if (!InCopy()) return;
  StartServiceLog();
  // The default 5242880 is 5 × 1024 × 1024 bytes.
  EXPECT_EQ(Get("GetLogMaxFileSize").asUInt64(), 5242880u);
  // 5242879 is one byte below the lower limit. 524288001 is one above 524288000, which is 500 ×
  // 1024 × 1024. A null parameter converts to 0. All three get the same range message and announce
  // nothing.
  for (const Json::Value& parameters : {Value(5242879), Value(Json::UInt64(524288001)), Json::Value()})
    EXPECT_THAT(Failure("SetLogMaxFileSize", parameters),
                StartsWith("87 Valid value LogMaxFileSize must be between 5 and 500MB."))
        << parameters;
  EXPECT_EQ(m_events, 0);
  // Both limits are accepted, and each set is announced once.
  for (Json::UInt64 size : {524288000ull, 5242880ull}) {
    Call("SetLogMaxFileSize", Value(size));
    EXPECT_EQ(Get("GetLogMaxFileSize").asUInt64(), size);
  }
  EXPECT_EQ(m_events, 2);
  // Each accepted size re-creates the service logger, which stays the default spdlog logger.
  EXPECT_EQ(spdlog::default_logger()->name(), "ServiceLogger") << "re-created twice";

  WriteConfig(R"({"LogMaxFileSize":-1})");
  // A stored -1 is read as signed and widened to 64 bits, so all bits are set:
  // 18446744073709551615.
  EXPECT_EQ(Get("GetLogMaxFileSize").asUInt64(), 0xFFFFFFFFFFFFFFFFull) << "read signed, widened with its sign";
}

// The engine refuses a product type of more than 256 bytes at every start, so
// such a type is never stored. Bytes count, not characters.
TEST_F(ConfigurationTest, ProductTypeIsLimitedTo256BytesOfUtf8) {
  if (!InCopy()) return;
  const std::string twoBytes = "\xC3\xA9";  // U+00E9
  std::string manyTwoByte;
  // 128 copies of the two-byte sequence make 256 bytes, exactly the limit.
  for (int i = 0; i < 128; ++i) manyTwoByte += twoBytes;
  const struct {
    std::string type;
    bool stored;
  } cases[] = {
      {std::string(256, 'T'), true},
      {manyTwoByte, true},  // 128 characters, 256 bytes
      {std::string(257, 'T'), false},
      {manyTwoByte + "T", false},  // 129 characters, 257 bytes
      {std::string(300, 'T'), false},
  };
  for (const auto& c : cases) {
    // Each case starts from the known type "before", so a refused case can be compared with the
    // file snapshot taken next.
    Call("SetProductType", Value("before"));
    const std::string config = ReadFile(ProgramFolder() / "Tarvex.json");
    const int events = m_events;
    if (c.stored) {
      Call("SetProductType", Value(c.type));
      EXPECT_EQ(Get("GetProductType").asString(), c.type) << c.type.size();
      EXPECT_EQ(m_events, events + 1);
    } else {
      // rfind with position 0 is a prefix test. The refusal carries the numeric prefix, leaves
      // Tarvex.json byte-identical and announces nothing.
      EXPECT_EQ(Failure("SetProductType", Value(c.type)).rfind("87 Product type is longer than 256", 0), 0u)
          << c.type.size();
      EXPECT_EQ(ReadFile(ProgramFolder() / "Tarvex.json"), config) << "nothing stored";
      EXPECT_EQ(m_events, events) << "nothing announced";
    }
  }
}

TEST_F(ConfigurationTest, UpdateUrlIsValidatedAndNormalised) {
  if (!InCopy()) return;
  EXPECT_EQ(Get("GetDefaultUpdateUrl").asString(), kDefaultUpdateServerUrl);
  // The default update server uses the https scheme.
  EXPECT_EQ(std::string(kDefaultUpdateServerUrl).rfind("https://", 0), 0u);
  // The scheme and host are lowercased and the "a/.." pair is removed, as the next lines show.
  Call("SetDefaultUpdateUrl", Value("HTTPS://Example.COM/a/../download/"));
  EXPECT_EQ(Get("GetDefaultUpdateUrl").asString(), "https://example.com/download/");
  EXPECT_EQ(GetConfigStorage().Get("UpdateServerUrl", ""), "https://example.com/download/");
  EXPECT_EQ(m_events, 1);

  // These refusals are compared whole, so they arrive without a numeric prefix. The last URL is 10
  // + 1991 = 2001 characters, one over the limit.
  const std::pair<std::string, const char*> refused[] = {
      {"ftp://x/", "The update URL has no valid scheme."},
      {"example.com", "The update URL has no valid scheme."},
      {"", "The update URL has no valid scheme."},
      {"ht tp://x", "The update URL has no valid scheme."},
      {"http://exa mple.com/", "The update URL has an invalid syntax."},
      {"https://x/" + std::string(1991, 'a'), "The update URL cannot exceed 2'000 characters."},
  };
  for (const auto& [url, text] : refused) EXPECT_EQ(Failure("SetDefaultUpdateUrl", Value(url)), text) << url;
  // The last accepted URL stays, and no refusal adds an event.
  EXPECT_EQ(Get("GetDefaultUpdateUrl").asString(), "https://example.com/download/");
  EXPECT_EQ(m_events, 1);
}

TEST(ValidateUpdateUrl, LengthCountsUtf16UnitsBeforeAnyParsing) {
  const std::wstring head = L"http://x/";
  // 2000 units pass; the 2001st fails even where the rest would not parse.
  EXPECT_EQ(ValidateUpdateUrl(head + std::wstring(1991, L'a')).size(), 2000u);
  const auto refusal = [](const std::wstring& url) {
    try {
      ValidateUpdateUrl(url);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  const std::string tooLong = "The update URL cannot exceed 2'000 characters.";
  // "ftp: " (5 units) plus 1996 spaces makes 2001, so the length refusal wins over the scheme
  // refusal.
  EXPECT_EQ(refusal(L"ftp: " + std::wstring(1996, L' ')), tooLong);
  // A code point beyond the basic plane counts as two units.
  EXPECT_EQ(refusal(head + std::wstring(1989, L'a') + L"\U0001F600"), "The update URL has an invalid syntax.");
  EXPECT_EQ(refusal(head + std::wstring(1990, L'a') + L"\U0001F600"), tooLong);
  // Scheme and host are lowercased and the port is kept. %7e is decoded to "~", "./" and "b/.."
  // are dropped, and %3d is uppercased to %3D. Query and fragment keep their case.
  EXPECT_EQ(ValidateUpdateUrl(L"hTTp://WWW.Example.com:80/%7euser/./a/b/../c?Q=%3d#F"),
            L"http://www.example.com:80/~user/a/c?Q=%3D#F");
}

TEST_F(ConfigurationTest, LogLevelsTakeEffectAtOnce) {
  if (!InCopy()) return;
  StartServiceLog();
  const Logging::Logger logger("Tarvex");
  const fs::path debugLog = LogsFolder() / "TarvexService.debug.log";
  // Level 0 stores "Debug", and after a flush the debug line is already in the debug log, with no
  // restart needed.
  Call("SetEnabledLogLevel", Value(0));
  EXPECT_EQ(GetConfigStorage().Get("LogLevel", ""), "Debug");
  Logging::LogDebug(logger, "first debug line");
  Logging::Flush();
  EXPECT_NE(ReadFile(debugLog).find("first debug line"), std::string::npos);
  EXPECT_TRUE(Get("GetDebugLogEnabled").asBool());

  // Numbers map to names: 1 and the out-of-range 4 and -1 give "Information", 3 gives "Error", 2
  // "Warning" and 10 "Off". The getter answers the number of the stored name.
  const std::pair<int, const char*> levels[] = {{4, "Information"}, {-1, "Information"}, {3, "Error"},
                                                {2, "Warning"},     {10, "Off"},          {1, "Information"}};
  for (const auto& [number, name] : levels) {
    Call("SetEnabledLogLevel", Value(number));
    EXPECT_EQ(GetConfigStorage().Get("LogLevel", ""), name) << number;
    EXPECT_EQ(Get("GetEnabledLogLevel").asInt(), LogLevelNumber(name)) << number;
  }
  Call("SetEnabledLogLevel", Value(10));
  EXPECT_EQ(Get("GetEnabledLogLevel").asInt(), 10);
  Logging::Log(logger, Logging::LogSeverity::Error, "silenced line");
  Logging::Flush();
  // At "Off" even an error line stays out of the service log.
  EXPECT_EQ(ReadFile(LogsFolder() / "TarvexService.log").find("silenced line"), std::string::npos);

  Call("SetEnabledLogLevel", Value(2));
  Call("SetDebugLogEnabled", Value(false));
  // Turning debug off stores "Information" even from "Warning". The eleven events are one per
  // setter call in this test.
  EXPECT_EQ(GetConfigStorage().Get("LogLevel", ""), "Information") << "off always means Information";
  Call("SetDebugLogEnabled", Value(true));
  EXPECT_EQ(GetConfigStorage().Get("LogLevel", ""), "Debug");
  EXPECT_EQ(m_events, 11);

  WriteConfig(R"({"LogLevel":"debug"})");
  // The lowercase "debug" is not recognised, so the getter reports 1 and debug logging counts as
  // off.
  EXPECT_EQ(Get("GetEnabledLogLevel").asInt(), 1) << "names compare exactly";
  EXPECT_FALSE(Get("GetDebugLogEnabled").asBool());
}

TEST_F(ConfigurationTest, ProxyChangesAreStoredMaskedAndRestartTheService) {
  if (!InCopy()) return;
  // Debug level, so the "Restart the service" line reaches the debug log checked at the end.
  WriteConfig(R"({"LogLevel":"Debug"})");
  StartServiceLog();
  Json::Value masked = Get("GetProxySettings");
  Json::Value expected;
  // With nothing stored, the getter still masks the password with the fixed placeholder.
  std::istringstream(R"({"server":"","port":0,"user":"","password":"***********"})") >> expected;
  EXPECT_EQ(masked, expected);
  EXPECT_TRUE(Call("ClearProxy").isNull());
  // Clearing when there is nothing to clear starts nothing; the later count of three starts
  // depends on this.
  EXPECT_TRUE(m_helper->starts.empty()) << "nothing to clear";

  Json::Value proxy;
  std::istringstream(R"({"server":"proxy.example.com","port":8080,"user":"abc","password":"secret1"})") >> proxy;
  EXPECT_TRUE(Call("SetProxySettings", Value(proxy)).isNull());
  const std::string config = ReadFile(ProgramFolder() / "Tarvex.json");
  // The plaintext password must not appear in the stored file. It is kept as Base64 text wrapped
  // with CR LF.
  EXPECT_EQ(config.find("secret1"), std::string::npos);
  const std::string stored = GetConfigStorage().Get("ProxySettings", Json::Value())["password"].asString();
  ASSERT_GT(stored.size(), 2u);
  EXPECT_EQ(stored.substr(stored.size() - 2), "\r\n") << "CR LF-wrapped Base64";
  EXPECT_EQ(stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n"),
            std::string::npos);
  expected["server"] = "proxy.example.com";
  expected["port"] = 8080;
  expected["user"] = "abc";
  EXPECT_EQ(Get("GetProxySettings"), expected);
  // A changed proxy restarts the service: it launches its own module with "restart" and no window,
  // then calls the stop callback once.
  ASSERT_EQ(m_helper->starts.size(), 1u);
  EXPECT_EQ(m_helper->starts[0].path, GetModulePath(nullptr));
  EXPECT_EQ(m_helper->starts[0].arguments, L"restart");
  EXPECT_EQ(m_helper->starts[0].flags, static_cast<DWORD>(CREATE_NO_WINDOW));
  EXPECT_EQ(m_stops, 1);
  EXPECT_EQ(m_events, 1);

  // The same settings again: nothing at all. The masked password is another one.
  Call("SetProxySettings", Value(proxy));
  EXPECT_EQ(m_helper->starts.size(), 1u);
  EXPECT_EQ(m_events, 1);
  Json::Value invalid = proxy;
  invalid["port"] = 0;
  EXPECT_THAT(Failure("SetProxySettings", Value(invalid)), StartsWith("87 Invalid proxy port"));
  // Built from the masked answer, with port 70000 above the 16-bit port range. Port 0 is refused
  // as well. The stored password still decodes to "secret1".
  invalid = expected;
  invalid["user"] = "";
  invalid["port"] = 70000;
  EXPECT_THAT(Failure("SetProxySettings", Value(invalid)), StartsWith("87 Invalid proxy port"));
  EXPECT_EQ(LoadProxySettings().password, "secret1") << "nothing stored";
  EXPECT_EQ(m_helper->starts.size(), 1u);

  // A failed start: the settings stay stored, nothing is stopped or announced.
  m_helper->failWith = ERROR_FILE_NOT_FOUND;
  proxy["port"] = 3128;
  // The helper's error code leads the failure text. The new port is already stored, while the stop
  // count and events stay the same.
  EXPECT_THAT(Failure("SetProxySettings", Value(proxy)), StartsWith("2 no start"));
  EXPECT_EQ(LoadProxySettings().port, 3128);
  EXPECT_EQ(m_stops, 1);
  EXPECT_EQ(m_events, 1);
  m_helper->failWith = 0;

  Call("ClearProxy");
  EXPECT_TRUE(GetConfigStorage().HasKey("ProxySettings"));
  // Clearing stores null under ProxySettings rather than removing the key, and it restarts and
  // announces once. A second clear does nothing.
  EXPECT_TRUE(GetConfigStorage().Get("ProxySettings", Json::Value(1)).isNull()) << "stored as null";
  EXPECT_EQ(m_helper->starts.size(), 3u);
  EXPECT_EQ(m_events, 2);
  Call("ClearProxy");
  EXPECT_EQ(m_helper->starts.size(), 3u);
  EXPECT_EQ(m_events, 2);

  Logging::Flush();
  const std::string log = ReadFile(LogsFolder() / "TarvexService.log");
  EXPECT_NE(log.find("Triggering service restart. Process id: 4242"), std::string::npos) << log;
  EXPECT_NE(ReadFile(LogsFolder() / "TarvexService.debug.log").find("Restart the service"), std::string::npos);
  // No file below the system root may hold the password. The running test executable is skipped
  // because it contains the literal itself.
  for (const auto& entry : fs::recursive_directory_iterator(Platform::SystemRoot())) {
    if (entry.is_regular_file() && !fs::equivalent(entry.path(), "/proc/self/exe")) {
      EXPECT_EQ(ReadFile(entry.path()).find("secret1"), std::string::npos) << entry.path();
    }
  }
}

TEST_F(ConfigurationTest, ThreatCategoriesComeFromTheEngineAndOnlyTheSwitchesAreStored) {
  if (!InCopy()) return;
  // Without engine wiring the getter answers an empty list and the setter fails with a numeric
  // prefix.
  EXPECT_EQ(Get("PrefixList_Get"), Json::Value(Json::arrayValue)) << "no engine: no categories";
  EXPECT_THAT(Failure("PrefixList_Set", Json::Value()), StartsWith("126 "));

  std::vector<std::vector<ThreatCategory>> applied;
  HostWiring engine;
  engine.getDefaultPrefixList = [] { return std::vector<ThreatCategory>{{"ADWARE", "Adware", "AD", true}}; };
  engine.loadThreatCategories = [] { return std::vector<ThreatCategory>{{"ADWARE", "Adware", "AD", false}}; };
  engine.applyPrefixList = [&](const std::vector<ThreatCategory>& list) {
    applied.push_back(list);
    return "applied " + std::to_string(list.size());
  };
  Make(engine);
  Json::Value expected;
  std::istringstream(R"([{"prefix":"ADWARE","description":"Adware","shortDescription":"AD","isActive":false}])") >>
      expected;
  // The current list comes from loadThreatCategories, and the default list from
  // getDefaultPrefixList.
  EXPECT_EQ(Get("PrefixList_Get"), expected);
  expected[0]["isActive"] = true;
  EXPECT_EQ(Get("DefaultPrefixList_Get"), expected);

  Json::Value parameters;
  parameters["prefixList"] = expected;
  // An empty object converts to an entry with empty texts and active false. It is passed on rather
  // than dropped.
  parameters["prefixList"].append(Json::Value(Json::objectValue));
  Call("PrefixList_Set", parameters);
  ASSERT_EQ(applied.size(), 1u);
  ASSERT_EQ(applied[0].size(), 2u);
  EXPECT_EQ(applied[0][0].shortDescription, "AD");
  EXPECT_TRUE(applied[0][0].active);
  EXPECT_EQ(applied[0][1].prefix, "") << "missing members convert to empty and false";
  EXPECT_FALSE(applied[0][1].active);
  // The text returned by applyPrefixList is what gets stored under ThreatCategories.
  EXPECT_EQ(GetAppSettingsStorage().Get("ThreatCategories", ""), "applied 2");
  // A null parameter and an empty array both apply an empty list. With the first set, this makes
  // three events.
  for (const Json::Value& empty : {Json::Value(), [] {
                                     Json::Value p;
                                     p["prefixList"] = Json::Value(Json::arrayValue);
                                     return p;
                                   }()}) {
    Call("PrefixList_Set", empty);
    EXPECT_EQ(GetAppSettingsStorage().Get("ThreatCategories", "x"), "applied 0");
  }
  EXPECT_EQ(m_events, 3);
}

TEST_F(ConfigurationTest, OemPathIsAnsweredAsUtf8) {
  if (!InCopy()) return;
  EXPECT_EQ(Get("OemCustomerUiPath").asString(), "");
  WriteConfig(R"({"OemCustomerUiPath":"C:\\Program Files\\Kunde \u00e4\\ui.exe"})");
  EXPECT_EQ(Get("OemCustomerUiPath").asString(), "C:\\Program Files\\Kunde \xc3\xa4\\ui.exe");
}

}  // namespace
}  // namespace Velqa::Tarvex
