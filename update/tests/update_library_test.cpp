// The stand-in update.dll driven through UpdateLibrary, with the service's own
// hooks, from a package folder and from the loopback HTTP server.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "common/di_objects.h"
#include "common/testing/json_value.h"
#include "common/testing/log_capture.h"
#include "fileprotection/realtime_protection_sdk.h"
#include "modules/tests/update_packages.h"
#include "platform/core/system_root.h"
#include "platform/elam/early_launch.h"
#include "platform/files/file.h"
#include "platform/files/module.h"
#include "platform/registry/registry.h"
#include "platform/testing/child_process.h"
#include "platform/testing/installed_copy.h"
#include "platform/testing/loopback_http.h"
#include "update/update_adapter.h"
#include "update/update_extra_data.h"
#include "update/update_hooks.h"
#include "update/tests/update_test_files.h"

namespace Velqa::Tarvex {
namespace {

namespace fs = std::filesystem;
using UpdateTesting::Host;
using UpdateTesting::Read;
using UpdateTesting::Tree;
using Logging::Testing::LogCapture;
using UpdatePackageTesting::PackageKey;
using UpdatePackageTesting::WriteBytes;
using UpdatePackageTesting::WritePackage;

// A collector whose protection answers need neither installed services nor a probe program.
class FixedCollector : public UpdateExtraDataCollector {
 public:
  // Only the cohort function is given; its 42 is expected in the extra data the server receives.
  FixedCollector() : UpdateExtraDataCollector([] { return 42u; }) {}
  // Fixed answers keep the run from querying installed services or starting a probe program.
  bool IsRunningAsAmPpl() override { return false; }
  bool IsAcsSupported() override { return false; }
};

// result is moduleUpdate's return code, updated its out flag, reload what FilesWhichWillBeUpdated
// set through the hook context, and files what LastUpdatedFiles reports afterwards.
struct Outcome {
  std::uint32_t result = 0;
  bool updated = false;
  bool reload = false;
  std::vector<std::string> files;
};

class UpdateLibraryTest : public Platform::Testing::InstalledCopyTest {
 protected:
  void SetUp() override {
    if (!InCopy()) {
      const fs::path tests = Platform::Testing::HelperProgram("").parent_path();
      ::setenv("UPDATE_TEST_MODULES", tests.c_str(), 1);
      // An already set TARVEX_BIN_DIR is kept; otherwise the bin folder beside the test programs
      // is used.
      if (!std::getenv("TARVEX_BIN_DIR")) ::setenv("TARVEX_BIN_DIR", (tests / ".." / "bin").c_str(), 1);
    }
    InstalledCopyTest::SetUp();
    if (!InCopy()) return;
    fs::create_directories(Host(L"C:\\lib"));
    // Update opens the library from C:\lib, so update.dll must be copied there before any test
    // runs.
    fs::copy_file(fs::path(std::getenv("TARVEX_BIN_DIR")) / "update.dll", Host(L"C:\\lib\\update.dll"));
    // a.dll is the file packages replace, and keep.txt is in no package, so it must survive every
    // update untouched.
    WriteBytes(Inst() / "a.dll", "old a");
    WriteBytes(Inst() / "keep.txt", "untouched");
    // The configured public key is what packages are checked against; the "no key" case overwrites
    // it with an empty config.
    UseKey(m_key);
  }
  void TearDown() override { DiObjects::Clear(); }

  static fs::path Inst() { return Host(L"C:\\inst"); }
  static fs::path Updates() { return Host(L"C:\\updates"); }
  static fs::path Module(const std::string& name) { return fs::path(std::getenv("UPDATE_TEST_MODULES")) / name; }
  static void UseKey(const PackageKey& key) {
    Json::Value config;
    config["Update.PackagePublicKey"] = key.PublicPem();
    WriteConfig(config.toStyledString());
  }

  // Runs one moduleUpdate of tarvex-sdk from url: it builds the proxy and network settings, a hook
  // context sharing a fresh UpdateElamDriver and run.reload between both hooks, and the extra data
  // list, then reads back the updated files.
  Outcome Update(const std::string& url, const char* proxyServer = nullptr, std::uint32_t proxyPort = 0,
             const std::string& installed = "1.0") {
    UpdateAbi::UpdateProxyConfig proxy{proxyServer, proxyPort, "", ""};
    UpdateAbi::UpdateNetworkConfig network{&proxy, 1800000, 30000, 0};
    Outcome run;
    UpdateElamDriver elam;
    UpdateAbi::UpdateHookContext context{&elam, &run.reload};
    // Both hooks get the same context, so the driver used before the exchange and the reload flag
    // belong to the same run.
    UpdateAbi::UpdateHook filesHook{&context, reinterpret_cast<void*>(&FilesWhichWillBeUpdated)};
    UpdateAbi::UpdateHook exchangeHook{&context, reinterpret_cast<void*>(&UpdateElamDriver::PreExchangeFiles)};
    UpdateAbi::UpdateFileHooks hooks{&filesHook, &exchangeHook};
    const Logging::LogCallbacksV2 log = Logging::GetLogCallbacksV2();
    // The download and extract folders are separate from C:\inst, which is why the ELAM driver is
    // expected to be installed from C:\extract.
    const UpdateAbi::UpdateDirectories directories{url.c_str(), "C:\\download", "C:\\extract", "C:\\inst", "C:\\inst"};
    auto library = UpdateLibrary::Open(L"C:\\lib", directories, network, {&log, nullptr, &hooks, nullptr});
    FixedCollector collector;
    UpdateExtraData data;
    CollectUpdateExtraData(collector, data);
    const auto list = data.List();
    run.result = library->moduleUpdate(library->instance, "tarvex-sdk", installed.c_str(), "", &list, &run.updated, 0);
    run.files = library->LastUpdatedFiles();
    return run;
  }

  // Counts the per-file lines of the exchange hook; zero means the hook was never called.
  size_t HookCalls() const { return m_log.Count("PreExchangeFiles: Found new file"); }

  PackageKey m_key;
  LogCapture m_log;
};

TEST_F(UpdateLibraryTest, ANewerPackageFromAFolderInstallsOnceByteForByte) {
  if (!InCopy()) return;
  // The second file has a NUL inside it, kept because the string is built with an explicit length
  // of five, so the install must copy bytes rather than C strings.
  WritePackage(Updates(), "tarvex-sdk", "2.0", {{"a.dll", "new a"}, {"sub/b.dll", std::string("new\0b", 5)}}, m_key);

  Outcome run = Update("C:\\updates");
  EXPECT_EQ(run.result, 0u);
  EXPECT_TRUE(run.updated);
  EXPECT_TRUE(run.reload) << "the program module changed";
  // Updated files are reported as Windows paths under C:\inst, nested folders included.
  EXPECT_EQ(run.files, (std::vector<std::string>{"C:\\inst\\a.dll", "C:\\inst\\sub\\b.dll"}));
  EXPECT_EQ(Tree(Inst()), (std::map<std::string, std::string>{
                              {"a.dll", "new a"}, {"sub/b.dll", std::string("new\0b", 5)}, {"keep.txt", "untouched"}}));
  EXPECT_EQ(HookCalls(), 2u);
  EXPECT_EQ(m_log.Count("UpdateModuleUpdateV5 module tarvex-sdk version 1.0"), 1u);

  m_log.Clear();
  // The same folder as a file URL, with 2.0 now installed: nothing is newer, so the run succeeds
  // with no update, no reload and no hook call.
  run = Update("file:///C:/updates", nullptr, 0, "2.0");
  EXPECT_EQ(run.result, 0u);
  EXPECT_FALSE(run.updated);
  EXPECT_FALSE(run.reload);
  EXPECT_TRUE(run.files.empty());
  EXPECT_EQ(HookCalls(), 0u);

  // A package older than the installed version is never applied.
  WritePackage(Updates(), "tarvex-sdk", "1.5", {{"a.dll", "rolled back"}}, m_key);
  // Result 0 shows an older package is not an error, only not applied.
  run = Update("C:\\updates", nullptr, 0, "2.0");
  EXPECT_EQ(run.result, 0u);
  EXPECT_FALSE(run.updated);
  EXPECT_EQ(Read(Inst() / "a.dll"), "new a");
  EXPECT_EQ(HookCalls(), 0u);
}

TEST_F(UpdateLibraryTest, AnyFailedCheckRefusesThePackageBeforeAnyHookOrChange) {
  if (!InCopy()) return;
  // A key other than m_key, so its signatures do not match the configured public key.
  const PackageKey other;
  const auto before = Tree(Inst());
  const struct {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"another key", [&] { WritePackage(Updates(), "tarvex-sdk", "2.0", {{"a.dll", "new a"}}, other); }},
      {"one flipped byte",
       [&] {
         WritePackage(Updates(), "tarvex-sdk", "2.0", {{"a.dll", "new a"}}, m_key);
         // Rewriting the file after signing changes one byte while keeping its length.
         WriteBytes(Updates() / "tarvex-sdk" / "files" / "a.dll", "new b");
       }},
      {"a path leaving the folder",
       [&] { WritePackage(Updates(), "tarvex-sdk", "2.0", {{"a.dll", "new a"}, {"..\\x", "outside"}}, m_key); }},
      {"another module's manifest",
       [&] {
         WritePackage(Updates(), "engine", "2.0", {{"a.dll", "new a"}}, m_key);
         // Copying the engine package into the tarvex-sdk folder gives a correctly signed manifest
         // that names a different module.
         fs::copy(Updates() / "engine", Updates() / "tarvex-sdk", fs::copy_options::recursive);
       }},
      {"no key",
       [&] {
         WritePackage(Updates(), "tarvex-sdk", "2.0", {{"a.dll", "new a"}}, m_key);
         WriteConfig("{}");
       }},
  };
  // Each case starts from an empty updates folder and the trusted key, so no earlier case's
  // package or config carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Updates());
    UseKey(m_key);
    c.prepare();
    m_log.Clear();
    const Outcome run = Update("C:\\updates");
    // Every refused package answers 6, and the comparison with the snapshot plus the check for
    // C:\x show nothing was written, not even by the path leaving the folder.
    EXPECT_EQ(run.result, 6u);
    EXPECT_FALSE(run.updated);
    EXPECT_FALSE(run.reload);
    EXPECT_EQ(HookCalls(), 0u);
    EXPECT_EQ(Tree(Inst()), before);
    EXPECT_FALSE(fs::exists(Host(L"C:\\x")));
  }
}

TEST_F(UpdateLibraryTest, FromTheLoopbackServerWithItsExtraDataAndNeverBeyondTheMachine) {
  if (!InCopy()) return;
  WritePackage(Updates(), "tarvex-sdk", "2.0", {{"a.dll", "new a"}}, m_key);
  // The server serves the same updates folder over loopback HTTP.
  Platform::Testing::LoopbackHttpServer server(Updates());
  Outcome run = Update(server.Url("/"));
  EXPECT_EQ(run.result, 0u);
  EXPECT_TRUE(run.updated);
  EXPECT_EQ(Read(Inst() / "a.dll"), "new a");
  const auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  // The manifest is fetched first, and the extra data goes with it as JSON in the
  // X-Update-Extra-Data header, in collection order.
  EXPECT_EQ(requests[0].path, "/tarvex-sdk/manifest.json");
  const Json::Value extra = Velqa::Testing::ParseJson(requests[0].Header("X-Update-Extra-Data"));
  std::vector<std::string> names;
  for (const auto& item : extra) names.push_back(item["name"].asString());
  EXPECT_EQ(names, (std::vector<std::string>{"running_as_amppl", "acs_supported", "vdf_version", "engine_version",
                                             "os_version", "os_type", "os_bitness", "user_product_type", "country",
                                             "partial_update_rollout_cohort_id"}));
  EXPECT_EQ(extra[9]["value"].asUInt(), 42u);
  // No region file exists in this layout, so the country falls back to N/A.
  EXPECT_EQ(extra[8]["value"].asString(), "N/A");

  // Through a proxy on this machine (the server itself serves absolute-form requests).
  WritePackage(Updates(), "tarvex-sdk", "3.0", {{"a.dll", "newer a"}}, m_key);
  // localhost:1 is never contacted directly: the request goes to the proxy at the server's port,
  // whose target must start with the absolute URL.
  run = Update("http://localhost:1/", "127.0.0.1", server.Port(), "2.0");
  EXPECT_EQ(run.result, 0u);
  EXPECT_EQ(Read(Inst() / "a.dll"), "newer a");
  EXPECT_EQ(server.Requests().back().target.rfind("http://localhost:1/tarvex-sdk/", 0), 0u);

  WritePackage(Updates(), "tarvex-sdk", "4.0", {{"a.dll", "newest a"}}, m_key);
  // The next five runs must be refused before any request reaches the server, so the request count
  // must not change.
  const size_t asked = server.Requests().size();
  // A dead local proxy, a proxy on another host, non-loopback http and https URLs and a UNC share
  // all answer 4.
  EXPECT_EQ(Update(server.Url("/"), "127.0.0.1", 9, "3.0").result, 4u) << "a dead proxy";
  EXPECT_EQ(Update(server.Url("/"), "proxy.example", 8080, "3.0").result, 4u) << "a proxy elsewhere";
  EXPECT_EQ(Update("http://update.example/", nullptr, 0, "3.0").result, 4u);
  EXPECT_EQ(Update("https://update.example/", nullptr, 0, "3.0").result, 4u);
  EXPECT_EQ(Update("\\\\server\\share", nullptr, 0, "3.0").result, 4u);
  EXPECT_EQ(server.Requests().size(), asked);
  // Failures after reaching the server, a 500 answer, dropped connections and a stopped server,
  // also answer 4, and a.dll keeps the 3.0 content.
  server.AnswerStatus(500);
  EXPECT_EQ(Update(server.Url("/"), nullptr, 0, "3.0").result, 4u);
  server.AnswerStatus(0);
  server.DropConnections(true);
  EXPECT_EQ(Update(server.Url("/"), nullptr, 0, "3.0").result, 4u);
  const std::string url = server.Url("/");
  server.Stop();
  EXPECT_EQ(Update(url, nullptr, 0, "3.0").result, 4u) << "a stopped server";
  EXPECT_EQ(Read(Inst() / "a.dll"), "newer a");
}

TEST_F(UpdateLibraryTest, TheEarlyLaunchDriverIsInstalledBeforeTheExchangeOrTheUpdateStops) {
  if (!InCopy()) return;
  // The real-time protection SDK is registered in DiObjects for this test only; TearDown clears
  // it.
  auto rtp = std::make_shared<RealtimeProtection::CppLoader::RealtimeProtectionSDK>(
      Platform::ToWindowsPath(fs::path(std::getenv("TARVEX_BIN_DIR")) / "onaccess.dll"));
  DiObjects::Register(rtp);
  WritePackage(Updates(), "tarvex-sdk", "2.0", {{"a.dll", "new a"}, {"onaccess_elam.sys", "driver"}}, m_key);

  // A failing installation stops the update before anything is replaced.
  WriteBytes(Host(L"C:\\ProgramData\\Onaccess\\config.json"), R"({"status": {"RtpInstallSpecificElamDriverV3": 5}})");
  Outcome run = Update("C:\\updates");
  EXPECT_EQ(run.result, 7u);
  EXPECT_FALSE(run.updated);
  EXPECT_EQ(Read(Inst() / "a.dll"), "old a");
  EXPECT_FALSE(fs::exists(Inst() / "onaccess_elam.sys"));

  fs::remove(Host(L"C:\\ProgramData\\Onaccess\\config.json"));
  run = Update("C:\\updates");
  EXPECT_EQ(run.result, 0u);
  const auto drivers = Platform::EarlyLaunch::InstalledDrivers();
  ASSERT_EQ(drivers.size(), 1u);
  // The driver is installed from the extract folder, before the exchange copies it into C:\inst.
  EXPECT_EQ(drivers[0].path, "C:\\extract\\tarvex-sdk\\onaccess_elam.sys") << "installed from the new files";
  EXPECT_EQ(drivers[0].value, 7u);
  EXPECT_EQ(Read(Inst() / "onaccess_elam.sys"), "driver");

  // Where launch protection is not supported the installation is skipped.
  WriteBytes(Platform::SystemRoot() / "services" / "launch-protection-unsupported", "");
  WritePackage(Updates(), "tarvex-sdk", "3.0", {{"a.dll", "newer a"}, {"onaccess_elam.sys", "driver 3"}}, m_key);
  run = Update("C:\\updates", nullptr, 0, "2.0");
  EXPECT_EQ(run.result, 0u);
  EXPECT_EQ(Platform::EarlyLaunch::InstalledDrivers().size(), 1u);
  EXPECT_EQ(Read(Inst() / "onaccess_elam.sys"), "driver 3");
}

TEST_F(UpdateLibraryTest, ALoadedModuleIsReplacedAndAFailedExchangePutsEverythingBack) {
  if (!InCopy()) return;
  fs::copy_file(Module("fake_update.dll"), Inst() / "plugin.dll");
  // Loads the module from C:\inst so the update must replace a file that is in use.
  HMODULE loaded = LoadLibraryExW(L"C:\\inst\\plugin.dll", nullptr, 0);
  ASSERT_NE(loaded, nullptr);
  // A function in the loaded image, called after the replacement to show the old code keeps
  // running.
  auto version = reinterpret_cast<const char* (*)()>(GetProcAddress(loaded, "UpdateGetUpdateVersion"));
  ASSERT_NE(version, nullptr);
  const std::string replacement = Read(Module("fake_update_without_version.dll"));
  WritePackage(Updates(), "tarvex-sdk", "2.0", {{"plugin.dll", replacement}}, m_key);

  Outcome run = Update("C:\\updates");
  EXPECT_EQ(run.result, 0u);
  EXPECT_EQ(Read(Inst() / "plugin.dll"), replacement);
  EXPECT_STREQ(version(), "1.0") << "the loaded module runs on";
  EXPECT_TRUE(fs::exists(Inst() / "plugin.dll.updbak")) << "in use: deleted at the next restart";
  FreeLibrary(loaded);

  // The second file cannot be renamed aside: the first is put back.
  WritePackage(Updates(), "tarvex-sdk", "3.0", {{"a.dll", "new a"}, {"z.dll", "new z"}}, m_key);
  WriteBytes(Inst() / "z.dll", "old z");
  // Held open with only read sharing, z.dll cannot be renamed aside, so the exchange fails on the
  // second file.
  HANDLE held = CreateFileW(L"C:\\inst\\z.dll", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  run = Update("C:\\updates", nullptr, 0, "2.0");
  CloseHandle(held);
  // A failed exchange answers 8 and puts a.dll back, leaving no .updbak behind.
  EXPECT_EQ(run.result, 8u);
  EXPECT_FALSE(run.updated);
  EXPECT_EQ(Read(Inst() / "a.dll"), "old a");
  EXPECT_EQ(Read(Inst() / "z.dll"), "old z");
  EXPECT_FALSE(fs::exists(Inst() / "a.dll.updbak"));
}

}  // namespace
}  // namespace Velqa::Tarvex
