// The services that stand on the engine and the real-time module, reached over
// the pipe of tarvex.exe runs in one machine: what one run changes, the next reads.
#include "cli/tests/tarvex_exe_fixture.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

// tarvex.exe run from a console until the test ends it with RETURN, as an
// operator would; the ordered stop is what saves the counters.
class ConsoleRun {
 public:
  explicit ConsoleRun(const fs::path& program) : m_process(program, {"console"}, true) {
    std::vector<std::string> output;
    for (std::string line; output.size() < 3 && m_process.ReadLine(line);) output.push_back(line);
    m_started = output == std::vector<std::string>{"Service started", "", "Press RETURN to stop the service"};
  }
  bool Started() const { return m_started; }
  int Stop() {
    m_process.WriteInput("\n");
    return m_process.Wait();
  }

 private:
  ChildProcess m_process;
  bool m_started = false;
};

using Outcome = std::pair<int, Json::Value>;

Outcome Call(const std::shared_ptr<Messaging::Messenger>& client, const char* service, const char* method,
             const Json::Value& payload = Json::Value()) {
  try {
    return {0, client->SendRequest(service, method, payload)};
  } catch (const std::system_error& e) {
    return {e.code().value(), Json::Value(e.what())};
  }
}

Json::Value Member(const char* name, const Json::Value& value) {
  Json::Value object(Json::objectValue);
  object[name] = value;
  return object;
}

TEST_F(TarvexExeTest, EngineServicesAnswerAndKeepTheirStateAcrossARestart) {
  ASSERT_TRUE(CreateTarvexService());
  const fs::path watched = m_root.DriveC() / "Users" / "Public";
  fs::create_directories(watched);
  std::uint64_t scanned = 0;
  {
    ConsoleRun run(Program());
    ASSERT_TRUE(run.Started());
    auto client = Messaging::ConnectToServer(kPipe, "1.0");
    EXPECT_EQ(Result(client, "GetCoreEngineVersion"), "1.0.0.0");
    EXPECT_EQ(Result(client, "GetVdfVersion"), "1.0.0.0");

    // An exclusion is one list, whichever of its two services changed it.
    Subscriber fromExclusions(client, {"ConfigurationChanged"}, "fileexclusion");
    Subscriber fromConfigurator(client, {"ConfigurationChanged"}, "scannerconfigurator");
    const auto added = Call(client, "fileexclusion", "AddExcludedPath", Member("path", "C:\\Temp\\"));
    ASSERT_EQ(added.first, 0) << added.second;
    EXPECT_EQ(added.second["result"].asString(), "\\\\?\\C:\\Temp");
    fromExclusions.Wait("ConfigurationChanged");
    fromConfigurator.Wait("ConfigurationChanged");
    const auto wildcard = Call(client, "fileexclusion", "AddExcludedProcess", Member("process", "C:\\a\\*.exe"));
    EXPECT_EQ(wildcard.first, 13);
    EXPECT_EQ(wildcard.second.asString().rfind("Invalid exclusion path: C:\\a\\*.exe", 0), 0u) << wildcard.second;

    EXPECT_EQ(Call(client, "realtimeprotection", "IsActive").second["result"], true);
    const auto unknown = Call(client, "realtimeprotection", "Foo");
    EXPECT_EQ(unknown.first, 127);
    EXPECT_EQ(unknown.second.asString().rfind("Method not found (Foo).", 0), 0u) << unknown.second;
    // A process may only have itself launched.
    fs::create_directories(m_root.DriveC() / "Tools");
    WriteFileNow(m_root.DriveC() / "Tools" / "app.exe", "program");
    Json::Value launch(Json::objectValue);
    launch["path"] = "C:\\Tools\\app.exe";
    launch["tokenOwnerPid"] = ::getppid();
    EXPECT_EQ(Call(client, "trustedprocesslauncher", "LaunchTrustedProcess", launch).first, 5);

    // The module scans what is written under a folder it watches.
    WriteFileNow(watched / "copied.txt", "a file the module scans on close");
    for (int i = 0; i < 600 && scanned == 0; ++i) {
      scanned = Call(client, "realtimeprotection", "GetScanCounters").second["result"]["localScanCount"].asUInt64();
      if (scanned == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GT(scanned, 0u);
    client->Stop();
    EXPECT_EQ(run.Stop(), 0);
  }
  // The change reached the real-time module's copy of the lists.
  EXPECT_NE(ReadText(m_root.DriveC() / "ProgramData" / "Onaccess" / "journal.jsonl").find("RtpSyncExclusionListsV3"),
            std::string::npos);

  ConsoleRun again(Program());
  ASSERT_TRUE(again.Started());
  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  const auto paths = Call(client, "fileexclusion", "GetExcludedPaths");
  ASSERT_EQ(paths.first, 0) << paths.second;
  ASSERT_EQ(paths.second["result"].size(), 1u) << paths.second;
  EXPECT_EQ(paths.second["result"][0].asString(), "\\\\?\\C:\\Temp");
  EXPECT_GE(Call(client, "realtimeprotection", "GetScanCounters").second["result"]["localScanCount"].asUInt64(),
            scanned);
  client->Stop();
  EXPECT_EQ(again.Stop(), 0);
}

// The engine's URL cache of this installation is read at start; another
// installation's file is refused and the service runs on.
TEST_F(TarvexExeTest, TheStartLoadsTheUrlCacheOfThisInstallationOnly) {
  ASSERT_TRUE(CreateTarvexService());
  const fs::path probe = InstallFolder() / "engine_probe";
  fs::copy_file(BuildBinFolder().parent_path() / "tests" / "engine_probe", probe);
  SetConfig("LogLevel", "Debug");
  {
    ChildProcess run(probe, {"cache-set", "Cache:FileUrl", std::string(64, 'f'), "blocked site", "save-caches"});
    run.ReadAll();
    ASSERT_EQ(run.Wait(), 0);
  }
  const fs::path cacheFile = InstallFolder() / "coresdk" / "temp-tvx" / "cache_file_url.dat";
  ASSERT_TRUE(fs::exists(cacheFile));
  // A console run writes its debug lines into its one log.
  const fs::path debugLog = LogsFolder() / "TarvexCmd.log";

  for (const bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "another installation's file" : "this installation's file");
    // Another installation: the same file, read under another unique id.
    if (foreign) SetConfig("UniqueId", "0123456789ABCDEF0123456789ABCDEF01234567");
    fs::remove(debugLog);
    ConsoleRun run(Program());
    ASSERT_TRUE(run.Started());
    EXPECT_TRUE(WaitForLogLine(debugLog, foreign ? "Can't load url cache: Couldn't read integrity identifier from "
                                                   "file\\. File is invalid\\."
                                                 : "URL cache: items loaded 1, max cache size 100"))
        << ReadText(debugLog);
    auto client = Messaging::ConnectToServer(kPipe, "1.0");
    EXPECT_EQ(Result(client, "GetTvxVersion"), "1.0.0.0");
    client->Stop();
    EXPECT_EQ(run.Stop(), 0);
  }
}

}  // namespace
