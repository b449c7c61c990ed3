/*
 * Tests RequestSecurityChecker inside an installed copy, so each test returns early when InCopy is
 * false. The checker takes a real-time module (TestRtp or null) and an elevation predicate that
 * treats pid 1000 as elevated and 2000 as a user. Its decisions also depend on the YOCApplication
 * path in the config, the ProcessProtection setting, the console session table and the launcher
 * service held by a ServiceDispatcher. ConfirmationRecorder replaces RunYocApp so confirmation
 * rules run without launching anything, and UsageEvents captures the diagnostic events the checker
 * posts through DiObjects.
 */
#include "service/request_security_checker.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <tuple>
#include <vector>

#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/tvx_category.h"
#include "common/usage_event_tracker.h"
#include "messaging/service_dispatcher.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/processes/process.h"
#include "platform/security/terminal_session.h"
#include "platform/testing/installed_copy.h"
#include "service/trusted_process_launcher.h"

namespace Velqa::Tarvex {
namespace {

namespace fs = std::filesystem;
using Checker = Messaging::IRequestSecurityChecker;

// Elevation treats only kElevated as elevated, so kUser stands for every other client.
constexpr std::uint32_t kElevated = 1000;
constexpr std::uint32_t kUser = 2000;

// The real-time module as the checker sees it: starts the test's command for a
// trusted launch and protects the paths the test names.
class TestRtp : public IRealtimeProtectionSDK {
 public:
  bool IsConfigurationFeatureOn(DWORD) override { return false; }
  DWORD GetNamedPipeConnectionInformation(HANDLE, std::shared_ptr<NamedPipeConnectionInformationV3>&) override {
    return ERROR_NOT_SUPPORTED;
  }
  void SetConfigurationFeatures(const std::vector<ConfigurationFeature>&) override {}
  DWORD Stop() override { return 0; }
  DWORD SyncExclusionLists(const ExclusionListsChanged&) override { return 0; }

  // Records the requested path and command line, then ignores both and runs the test's script
  // through sh, returning that shell's handle and pid; a creation failure returns GetLastError.
  DWORD LaunchTrustedProcess(const std::wstring& path, const std::string& commandLine, HANDLE, DWORD& pid,
                             HANDLE& process) override {
    launches.push_back({Platform::ToUtf8(path), commandLine});
    std::wstring line = L"sh -c \"" + script + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION information{};
    if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &information))
      return GetLastError();
    CloseHandle(information.hThread);
    process = information.hProcess;
    // Opens a separate handle to the last started shell, so the test can wait on it and read its
    // exit code after the checker is done; the handle from an earlier launch is closed first.
    if (started) CloseHandle(started);
    started = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, information.dwProcessId);
    pid = information.dwProcessId;
    return 0;
  }
  DWORD IsPathProtectedFromModification(std::int32_t kind, const std::string& path, const std::string&) override {
    // Every query must use kind 2; only an exact match in protectedPaths counts as protected (0),
    // and anything else gets access denied.
    EXPECT_EQ(kind, 2);
    return protectedPaths.count(path) ? 0 : ERROR_ACCESS_DENIED;
  }

  std::wstring script = L"exit 0";
  std::vector<std::pair<std::string, std::string>> launches;
  HANDLE started = nullptr;  // ours, to read the exit code
  std::set<std::string> protectedPaths;
};

// Records each confirmation instead of starting it; refuses the commands the test names.
class ConfirmationRecorder : public RequestSecurityChecker {
 public:
  using RequestSecurityChecker::RequestSecurityChecker;
  // Records operation, parameter and time-out instead of launching, and throws a Win32
  // system_error with the listed code when the operation is in refusals.
  void RunYocApp(const std::string& operation, const std::string& parameter, DWORD timeoutMs) override {
    runs.emplace_back(operation, parameter, timeoutMs);
    if (auto refusal = refusals.find(operation); refusal != refusals.end())
      throw std::system_error(refusal->second, Platform::Win32Category(), "refused");
  }
  std::vector<std::tuple<std::string, std::string, DWORD>> runs;
  std::map<std::string, int> refusals;
};

class UsageEvents : public IUsageEventTracker {
 public:
  void PostEvent(const std::string& name, UsageEventProperties properties, bool common, bool queue,
                 bool evenWhenOff) override {
    // Keeps each event with its flags so tests can check the name, the properties and the common,
    // queue and evenWhenOff arguments.
    posted.push_back({name, std::move(properties), common, queue, evenWhenOff});
  }
  struct Posted {
    std::string name;
    UsageEventProperties properties;
    bool common, queue, evenWhenOff;
  };
  std::vector<Posted> posted;
};

bool Elevation(std::uint32_t pid) { return pid == kElevated; }

using Check = std::function<void(Checker&, std::uint32_t)>;
// Each Check runs one checker member for configuration.change, so the tables can pair a check with
// its expected outcomes.
const Check kSecure = [](Checker& c, std::uint32_t pid) { c.CheckSecureAction(pid, "configuration.change"); };
const Check kAdmin = [](Checker& c, std::uint32_t pid) { c.CheckAdminAction(pid, "configuration.change"); };
const Check kAdministrator = [](Checker& c, std::uint32_t pid) { c.RequireAdministrator(pid, "configuration.change"); };
const Check kTrusted = [](Checker& c, std::uint32_t pid) { c.RequireTrustedProcess(pid, "configuration.change"); };
const Check kUninstall = [](Checker& c, std::uint32_t pid) {
  c.CheckUninstallRequest(pid, "configuration.change", "");
};

// The refusal's code and text; 0 when allowed.
std::pair<int, std::string> Outcome(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::system_error& e) {
    return {e.code().value(), e.what()};
  }
  return {0, ""};
}

class RequestSecurityCheckerTest : public Platform::Testing::InstalledCopyTest {
 protected:
  void SetUp() override {
    InstalledCopyTest::SetUp();
    if (!InCopy()) return;
    DiObjects::Register<IUsageEventTracker>(m_events);
  }
  // Clearing the registry drops the usage tracker and any module or dispatcher that a test
  // registered.
  void TearDown() override { DiObjects::Clear(); }

  static void Configure(const fs::path& application) {
    Json::Value config(Json::objectValue);
    // An empty path leaves YOCApplication out of the config; otherwise it is stored in Windows
    // form as UTF-8.
    if (!application.empty()) config["YOCApplication"] = Platform::ToUtf8(Platform::ToWindowsPath(application));
    WriteConfig(Json::writeString(Json::StreamWriterBuilder(), config));
  }
  // A regular program without manifest: a valid confirmation application.
  static fs::path ValidApplication() {
    const fs::path app = ProgramFolder() / "confirm.exe";
    // Copies the running test binary into the program folder only once; later calls reuse the
    // file.
    if (!fs::exists(app)) fs::copy_file(fs::read_symlink("/proc/self/exe"), app);
    return app;
  }
  static void LogOnConsole() {
    // The console session (1) is active with a logged-on user; the StarterExitCodesAndTimeOut test
    // shows that a launch fails without one.
    Platform::WriteSessionTable({1, {{0, L"Services", WTSDisconnected, L"", std::nullopt},
                                     {1, L"Console", WTSActive, L"operator", 4242u}}});
  }

  std::shared_ptr<UsageEvents> m_events = std::make_shared<UsageEvents>();
};

TEST_F(RequestSecurityCheckerTest, WithoutApplicationElevationDecides) {
  if (!InCopy()) return;
  Configure({});
  // With no YOCApplication configured nothing is confirmed, so elevation alone decides every check
  // except the trusted one.
  RequestSecurityChecker checker(nullptr, Elevation);
  const struct {
    const char* name;
    Check check;
    int elevated, user;
  } cases[] = {
      {"secure", kSecure, 0, 5},  {"admin", kAdmin, 0, 5},          {"administrator", kAdministrator, 0, 5},
      {"uninstall", kUninstall, 0, 5}, {"trusted", kTrusted, 5, 5},  // no trusted launcher: nobody is trusted
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome([&] { c.check(checker, kElevated); }).first, c.elevated) << c.name;
    const auto refused = Outcome([&] { c.check(checker, kUser); });
    EXPECT_EQ(refused.first, c.user) << c.name;
    // Refusals of the trusted check carry their own text; all other checks share the administrator
    // text.
    const char* text = std::string(c.name) == "trusted" ? "Trusted process required" : "Administrator rights required";
    EXPECT_TRUE(refused.second.starts_with(text)) << c.name << ": " << refused.second;
  }

  // Without process protection an elevated client counts as trusted.
  GetAppSettingsStorage().Set("ProcessProtection", false);
  EXPECT_EQ(Outcome([&] { kTrusted(checker, kElevated); }).first, 0);
  EXPECT_EQ(Outcome([&] { kTrusted(checker, kUser); }).first, 5);
}

TEST_F(RequestSecurityCheckerTest, WithApplicationTheUserConfirms) {
  if (!InCopy()) return;
  Configure(ValidApplication());
  ConfirmationRecorder checker(nullptr, Elevation);
  // Secure actions are confirmed for every client. Admin actions are confirmed only for a user,
  // while an elevated client passes without asking. Administrator and uninstall checks refuse a
  // user without asking.
  const struct {
    const char* name;
    Check check;
    std::uint32_t pid;
    int code;
    bool confirmed;
  } cases[] = {
      {"secure, user", kSecure, kUser, 0, true},
      {"secure, elevated", kSecure, kElevated, 0, true},
      {"admin, user", kAdmin, kUser, 0, true},
      {"admin, elevated", kAdmin, kElevated, 0, false},
      {"administrator, user", kAdministrator, kUser, 5, false},
      {"uninstall, user", kUninstall, kUser, 5, false},
  };
  for (const auto& c : cases) {
    checker.runs.clear();
    EXPECT_EQ(Outcome([&] { c.check(checker, c.pid); }).first, c.code) << c.name;
    EXPECT_EQ(checker.runs.size(), c.confirmed ? 1u : 0u) << c.name;
    if (c.confirmed) {
      // A confirmation passes the operation, an empty parameter and kYocTimeoutMs.
      EXPECT_EQ(checker.runs[0], std::make_tuple("configuration.change", "", kYocTimeoutMs)) << c.name;
    }
  }
}

// The seven rules of an uninstall request, first match wins.
TEST_F(RequestSecurityCheckerTest, UninstallRules) {
  if (!InCopy()) return;
  LogOnConsole();
  auto rtp = std::make_shared<TestRtp>();
  const fs::path missing = ProgramFolder() / "protected" / "gone.exe";
  // missing is never created, but its path is listed as protected, so rule 4 sees a removed
  // application inside a protected location.
  rtp->protectedPaths.insert(Platform::ToUtf8(Platform::ToWindowsPath(missing)));
  using Run = std::tuple<std::string, std::string, DWORD>;
  // With process protection off, the request passes without asking, and so it does with no
  // application configured. An absent application passes only when its path is protected or no
  // module is given; otherwise it fails with 20001. A present application runs
  // secureDesktop.prepare, then the operation with " security" appended, the parameter and the
  // uninstall time-out. A parameter with a space fails with 87. A folder as application falls back
  // to the plain operation without a parameter. Other operations are confirmed plainly.
  const struct {
    const char* name;
    fs::path application;
    bool withRtp;
    bool processProtection;
    std::string operation, parameter;
    int code;
    std::vector<Run> runs;
  } cases[] = {
      {"2 trusted", ValidApplication(), true, false, "sdk.secureuninstall", "", 0, {}},
      {"3 not configured", {}, true, true, "sdk.secureuninstall", "", 0, {}},
      {"4 removed from a protected folder", missing, true, true, "sdk.secureuninstall", "", 0, {}},
      {"4 removed from elsewhere", ProgramFolder() / "gone.exe", true, true, "sdk.secureuninstall", "", 20001, {}},
      {"5 removed, no real-time module", ProgramFolder() / "gone.exe", false, true, "sdk.secureuninstall", "", 0, {}},
      {"6 secure uninstall",
       ValidApplication(),
       true,
       true,
       "sdk.secureuninstall",
       "Abc123",
       0,
       {{"secureDesktop.prepare", "", kYocTimeoutMs}, {"sdk.secureuninstall security", "Abc123", kYocSecureUninstallTimeoutMs}}},
      {"6 invalid parameter", ValidApplication(), true, true, "sdk.secureuninstall", "a b", 87, {}},
      {"6 invalid application",
       ProgramFolder(),
       true,
       true,
       "sdk.secureuninstall",
       "Abc123",
       0,
       {{"secureDesktop.prepare", "", kYocTimeoutMs}, {"sdk.secureuninstall", "", kYocTimeoutMs}}},
      {"7 another operation", ValidApplication(), true, true, "sdk.makeDump", "Abc123", 0, {{"sdk.makeDump", "", kYocTimeoutMs}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.application);
    GetAppSettingsStorage().Set("ProcessProtection", c.processProtection);
    m_events->posted.clear();
    // A fresh recorder for each case keeps runs to this case's confirmations; the module is passed
    // only where the case asks for it.
    ConfirmationRecorder checker(c.withRtp ? rtp : nullptr, Elevation);
    const auto outcome = Outcome([&] { checker.CheckUninstallRequest(kElevated, c.operation, c.parameter); });
    EXPECT_EQ(outcome.first, c.code) << outcome.second;
    EXPECT_EQ(checker.runs, c.runs);
    EXPECT_EQ(Outcome([&] { checker.CheckUninstallRequest(kUser, c.operation, c.parameter); }).first, 5)
        << "rule 1: never for a client that is not elevated";
    // The 20001 refusal belongs to the TVX error category rather than the Win32 one.
    if (c.code == 20001) {
      try {
        checker.CheckUninstallRequest(kElevated, c.operation, c.parameter);
      } catch (const std::system_error& e) {
        EXPECT_EQ(&e.code().category(), &TarvexSdk::TvxErrors::TvxCategory::Instance());
      }
    }
    // Only the invalid-application case posts an event: the configured path is a folder, reported
    // as NoRegularFile with system error 50, and posted common and queued but not when usage
    // events are off.
    if (std::string(c.name) == "6 invalid application") {
      ASSERT_EQ(m_events->posted.size(), 1u);
      const auto& event = m_events->posted[0];
      EXPECT_EQ(event.name, "TVX Uninstallation Yoc Diagnostic");
      EXPECT_EQ(event.properties.at("System error code"), "50");
      EXPECT_EQ(event.properties.at("Reason"), "YOC app invalid. Reason: NoRegularFile");
      EXPECT_EQ(event.properties.at("YOC exists"), "Yes");
      EXPECT_EQ(std::tie(event.common, event.queue, event.evenWhenOff), std::make_tuple(true, true, false));
    } else {
      EXPECT_TRUE(m_events->posted.empty());
    }
  }
}

// A failed launch during a secure uninstall is reported, and dropped only when
// the application's folder is protected and the file is gone.
TEST_F(RequestSecurityCheckerTest, PredefinedCommandDropsOnlyAFailureOfARemovedProtectedApplication) {
  if (!InCopy()) return;
  auto rtp = std::make_shared<TestRtp>();
  DiObjects::Register<IRealtimeProtectionSDK>(rtp);
  const fs::path folder = ProgramFolder() / "protected";
  fs::create_directories(folder);
  // Only the folder is listed as protected, yet the first row expects a removed file inside it to
  // be dropped.
  rtp->protectedPaths.insert(Platform::ToUtf8(Platform::ToWindowsPath(folder)));
  const struct {
    const char* name;
    fs::path application;
    bool present;
    int code;
  } cases[] = {
      {"protected, gone", folder / "confirm.exe", false, 0},
      {"protected, present", folder / "confirm.exe", true, 1223},
      {"unprotected, gone", ProgramFolder() / "elsewhere.exe", false, 1223},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case removes the file first and copies the test binary back only when it should be
    // present.
    fs::remove(c.application);
    if (c.present) fs::copy_file(fs::read_symlink("/proc/self/exe"), c.application);
    Configure(c.application);
    m_events->posted.clear();
    ConfirmationRecorder checker(rtp, Elevation);
    // Every launch of secureDesktop.prepare is refused with 1223, so each case takes the failure
    // path.
    checker.refusals["secureDesktop.prepare"] = 1223;
    EXPECT_EQ(Outcome([&] { checker.RunPredefinedCommand("secureDesktop.prepare", "", kYocTimeoutMs); }).first,
              c.code);
    // Each failure posts exactly one event, whether it is then dropped or thrown.
    ASSERT_EQ(m_events->posted.size(), 1u);
    EXPECT_EQ(m_events->posted[0].properties.at("System error code"), "1223");
    EXPECT_EQ(m_events->posted[0].properties.at("Reason"), "YOC app launch failed");
    EXPECT_EQ(m_events->posted[0].properties.at("YOC exists"), c.present ? "Yes" : "No");
  }
  // After the loop, posted holds the last case's event, whose application file is absent.
  EXPECT_EQ(m_events->posted[0].properties.at("YOC hash"), "-1") << "a missing file has no hash";
}

// Through the module's trusted launch: exit code 0 consents, others refuse, a
// starter that outlives its time-out ends with exit code 1.
TEST_F(RequestSecurityCheckerTest, StarterExitCodesAndTimeOut) {
  if (!InCopy()) return;
  LogOnConsole();
  Configure(ValidApplication());
  auto rtp = std::make_shared<TestRtp>();
  // The real RequestSecurityChecker launches through TestRtp, so the shell script's exit code
  // becomes the confirmation's result.
  RequestSecurityChecker checker(rtp, Elevation);
  const struct {
    std::wstring script;
    DWORD timeoutMs;
    int code;
    const char* text;
  } cases[] = {
      {L"exit 0", kYocTimeoutMs, 0, ""},
      {L"exit 2", kYocTimeoutMs, 2, "The YOC app exited with non-zero exit code"},
      {L"exec sleep 60", 200, 258, "Timeout while waiting for YOC app to exit"},
  };
  for (const auto& c : cases) {
    rtp->script = c.script;
    // The command line joins operation and parameter with a space, as the checks below the loop
    // show.
    const auto outcome = Outcome([&] { checker.RunYocApp("configuration.change", "tail", c.timeoutMs); });
    EXPECT_EQ(outcome.first, c.code);
    EXPECT_TRUE(outcome.second.starts_with(c.text)) << outcome.second;
  }
  DWORD exitCode = 0;
  // started refers to the last, timed-out launch; waiting up to 20 seconds shows that it was ended
  // rather than left to sleep.
  ASSERT_EQ(WaitForSingleObject(rtp->started, 20000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(rtp->started, &exitCode));
  EXPECT_EQ(exitCode, 1u) << "the timed-out starter was ended";
  ASSERT_EQ(rtp->launches.size(), 3u);
  // The launched path is RunElevated.exe in the program folder, not the configured application.
  EXPECT_EQ(rtp->launches[0].first, Platform::ToUtf8(Platform::ToWindowsPath(ProgramFolder() / "RunElevated.exe")));
  EXPECT_EQ(rtp->launches[0].second, "configuration.change tail");

  // Nobody at the console: the lookup's own error.
  Platform::WriteSessionTable({1, {{1, L"Console", WTSConnected, L"", std::nullopt}}});
  EXPECT_EQ(Outcome([&] { checker.RunYocApp("configuration.change", "", kYocTimeoutMs); }).first, 1312);
  // The count stays at 3, so the failing session lookup stops the request before any launch.
  EXPECT_EQ(rtp->launches.size(), 3u);
}

// Trusts only kUser, the reverse of the elevation predicate, so each outcome shows which of the
// two sources decided.
class Launcher : public ITrustedProcessLauncherService {
 public:
  Json::Value HandleMessage(const std::string&, const Json::Value&, std::uint32_t, bool) override { return {}; }
  const std::string& GetName() const override { return m_name; }
  bool IsTrustedProcess(DWORD processId) override { return processId == kUser; }

 private:
  std::string m_name = "trustedprocesslauncher";
};

// The trusted status comes from the launcher service the dispatcher holds; a
// missing or foreign entry trusts nobody.
TEST_F(RequestSecurityCheckerTest, TrustedStatusComesFromTheLauncherService) {
  if (!InCopy()) return;
  Configure({});
  RequestSecurityChecker checker(nullptr, Elevation);
  // The checker finds the dispatcher through DiObjects; until a launcher is registered under its
  // name, no client is trusted.
  auto dispatcher = std::make_shared<Messaging::ServiceDispatcher>(nullptr);
  DiObjects::Register(dispatcher);
  EXPECT_EQ(Outcome([&] { kTrusted(checker, kUser); }).first, 5) << "no launcher";
  dispatcher->RegisterService("trustedprocesslauncher", std::make_shared<Launcher>());
  EXPECT_EQ(Outcome([&] { kTrusted(checker, kUser); }).first, 0);
  EXPECT_EQ(Outcome([&] { kTrusted(checker, kElevated); }).first, 5);
  class NotALauncher : public Messaging::IService {
   public:
    Json::Value HandleMessage(const std::string&, const Json::Value&, std::uint32_t, bool) override { return {}; }
    const std::string& GetName() const override { return m_name; }
    std::string m_name = "x";
  };
  // Registering a service under the same name that is not an ITrustedProcessLauncherService
  // replaces the launcher, and the checker then trusts nobody.
  dispatcher->RegisterService("trustedprocesslauncher", std::make_shared<NotALauncher>());
  EXPECT_EQ(Outcome([&] { kTrusted(checker, kUser); }).first, 5) << "a foreign entry";
}

// The service's own checker judges a client by its live connection only.
TEST_F(RequestSecurityCheckerTest, APidWithoutALiveConnectionIsNotElevated) {
  if (!InCopy()) return;
  Configure({});
  // A default-constructed checker has no elevation predicate given to it; without a dispatcher
  // even this test's own process is refused.
  RequestSecurityChecker withoutDispatcher;
  EXPECT_EQ(Outcome([&] { kAdministrator(withoutDispatcher, GetCurrentProcessId()); }).first, 5);
  DiObjects::Register(std::make_shared<Messaging::ServiceDispatcher>(nullptr));
  RequestSecurityChecker checker;
  // With a dispatcher that holds no connection for these pids, the current process, pid 1 and pid
  // 0 are all refused.
  for (std::uint32_t pid : {GetCurrentProcessId(), 1u, 0u})
    EXPECT_EQ(Outcome([&] { kAdministrator(checker, pid); }).first, 5) << pid << ", root as it is";
}

}  // namespace
}  // namespace Velqa::Tarvex
