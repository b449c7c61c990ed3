// The module factory: its paths, the engine core it brings up, and the hooks
// through which later subsystems hand it their objects.

#include "fileprotection/sdk_object_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "caching/file_exclusion.h"
#include "caching/file_exclusion_service.h"
#include "common/di_objects.h"
#include "common/testing/log_capture.h"
#include "engine/core_sdk_loader.h"
#include "engine/tests/engine_machine.h"
#include "fileprotection/quarantine.h"
#include "fileprotection/realtime_protection_sdk.h"
#include "fileprotection/remediation_wrapper.h"
#include "fileprotection/scanner.h"
#include "platform/files/module.h"
#include "platform/processes/os_version.h"
#include "platform/core/last_error.h"
#include "platform/core/win_errors.h"
#include "platform/testing/installed_copy.h"
#include "platform/testing/temp_root.h"

namespace {

using namespace Velqa::Tarvex;
namespace fs = std::filesystem;

// GetModuleFileNameW's contract over a fixed path: truncation reports 122.
const std::wstring* g_modulePath = nullptr;
// Fills the caller's buffer from g_modulePath, which the test must point at a path first. The path
// fits only when it is strictly shorter than the buffer, since the terminator needs one slot. For
// example, a 10-character path in a 10-slot buffer comes back as its first 9 characters, with the
// last error set and 10 returned.
DWORD FixedModuleFileName(HMODULE, LPWSTR fileName, DWORD size) {
  const std::wstring& path = *g_modulePath;
  if (path.size() < size) {
    std::wmemcpy(fileName, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
  }
  std::wmemcpy(fileName, path.c_str(), size - 1);
  fileName[size - 1] = L'\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

TEST(ExecutableDirectory, CutsAfterTheLastBackslashOfAPathOfAnyLength) {
  const std::wstring longFolder = L"C:\\" + std::wstring(70, L'a') + L"\\" + std::wstring(60, L'b') + L"\\";
  // The third case pads the file name until the whole path is a multiple of 64 characters. The
  // folder is 3 + 70 + 1 + 60 + 1 = 135 characters and 135 % 64 = 7, so 57 x's make 192. A buffer
  // of exactly 192 slots is then one short for the terminator. The last case has no backslash at
  // all and expects the path back unchanged.
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"C:\\Program Files\\Tarvex SDK\\tarvex.exe", L"C:\\Program Files\\Tarvex SDK\\"},
      {longFolder + L"tarvex.exe", longFolder},
      {longFolder + std::wstring(64 - longFolder.size() % 64, L'x'), longFolder},
      {L"tarvex.exe", L"tarvex.exe"},
  };
  // Each case repoints g_modulePath at its own path before the call, and the size streamed into
  // the failure message tells the long cases apart.
  for (const auto& [path, folder] : cases) {
    g_modulePath = &path;
    EXPECT_EQ(GetExecutableDirectory(&FixedModuleFileName), folder) << path.size();
  }
}

TEST(ModulePath, JoinsFolderAndFileWithOneSeparator) {
  const std::wstring program = GetExecutableDirectory();
  // The expected paths below append the file name directly to the executable directory, which
  // needs that trailing backslash.
  ASSERT_EQ(program.back(), L'\\');
  // A null or empty folder falls back to the executable directory. A folder ending in either
  // separator keeps it as is, and one ending in neither gets a single backslash. The folder is
  // read as UTF-8, so the bytes C3 B6 become the one wide character U+00F6. The literal is split
  // before "dule" because the hex escape would otherwise swallow the following d.
  const std::pair<const char*, std::wstring> cases[] = {
      {nullptr, program + L"quarantine.dll"},
      {"", program + L"quarantine.dll"},
      {"C:\\Modules\\", L"C:\\Modules\\quarantine.dll"},
      {"C:/Modules/", L"C:/Modules/quarantine.dll"},
      {"C:\\Modules", L"C:\\Modules\\quarantine.dll"},
      {"C:\\M\xC3\xB6" "dule", L"C:\\M\u00F6dule\\quarantine.dll"},
  };
  for (const auto& [folder, path] : cases) EXPECT_EQ(BuildModulePath(folder, "quarantine.dll"), path);
}

// Has no members of its own; a registered instance only makes a telemetry service present in
// DiObjects.
class FakeTelemetry : public ITelemetryService {};

// One call to the factory's log callback, kept so tests can check both the severity and the exact
// text.
struct LoggedLine {
  Logging::LogSeverity severity;
  std::string text;
};

// Clearing DiObjects in TearDown keeps one test's registrations from being seen by the next, since
// the factory and the tests reach objects through that shared registry.
class FactoryHooks : public ::testing::Test {
 protected:
  void TearDown() override { DiObjects::Clear(); }
  // The callback captures this, so a factory given it must not log after the fixture is gone; here
  // each factory is a local of the test body.
  SdkObjectFactoryLog Recorder() {
    return [this](Logging::LogSeverity severity, const std::string& text) { m_lines.push_back({severity, text}); };
  }
  Platform::Testing::TempSystemRoot m_root;
  std::vector<LoggedLine> m_lines;
};

TEST_F(FactoryHooks, TelemetryIsCreatedOnceAndASystemErrorIsLoggedAndPassedOn) {
  std::vector<std::wstring> started;
  SdkObjectFactoryHooks hooks;
  // The hook registers the telemetry service itself, and started ends up holding only the first
  // name, so the second call with another name never reaches the hook.
  hooks.createTelemetry = [&](const std::wstring& name) {
    started.push_back(name);
    DiObjects::Register<ITelemetryService>(std::make_shared<FakeTelemetry>());
  };
  SdkObjectFactory factory(hooks, Recorder());
  factory.CreateTelemetry(L"TarvexService");
  factory.CreateTelemetry(L"Other");
  EXPECT_EQ(started, std::vector<std::wstring>{L"TarvexService"});
  EXPECT_TRUE(m_lines.empty());

  // Registering null clears the fake, so the second factory's hook is reached instead of being
  // skipped as in the second call above.
  DiObjects::Register<ITelemetryService>(nullptr);
  SdkObjectFactoryHooks failing;
  failing.createTelemetry = [](const std::wstring&) {
    // The factory is expected to log the exception's text after "Status:" and rethrow the same
    // exception type.
    throw std::system_error(5, std::generic_category(), "access denied");
  };
  SdkObjectFactory failingFactory(failing, Recorder());
  EXPECT_THROW(failingFactory.CreateTelemetry(L"TarvexService"), std::system_error);
  ASSERT_EQ(m_lines.size(), 1u);
  EXPECT_EQ(m_lines[0].severity, Logging::LogSeverity::Error);
  // rfind from position 0 tests for a prefix, so the logged line may carry more after the status
  // text.
  EXPECT_EQ(m_lines[0].text.rfind("Could not initialize telemetry. Status: access denied", 0), 0u) << m_lines[0].text;
}

TEST_F(FactoryHooks, AFailingHealthMonitorIsLoggedAndPassedOn) {
  SdkObjectFactoryHooks hooks;
  hooks.createHealthMonitor = [] { throw std::runtime_error("no dump folder"); };
  SdkObjectFactory factory(hooks, Recorder());
  EXPECT_THROW(factory.CreateHealthMonitor(), std::runtime_error);
  ASSERT_EQ(m_lines.size(), 1u);
  // Unlike the telemetry case the whole line is compared, so nothing may follow the status.
  EXPECT_EQ(m_lines[0].text, "Could not initialize the health monitor. Status: no dump folder");
}

// Without a log of its own the factory writes its failures to the service log.
TEST_F(FactoryHooks, WithoutALogCallbackFailuresGoToTheServiceLog) {
  // The capture is created before the factory so it sees the line the factory writes to the
  // service log when no callback is given.
  Logging::Testing::LogCapture log;
  SdkObjectFactoryHooks hooks;
  hooks.createHealthMonitor = [] { throw std::runtime_error("no dump folder"); };
  SdkObjectFactory factory(hooks);
  EXPECT_THROW(factory.CreateHealthMonitor(), std::runtime_error);
  const auto lines = log.Lines();
  // Searched rather than indexed, because the service log can carry other lines besides the
  // factory's.
  const auto line = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
    return l.message == "Could not initialize the health monitor. Status: no dump folder";
  });
  ASSERT_NE(line, lines.end());
  EXPECT_EQ(line->level, Logging::LogSeverity::Error);
}

TEST_F(FactoryHooks, TheHooksGetWhatTheirStepHandsThem) {
  std::vector<std::wstring> firewalls;
  int netProtections = 0;
  SdkObjectFactoryHooks hooks;
  // The firewall hook takes the name by value and the net protection hook takes nothing; each must
  // run exactly once for its one Create call.
  hooks.createFirewall = [&](std::wstring name) { firewalls.push_back(std::move(name)); };
  hooks.createNetProtection = [&] { ++netProtections; };
  SdkObjectFactory factory(hooks, Recorder());
  factory.CreateNetProtection();
  factory.CreateFirewall(L"TarvexService");
  EXPECT_EQ(netProtections, 1);
  EXPECT_EQ(firewalls, std::vector<std::wstring>{L"TarvexService"});
  EXPECT_TRUE(m_lines.empty());
}

// AMSI exists from Windows 10 on; before it the step only says so. On Windows 10
// an absent AMSI subsystem is as a deactivated one: nothing happens.
TEST_F(FactoryHooks, TheAmsiEngineNeedsWindows10) {
  struct Case {
    std::uint32_t major, minor, build;
    bool hook;
    bool saysWindows10;
  };
  // 6.3 build 9600 is checked below Windows 10 both with and without a hook. On 10.0 only the case
  // without a hook is run, and it must log nothing.
  const Case cases[] = {
      {6, 3, 9600, true, true},
      {6, 3, 9600, false, true},
      {10, 0, 19045, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + (c.hook ? " with hook" : " without hook"));
    // The version is written before the factory is built, so every case reads its own.
    Platform::WriteOsVersion({c.major, c.minor, c.build, 0, 0, VER_NT_WORKSTATION});
    // A fresh capture per case, together with clearing m_lines, keeps lines of earlier cases out
    // of the counts.
    Logging::Testing::LogCapture log;
    m_lines.clear();
    SdkObjectFactoryHooks hooks;
    // Reaching this hook below Windows 10 fails the test, so the version check must come before
    // the hook is used.
    if (c.hook) hooks.createAmsiEngine = [](const Velqa::FileOperationsTableV2*) { FAIL() << "AMSI before Windows 10"; };
    SdkObjectFactory factory(hooks, Recorder());
    EXPECT_NO_THROW(factory.CreateAmsiEngine(true));
    const auto lines = log.Lines();
    if (c.saysWindows10) {
      // Below Windows 10 the notice goes to the service log at Information level, not through the
      // factory's error callback, which must stay empty.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, "AMSI is available starting in Windows 10.");
      EXPECT_EQ(lines[0].level, Logging::LogSeverity::Information);
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0].message;
    }
    EXPECT_TRUE(m_lines.empty());
    // No file operations handler appears in any case, so this step builds no table whether it logs
    // or not.
    EXPECT_FALSE(DiObjects::Get<Velqa::FileOperationsHandlerV2>());
  }
}

TEST_F(FactoryHooks, WithoutHooksTheLaterSubsystemsAreAbsent) {
  // With an empty hooks struct, each Create call below has nothing to run, registers nothing and
  // logs no error.
  SdkObjectFactory factory({}, Recorder());
  factory.CreateTelemetry(L"TarvexService");
  factory.CreateHealthMonitor();
  factory.CreateNetProtection();
  factory.CreateFirewall(L"TarvexService");
  EXPECT_FALSE(DiObjects::Get<ITelemetryService>());
  EXPECT_FALSE(DiObjects::Get<IHealthService>());
  EXPECT_FALSE(DiObjects::Get<INetProtectionWrapper>());
  EXPECT_FALSE(DiObjects::Get<IFirewallEngine>());
  EXPECT_TRUE(m_lines.empty());
}

// Runs inside an installed copy of the tests; each test returns at once outside the copy, and
// TearDown clears the registry.
class FactoryEngine : public Platform::Testing::InstalledCopyTest {
 protected:
  void TearDown() override { DiObjects::Clear(); }
};

// The engine core keeps the address of the factory's proxy callback; a second
// start replaces both, and the first callback goes only with its loader.
TEST_F(FactoryEngine, ASecondEngineStartKeepsOnlyTheNewProxyCallback) {
  // Outside the installed copy the body is skipped and the test passes.
  if (!InCopy()) return;
  EngineTesting::InstallStandIns(ProgramFolder() / "coresdk");
  // The configuration's UniqueId matches the id handed to CreateCoreSdk.
  WriteConfig(R"({"UniqueId":")" + EngineTesting::kValidId + R"("})");
  SdkObjectFactory factory;
  factory.CreateCoreSdk(EngineTesting::kValidId);
  // Weak pointers observe the first callback and loader without keeping them alive, so their
  // expiry after the second start shows nothing else holds them.
  const std::weak_ptr<Velqa::CoreSdk::CheckProxyChangeCallback> first = factory.CheckProxyChange();
  const std::weak_ptr<Velqa::CoreSdk::CoreSdkLoader> firstLoader = DiObjects::Get<Velqa::CoreSdk::CoreSdkLoader>();
  ASSERT_FALSE(first.expired());
  ASSERT_TRUE(DiObjects::Get<ICoreSdkLoader>());

  factory.CreateCoreSdk(EngineTesting::kValidId);
  const auto loader = DiObjects::Get<Velqa::CoreSdk::CoreSdkLoader>();
  ASSERT_TRUE(loader);
  EXPECT_TRUE(firstLoader.expired());
  EXPECT_TRUE(first.expired());
  // The new loader's hook is the raw pointer of the callback the factory now holds, so the engine
  // core can only call the replacement.
  EXPECT_EQ(loader->ProxyRefreshHook(), factory.CheckProxyChange().get());
}

// Without the real-time binding, an operation that needs the file operations
// fails before it loads anything; the scanner's and the AMSI engine's failures
// are only logged.
TEST_F(FactoryHooks, AFlagTakingOperationNeedsTheRealTimeBinding) {
  const std::string missing = "The real-time protection SDK client should not be empty";
  SdkObjectFactoryHooks hooks;
  // Reaching the AMSI hook without a table fails the test, so that step must fail before calling
  // the hook.
  hooks.createAmsiEngine = [](const Velqa::FileOperationsTableV2*) { FAIL() << "created without a table"; };
  SdkObjectFactory factory(hooks, Recorder());
  struct Case {
    const char* name;
    std::function<void()> call;
    bool throws;
    std::string logged;
  };
  // Quarantine logs the bare message and throws, while remediation throws without logging. AMSI
  // and the scanner log the message after their own prefix and return normally.
  const Case cases[] = {
      {"quarantine", [&] { factory.CreateQuarantine(true); }, true, missing},
      {"remediation", [&] { factory.CreateRemediation(true); }, true, ""},
      {"AMSI", [&] { factory.CreateAmsiEngine(true); }, false, "Could not initialize AMSI engine. Status: " + missing},
      {"scanner", [&] { factory.CreateScanner(true); }, false, "Could not initialize Scanner. Status: " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_lines.clear();
    // Only std::invalid_argument is caught; any other exception leaves the try and fails the test,
    // and a normal return is reported by ADD_FAILURE.
    if (c.throws) {
      try {
        c.call();
        ADD_FAILURE() << "no exception";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), missing);
      }
    } else {
      EXPECT_NO_THROW(c.call());
    }
    if (c.logged.empty()) {
      EXPECT_TRUE(m_lines.empty());
    } else {
      ASSERT_EQ(m_lines.size(), 1u);
      EXPECT_EQ(m_lines[0].severity, Logging::LogSeverity::Error);
      EXPECT_EQ(m_lines[0].text, c.logged);
    }
  }
  // After all four failures none of the objects is registered, and no handler was built either.
  EXPECT_FALSE(DiObjects::Get<Velqa::Quarantine::IQuarantine>());
  EXPECT_FALSE(DiObjects::Get<Velqa::Tarvex::RemediationWrapper>());
  EXPECT_FALSE(DiObjects::Get<IScanner>());
  EXPECT_FALSE(DiObjects::Get<Velqa::FileOperationsHandlerV2>());
}

// The modules are loaded from the program's folder and all get the factory's one
// table, built by the first operation that needs it; the remediation callbacks
// point at the objects registered before them.
TEST_F(FactoryEngine, EveryModuleGetsTheOneTableAndTheRegisteredObjects) {
  if (!InCopy()) return;
  // The real-time module goes into the copy's program folder, where BuildModulePath with a null
  // folder looks for modules.
  fs::copy_file(EngineTesting::BinFolder() / "onaccess.dll", ProgramFolder() / "onaccess.dll");
  // Built beside the original test program.
  const fs::path recording = EngineTesting::BinFolder() / ".." / "tests" / "table_recording.dll";
  // The three modules are the same recording library under three names, so each exposes the table
  // pointer it was given through RecordedFileOperations.
  for (const char* name : {"quarantine.dll", "remediation.dll", "manualscan.dll"})
    fs::copy_file(recording, ProgramFolder() / name);
  // The host registers the exclusion store before the remediation is created.
  const auto exclusions = std::make_shared<FileExclusionService>(std::make_shared<Velqa::Caching::FileExclusion>(nullptr));
  // Registered before the factory is built, so the remediation pairs can point at this store.
  DiObjects::Register<IFileExclusionService>(exclusions);

  SdkObjectFactoryHooks hooks;
  const Velqa::FileOperationsTableV2* amsiTable = nullptr;
  hooks.createAmsiEngine = [&](const Velqa::FileOperationsTableV2* table) { amsiTable = table; };
  SdkObjectFactory factory(hooks);
  // The real-time binding must exist first; without it the later operations fail as the previous
  // test shows.
  factory.CreateRealtimeProtection();
  // Quarantine is the first operation here that needs the table, so the handler registered now is
  // the one the later operations must reuse.
  factory.CreateQuarantine(true);
  const auto handler = DiObjects::Get<Velqa::FileOperationsHandlerV2>();
  ASSERT_TRUE(handler);
  factory.CreateRemediation(true);
  factory.CreateAmsiEngine(true);
  factory.CreateScanner(true);
  const auto sdk = DiObjects::Get<Velqa::RealtimeProtection::CppLoader::RealtimeProtectionSDK>();
  const auto quarantine = DiObjects::Get<Velqa::Quarantine::IQuarantine>();
  const auto scanner = DiObjects::Get<Scanner>();
  ASSERT_TRUE(sdk && quarantine && scanner && DiObjects::Get<Velqa::Tarvex::RemediationWrapper>());
  EXPECT_EQ(DiObjects::Get<IRealtimeProtectionSDK>().get(), sdk.get());
  EXPECT_EQ(DiObjects::Get<IScanner>().get(), scanner.get());
  // A later operation that rebuilt the table would register a new handler, so equality shows the
  // first one stays.
  EXPECT_EQ(DiObjects::Get<Velqa::FileOperationsHandlerV2>(), handler) << "rebuilt by a later operation";
  // The table's first entry carries the SDK object as its context.
  EXPECT_EQ(factory.FileOperations().entries[0].context, sdk.get());
  // The AMSI hook gets the address of the factory's own table, not a copy.
  EXPECT_EQ(amsiTable, &factory.FileOperations());

  for (const char* name : {"quarantine.dll", "remediation.dll"}) {
    SCOPED_TRACE(name);
    // Loading a module that is already loaded returns the same module and raises its reference
    // count. The recorded pointer is therefore the one the factory's load left, and FreeLibrary
    // gives back only this extra reference.
    HMODULE module = LoadLibraryExW(BuildModulePath(nullptr, name).c_str(), nullptr, 0);
    ASSERT_TRUE(module);
    const auto recorded = reinterpret_cast<const void* (*)()>(GetProcAddress(module, "RecordedFileOperations"));
    ASSERT_TRUE(recorded);
    // Quarantine and remediation hold the factory's table by address.
    EXPECT_EQ(recorded(), &factory.FileOperations());
    FreeLibrary(module);
  }
  // The scanner keeps a copy of the table and hands each session's module that copy.
  const std::string id = scanner->RequestInstance();
  // The start is expected to throw, yet the scan module must have recorded a table by then, as the
  // check below requires.
  EXPECT_ANY_THROW(scanner->Start(id, {}, {"C:\\"})) << "the recording module scans nothing";
  HMODULE scanModule = LoadLibraryExW(BuildModulePath(nullptr, "manualscan.dll").c_str(), nullptr, 0);
  ASSERT_TRUE(scanModule);
  const auto scanTable = reinterpret_cast<const void* (*)()>(GetProcAddress(scanModule, "RecordedFileOperations"))();
  ASSERT_TRUE(scanTable);
  // The scan module's table is compared by content, not address, since the scanner hands it its
  // own copy.
  EXPECT_EQ(std::memcmp(scanTable, &factory.FileOperations(), sizeof(Velqa::FileOperationsTableV2)), 0);
  FreeLibrary(scanModule);

  const auto& pairs = factory.RemediationPairs();
  // Each pair is a function plus the context it is called with. Quarantine is the context for the
  // copy, the exclusion store registered above for both list callbacks, and the SDK for
  // protection, features and driver remediation.
  EXPECT_EQ(pairs.copyToQuarantine.context, quarantine.get());
  EXPECT_EQ(pairs.exclusionLists.setList.context, exclusions.get());
  EXPECT_EQ(pairs.exclusionLists.getList.context, exclusions.get());
  // Function addresses are compared after casting to void*, so the pairs must hold the store's
  // static callbacks themselves.
  EXPECT_EQ(pairs.exclusionLists.setList.function, reinterpret_cast<void*>(&FileExclusionService::SetExclusionListCallback));
  EXPECT_EQ(pairs.exclusionLists.getList.function, reinterpret_cast<void*>(&FileExclusionService::GetExclusionListCallback));
  for (const auto* pair : {&pairs.protection.protectPath, &pairs.protection.protectRegistryKey,
                           &pairs.protection.protectItemWithName, &pairs.features.setFeature,
                           &pairs.features.isFeatureOn, &pairs.remediateDriver})
    EXPECT_EQ(pair->context, sdk.get());
  // The path check has a function but no context.
  EXPECT_EQ(pairs.isPathProtected.context, nullptr);
  EXPECT_NE(pairs.isPathProtected.function, nullptr);
}

// The stop's order: the registry goes first, while a scan runs and the
// remediation store is replayed, and the factory whose records the modules
// hold goes last.
TEST_F(FactoryEngine, TheRegistryGoesBeforeTheFactoryWhileModulesWork) {
  if (!InCopy()) return;
  // Unlike the table test, this one uses the real modules, so the scan and the remediation replay
  // do actual work.
  EngineTesting::InstallStandIns(ProgramFolder() / "coresdk");
  for (const char* name : {"onaccess.dll", "remediation.dll", "manualscan.dll"})
    fs::copy_file(EngineTesting::BinFolder() / name, ProgramFolder() / name);
  WriteConfig(R"({"UniqueId":")" + EngineTesting::kValidId + R"("})");
  // Two levels up from the program folder is the copy's C: drive, where the stored path
  // C:\Data\bad.bin lands.
  const fs::path drive = ProgramFolder().parent_path().parent_path();
  // A remediation the module could finish only after a restart, of a file that is there.
  fs::create_directories(drive / "Data");
  // The file must exist for the replay to have something to delete; its absence after the stop is
  // the check.
  EngineTesting::WriteFile(drive / "Data" / "bad.bin", EngineTesting::kTestFile);
  fs::create_directories(drive / "ProgramData" / "Tarvex SDK" / "temp");
  // One stored remediation whose boot id differs from the current one, with deleteInfectedFile set
  // and no quarantine before deletion.
  EngineTesting::WriteFile(drive / "ProgramData" / "Tarvex SDK" / "temp" / "remediation.store",
                           R"({"1000": {"bootId": "an earlier boot", "systemUpTime": 1, "deleteInfectedFile": true,
                               "detectionName": "Eicar", "filePath": "C:\\Data\\bad.bin", "engineVersion": "1",
                               "quarantineGroupId": "g", "quarantineInfectedFileBeforeDeletion": false,
                               "performSystemCleanup": false, "vdfVersion": "1",
                               "additionalTelemetryInformationProperties": {}}})");
  // A scan slow enough to be running at the stop.
  fs::create_directories(drive / "Slow");
  // 50 files at the configured 100 ms each take at least 5 seconds, so the scan is still running
  // when the stop begins.
  for (int i = 0; i < 50; ++i) EngineTesting::WriteFile(drive / "Slow" / (std::to_string(i) + ".txt"), "clean");
  fs::create_directories(drive / "ProgramData" / "Manualscan");
  EngineTesting::WriteFile(drive / "ProgramData" / "Manualscan" / "config.json", R"({"fileDelayMs": 100})");

  auto factory = std::make_unique<SdkObjectFactory>();
  factory->CreateCoreSdk(EngineTesting::kValidId);
  factory->CreateRealtimeProtection();
  factory->CreateRemediation(true);
  factory->CreateScanner(true);
  auto scanner = DiObjects::Get<Scanner>();
  ASSERT_TRUE(scanner);
  std::mutex lock;
  std::condition_variable changed;
  int scanned = 0;
  // Counts finished files under the lock and wakes the waiter on every event.
  scanner->SetEventCallback([&](const std::string&, const std::string& event, const Json::Value&) {
    std::lock_guard guard(lock);
    if (event == "FileScanFinished") ++scanned;
    changed.notify_all();
    return 1;
  });
  const std::string id = scanner->RequestInstance();
  scanner->Start(id, {}, {"C:\\Slow"});
  {
    std::unique_lock guard(lock);
    // Waits up to 60 seconds for the first finished file, which shows the scan is under way before
    // the stop.
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return scanned > 0; }));
  }
  // The test's own reference is dropped first, so clearing the registry next leaves none of the
  // test's references behind.
  scanner.reset();
  DiObjects::Clear();
  // The factory goes last, after every registered object that holds its records.
  factory.reset();
  EXPECT_FALSE(fs::exists(drive / "Data" / "bad.bin")) << "the replay remediated the stored detection";
  // scanned is written under this lock by the callback, so it is read under it too.
  std::lock_guard guard(lock);
  // Fewer than 50 finished files shows the stop ended the scan early.
  EXPECT_LT(scanned, 50) << "the scan ended before the stop";
}

}  // namespace
