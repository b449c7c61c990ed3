// The install configuration file, the quarantine migration and the messenger
// rollout, run in an installed copy of the tests so that the product
// configuration and the data folders are an installation's own.

#include "service/install_configurator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/telemetry_reporter.h"
#include "common/testing/log_capture.h"
#include "platform/core/system_root.h"
#include "platform/files/file.h"
#include "platform/testing/installed_copy.h"
#include "service/quarantine_migration.h"
#include "service/realtime_protection_sdk.h"
#include "service/tests/realtime_sdk_stub.h"

namespace Velqa::Tarvex {
namespace {

namespace fs = std::filesystem;
using Logging::Testing::LogCapture;

// Converts a Windows path of the installed copy into a host path, so the test can create and read
// files with std::filesystem.
fs::path Host(const std::wstring& windowsPath) {
  fs::path host;
  Platform::ToHostPath(windowsPath, host);
  return host;
}

// Creates missing parent folders first and truncates, so writing a file again replaces its old
// bytes.
void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Binary read of the whole file; a file that cannot be opened gives an empty string because the
// stream is already failed.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An old quarantine file: its header with `key` at offset 60, then some content.
std::string OldQuarantineFile(std::uint32_t key, std::size_t size = 100) {
  // Starts with at least 64 bytes, so the header writes up to offset 63 stay in range. Resize then
  // cuts the result to size, so a size of 63 drops the last key byte.
  std::string bytes(std::max<std::size_t>(size, 64), '\x5a');
  std::memcpy(bytes.data(), "Tesvold Qua", 11);
  // Terminates the 11-byte tag; the "unterminated" case overwrites this byte.
  bytes[11] = 0;
  // Four zero bytes at offset 32; the "reserved" case sets byte 33 to make the header invalid.
  std::memset(bytes.data() + 32, 0, 4);
  // Stores the key low byte first, e.g. key 0x01020304 becomes bytes 04 03 02 01 at offsets 60 to
  // 63.
  for (int i = 0; i < 4; ++i) bytes[60 + i] = static_cast<char>(key >> (8 * i));
  bytes.resize(size);
  return bytes;
}

// Collects error messages and flattens their properties into "message/name" keys, so a test can
// look up one property of one report. Warnings are ignored.
class Reports : public ITelemetryReporter {
 public:
  void ReportError(const std::string& message, const TelemetryProperties& properties) override {
    errors.push_back(message);
    for (const auto& [name, value] : properties) this->properties[message + "/" + name] = value;
  }
  void ReportWarning(const std::string&, const TelemetryProperties&, bool) override {}
  std::vector<std::string> errors;
  std::map<std::string, std::string> properties;
};

// The real-time module as far as the configuration uses it.
class Module : public Velqa::Testing::RealtimeSdkStub {
 public:
  DWORD AddPersistentTrustedProcess(const std::string& path) override {
    calls.push_back("trust " + path);
    return 0;
  }
  // Returns the known paths only when listStatus is 0; otherwise it returns that status with the
  // list unchanged, which lets a test make the listing fail.
  DWORD ListPersistentTrustedProcesses(std::vector<std::string>& processes) override {
    if (listStatus == 0) processes.insert(processes.end(), known.begin(), known.end());
    return listStatus;
  }
  // Records kind, path, second path and rights in one line, so the tests compare the order and
  // arguments of calls as strings.
  DWORD ProtectPathFromModification(std::int32_t kind, const std::string& path, const std::string& second,
                                    std::uint8_t rights) override {
    calls.push_back("protect " + std::to_string(kind) + " " + path + " [" + second + "] " + std::to_string(rights));
    return protectStatus;
  }
  std::vector<std::string> known;
  DWORD listStatus = 0;
  DWORD protectStatus = 0;
  std::vector<std::string> calls;
};

class InstallConfig : public Platform::Testing::InstalledCopyTest {
 protected:
  // The time scale is set before the base SetUp runs, and only outside the copy. Inside the copy,
  // the reporter is registered so the configurator's reports reach this fixture.
  void SetUp() override {
    if (!InCopy()) ::setenv("TARVEX_TIME_SCALE", "0.01", 1);
    InstalledCopyTest::SetUp();
    if (InCopy()) DiObjects::Register<ITelemetryReporter>(reports);
  }
  // Clears every registration, so a module or reporter from one test cannot reach the next.
  void TearDown() override { DiObjects::Clear(); }

  static std::wstring Folder() { return L"C:\\Setup\\"; }
  static fs::path ConfigFile() { return Host(Folder() + L"TvxInstall.config"); }
  std::shared_ptr<InstallConfigurator> LoadWith(const std::string& json) {
    // The comma operator creates the folder before the path is used. WriteFileNow then writes the
    // install file, which Load reads from Folder().
    Platform::Testing::WriteFileNow((fs::create_directories(ConfigFile().parent_path()), ConfigFile()), json);
    return InstallConfigurator::Load(Folder());
  }
  static fs::path QuarantineFolder() { return Host(GetQuarantineDirectory()); }

  // Shared with DiObjects, so the test reads exactly what the configurator reported.
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
  LogCapture log;
};

TEST_F(InstallConfig, MigrationTakesTheLargestKeysOfTheValidHeadersAndNeverOverwrites) {
  if (!InCopy()) return;
  struct Case {
    const char* name;
    std::function<void(const fs::path& source)> fill;
    const char* limit;  // "MaxQuarantineFilesToMigrate", or null for the default
    std::function<std::set<std::string>(const fs::path& source)> expected;
    std::size_t reported;
  };
  // keys(from, to) names q<from>.dat through q<to-1>.dat; e.g. keys(200, 500) gives 300 names.
  const auto keys = [](std::uint32_t from, std::uint32_t to) {
    std::set<std::string> names;
    for (std::uint32_t key = from; key < to; ++key) names.insert("q" + std::to_string(key) + ".dat");
    return names;
  };
  const Case cases[] = {
      {"500 valid files",
       [](const fs::path& source) {
         // The keys are written in shuffled order, so the selection cannot depend on creation
         // order. The fixed seed 7 keeps each run the same.
         std::vector<std::uint32_t> order(500);
         std::iota(order.begin(), order.end(), 0);
         std::shuffle(order.begin(), order.end(), std::mt19937(7));
         for (std::uint32_t key : order) Write(source / ("q" + std::to_string(key) + ".dat"), OldQuarantineFile(key));
       },
       nullptr, [&](const fs::path&) { return keys(200, 500); }, 300},
      {"limit 0",
       [](const fs::path& source) { Write(source / "q1.dat", OldQuarantineFile(1)); }, "0",
       [](const fs::path&) { return std::set<std::string>{}; }, 0},
      {"damaged headers",
       [](const fs::path& source) {
         // 63 bytes, one short of the 64-byte header. Each following file spoils one header rule,
         // and only good.dat is expected, so the count reported is 1.
         Write(source / "short.dat", OldQuarantineFile(9, 63));
         std::string text = OldQuarantineFile(9);
         text[11] = 'x';
         Write(source / "unterminated.dat", text);
         text = OldQuarantineFile(9);
         text[33] = 1;
         Write(source / "reserved.dat", text);
         text = OldQuarantineFile(9);
         text[0] = 't';
         Write(source / "lowercase.dat", text);
         Write(source / "good.dat", OldQuarantineFile(1));
         // A valid file in a subfolder is not expected among the copies, so only the top level of
         // the source is migrated.
         Write(source / "inner" / "deeper.dat", OldQuarantineFile(50));
       },
       nullptr, [](const fs::path&) { return std::set<std::string>{"good.dat"}; }, 1},
      {"equal keys, limit 1",
       [](const fs::path& source) {
         // Three files share key 5 under a limit of 1. Which one is kept depends on the listing
         // order, so the expected set is computed from the listing.
         Write(source / "a.dat", OldQuarantineFile(5));
         Write(source / "b.dat", OldQuarantineFile(5));
         Write(source / "c.dat", OldQuarantineFile(5));
       },
       "1",
       [](const fs::path& source) {
         // The listing's first entry, whatever the folder's order is.
         for (const auto& entry : fs::directory_iterator(source))
           return std::set<std::string>{entry.path().filename().string()};
         return std::set<std::string>{};
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    // The quarantine and the source are emptied for each case, so copies from earlier cases do not
    // count.
    fs::remove_all(QuarantineFolder());
    const fs::path source = Host(L"C:\\Old Quarantine");
    fs::remove_all(source);
    fs::create_directories(source);
    c.fill(source);
    // The limit goes into the product configuration, not the install file; e.g. "0" writes
    // {"MaxQuarantineFilesToMigrate": 0}.
    WriteConfig(c.limit ? std::string(R"({"MaxQuarantineFilesToMigrate": )") + c.limit + "}" : "{}");
    auto configurator = LoadWith(R"({"QuarantineSourcePath": "C:\\Old Quarantine"})");
    ASSERT_TRUE(configurator);
    configurator->MigrateQuarantine();
    std::set<std::string> copied;
    // Only regular files are counted, so any folder inside the quarantine is ignored.
    for (const auto& entry : fs::directory_iterator(QuarantineFolder()))
      if (entry.is_regular_file()) copied.insert(entry.path().filename().string());
    EXPECT_EQ(copied, c.expected(source));
    // Each copy must be byte for byte the same as its source.
    for (const auto& name : copied) EXPECT_EQ(Read(QuarantineFolder() / name), Read(source / name)) << name;
    EXPECT_EQ(log.Count("Migrated " + std::to_string(c.reported) + " quarantine files from C:\\Old Quarantine"), 1u);
  }

  // A file of the same name already there keeps its bytes, and the failed copy is counted.
  Write(Host(L"C:\\Old Quarantine\\good.dat"), OldQuarantineFile(1));
  // A file of that name already sits in the quarantine with other bytes. The expected log line is
  // the copy failure, not a replacement.
  Write(QuarantineFolder() / "good.dat", "mine");
  WriteConfig("{}");
  auto configurator = LoadWith(R"({"QuarantineSourcePath": "C:\\Old Quarantine"})");
  configurator->MigrateQuarantine();
  EXPECT_EQ(Read(QuarantineFolder() / "good.dat"), "mine");
  EXPECT_EQ(log.Count("Failed to copy quarantine file <C:\\Old Quarantine\\good.dat>. Error: "), 1u);
}

TEST_F(InstallConfig, QuarantineSourceIsValidAsAFolderOrMissingAndOnlyAFolderIsMigrated) {
  if (!InCopy()) return;
  Write(Host(L"C:\\Files\\plain.txt"), "x");
  fs::create_directories(Host(L"C:\\Files\\Folder"));
  // The link resolves to a folder, yet Validate rejects it while migration still runs and copies
  // nothing.
  fs::create_directory_symlink(Host(L"C:\\Files\\Folder"), Host(L"C:\\Files\\Link"));
  struct Case {
    const char* path;
    bool valid;
    const char* migration;  // the line MigrateQuarantine logs, or null when it throws
  } cases[] = {
      {"", true, "No old quarantine folder to migrate -> Skip"},
      {"C:\\\\Files\\\\Missing", true, "No old quarantine folder to migrate -> Skip"},
      {"C:\\\\Nowhere\\\\Missing", true, "No old quarantine folder to migrate -> Skip"},
      {"C:\\\\Files\\\\Folder", true, "Migrated 0 quarantine files from"},
      {"C:\\\\Files\\\\Link", false, "Migrated 0 quarantine files from"},
      {"C:\\\\Files\\\\plain.txt", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    log.Clear();
    // The path is pasted into JSON text, which is why the case table doubles its backslashes.
    auto configurator = LoadWith(std::string(R"({"QuarantineSourcePath": ")") + c.path + "\"}");
    EXPECT_EQ(configurator->Validate(), c.valid);
    EXPECT_EQ(log.Count("InstallConfig: Failed to validate quarantine source path. Error the path is not a directory"),
              c.valid ? 0u : 1u);
    if (c.migration) {
      configurator->MigrateQuarantine();
      EXPECT_EQ(log.Count(c.migration), 1u);
    } else {
      // A plain file passes the missing-folder check, so migration starts, logs its start and then
      // throws from the directory listing.
      EXPECT_THROW(configurator->MigrateQuarantine(), fs::filesystem_error);
      EXPECT_EQ(log.Count("Starting migration of quarantine files from C:\\Files\\plain.txt"), 1u);
    }
  }
}

TEST_F(InstallConfig, ValidationAndTheCheckOfTheText) {
  if (!InCopy()) return;
  Write(Host(L"C:\\Real\\app.exe"), "x");
  fs::create_symlink(Host(L"C:\\Real\\app.exe"), Host(L"C:\\Real\\link.exe"));
  // Canonicalizing resolves the link to its target.
  EXPECT_EQ(InstallConfigurator::CanonicalizePath("C:\\Real\\link.exe"), L"C:\\Real\\app.exe");
  // Nested deeper than the JSON reader goes: no JSON, and no exception either.
  const std::string deep = std::string(1100, '[') + std::string(1100, ']');
  struct Case {
    const char* json;
    bool parses, valid;
  } cases[] = {
      {R"({"TrustedProcesses": ["C:\\Real\\link.exe"], "ProtectedFolders": ["C:\\Real"]})", true, true},
      {R"({"TrustedProcesses": ["C:\\Real\\app.exe", "C:\\Real\\gone.exe"]})", true, false},
      {R"({"ProtectedFolders": ["C:\\Gone"]})", true, false},
      {R"({"ProtectedRegistryKeys": ["not checked"], "QuarantineSourcePath": "C:\\Real\\app.exe"})", true, false},
      {R"({"TrustedProcesses": ["C:\\Real\\app.exe"],)", false, true},
      {deep.c_str(), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto configurator = LoadWith(c.json);
    EXPECT_EQ(configurator->Parses(), c.parses);
    EXPECT_EQ(configurator->Validate(), c.valid);
  }
  // Only the missing process is logged. The missing folder shows up in telemetry instead, under
  // its Path property.
  EXPECT_EQ(log.Count("InstallConfig: Failed to canonicalize <C:\\Real\\gone.exe>. Error <"), 1u);
  EXPECT_EQ(reports->properties["InstallConfig: Failed to canonicalize path/Path"], "C:\\Gone");
}

TEST_F(InstallConfig, PreloadWritesTheProductSettingsAndReplacesOnlyListsItHolds) {
  if (!InCopy()) return;
  WriteConfig(R"({"ProductType": "old", "Core.UrlCloud.Endpoint": "https://url.example"})");
  // Lists already stored before the preload, to show which ones it replaces.
  GetAppSettingsStorage().SetStringList("ExcludedPaths", {"C:\\a", "C:\\b", "C:\\c"});
  GetAppSettingsStorage().SetStringList("ExcludedHashes", {"00ff"});
  auto configurator = LoadWith(
      R"({"Http2Disabled": true, "Core.UrlCloud.Endpoint": "", "Core.ProtectionCloud.Endpoint": "https://pc.example",
          "ExcludedPaths": ["C:\\Only"], "ExcludedHashes": []})");
  configurator->ApplyPreloadConfiguration();
  EXPECT_EQ(GetConfigStorage().Get("DisableHttp2", ""), "on");
  // The "absent" default tells an emptied value from a missing key. The product type is emptied
  // even though the install file never names it.
  EXPECT_EQ(GetConfigStorage().Get("ProductType", "absent"), "");
  // An empty endpoint in the install file leaves the stored endpoint in place.
  EXPECT_EQ(GetConfigStorage().Get("Core.UrlCloud.Endpoint", ""), "https://url.example");
  EXPECT_EQ(GetConfigStorage().Get("Core.ProtectionCloud.Endpoint", ""), "https://pc.example");
  // A non-empty list replaces the stored one, as ExcludedPaths shows. An empty list leaves the
  // stored list as it was, as ExcludedHashes shows.
  EXPECT_EQ(GetAppSettingsStorage().Get("ExcludedPaths", std::vector<std::string>{}),
            std::vector<std::string>{"C:\\Only"});
  EXPECT_EQ(GetAppSettingsStorage().Get("ExcludedHashes", std::vector<std::string>{}),
            std::vector<std::string>{"00ff"});
  EXPECT_EQ(log.Count("InstallConfig: Apply exclusion list ExcludedPaths. Path <C:\\Only>"), 1u);

  // A text that does not parse reads as no keys: the product type is emptied and HTTP/2 stays on.
  configurator = LoadWith("{broken");
  configurator->ApplyPreloadConfiguration();
  EXPECT_EQ(GetConfigStorage().Get("DisableHttp2", ""), "off");
  EXPECT_EQ(GetAppSettingsStorage().Get("ExcludedPaths", std::vector<std::string>{}),
            std::vector<std::string>{"C:\\Only"});
}

TEST_F(InstallConfig, SecondPhaseHandsTheProtectionsToTheModuleAndRemovesTheFile) {
  if (!InCopy()) return;
  // missing.exe is never created, so its canonicalization fails and becomes the only reported
  // error.
  for (const char* name : {"a.exe", "b.exe", "c.exe"}) Write(Host(L"C:\\Apps\\") / name, "x");
  fs::create_directories(Host(L"C:\\Guarded"));
  const std::string json =
      R"({"TrustedProcesses": ["C:\\Apps\\c.exe", "C:\\Apps\\a.exe", "C:\\Apps\\missing.exe", "C:\\Apps\\b.exe"],
          "ProtectedFolders": ["C:\\Guarded"],
          "ProtectedRegistryKeys": ["HKEY_LOCAL_MACHINE\\SOFTWARE\\Z", "HKEY_LOCAL_MACHINE\\SOFTWARE\\A",
                                    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Z"]})";

  // Without the module the file stays for the next start.
  auto configurator = LoadWith(json);
  configurator->ApplyConfiguration();
  EXPECT_EQ(log.Count("InstallConfig: Failed to apply config because no RtpSdk was registered"), 1u);
  EXPECT_TRUE(fs::exists(ConfigFile()));

  auto module = std::make_shared<Module>();
  module->known = {"\\\\?\\C:\\Apps\\a.exe", "C:\\Apps\\b.exe"};
  // The test expects status 52 to produce no "Failed to protect" log.
  module->protectStatus = 52;
  DiObjects::Register<IRealtimeProtectionSDK>(module);
  configurator->ApplyConfiguration();
  // Trusts come sorted, a.exe left out. The duplicate registry key is sent once, and keys are in
  // sorted order. The folder uses kind 2 and the keys kind 0.
  EXPECT_EQ(module->calls, (std::vector<std::string>{"trust C:\\Apps\\b.exe", "trust C:\\Apps\\c.exe",
                                                     "protect 2 C:\\Guarded [] 1",
                                                     "protect 0 HKEY_LOCAL_MACHINE\\SOFTWARE\\A [] 1",
                                                     "protect 0 HKEY_LOCAL_MACHINE\\SOFTWARE\\Z [] 1"}));
  EXPECT_EQ(log.Count("InstallConfig: Skip adding path to persistent trusted processes because already known "
                      "\\\\?\\C:\\Apps\\a.exe"),
            1u);
  EXPECT_EQ(log.Count("InstallConfig: Failed to protect"), 0u);
  EXPECT_EQ(reports->errors, std::vector<std::string>{"InstallConfig: Failed to canonicalize path"});
  // After a successful apply the install file is gone, so the next start does not apply it again.
  EXPECT_FALSE(fs::exists(ConfigFile()));

  // Other statuses are failures worth reporting, and the next entry is still tried.
  module->calls.clear();
  module->protectStatus = 5;
  // With the listing failing, no path counts as known. That gives three trusts plus three
  // protections, the six calls below.
  module->listStatus = 31;
  LoadWith(json)->ApplyConfiguration();
  EXPECT_EQ(module->calls.size(), 6u);
  EXPECT_EQ(reports->properties["InstallConfig: Failed to add key to persistent registry keys/RtpSdk error code"], "5");
  EXPECT_EQ(log.Count("InstallConfig: Failed to protect registry key [HKEY_LOCAL_MACHINE\\SOFTWARE\\A]. Error <5>"),
            1u);
  EXPECT_EQ(
      reports->properties["InstallConfig: Failed query paths already known to persistent trusted processes/RtpSdk error code"],
      "31");
}

TEST_F(InstallConfig, AFileThatCannotBeDeletedIsRenamedAndTheBackupGoesAtTheNextLoad) {
  if (!InCopy()) return;
  DiObjects::Register<IRealtimeProtectionSDK>(std::make_shared<Module>());
  auto configurator = LoadWith("{}");
  const std::wstring file = Folder() + L"TvxInstall.config";
  // Read-only makes the delete fail with access denied, so the file is renamed to .deleted
  // instead.
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  configurator->ApplyConfiguration();
  EXPECT_EQ(log.Count("InstallConfig: Failed to remove config file. Error <Access is denied.>"), 1u);
  EXPECT_FALSE(fs::exists(ConfigFile()));
  EXPECT_TRUE(fs::exists(ConfigFile().string() + ".deleted"));
  // No install file is left to load, yet this Load removes the backup, as the next two lines show.
  EXPECT_FALSE(InstallConfigurator::Load(Folder()));
  EXPECT_EQ(log.Count("Cleaned install config backup C:\\Setup\\TvxInstall.config.deleted"), 1u);
  EXPECT_FALSE(fs::exists(ConfigFile().string() + ".deleted"));

  // Held open by another without delete sharing, the file can be neither
  // removed nor renamed: the phase fails and the file stays.
  configurator = LoadWith("{}");
  // Shared only for reading, without delete sharing, so both the delete and the rename fail while
  // the handle is open.
  HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  configurator->ApplyConfiguration();
  CloseHandle(held);
  EXPECT_EQ(log.Count("InstallConfig: Failed to apply config. Error <"), 1u);
  // The fixture's reporter is new for each test, so this is the only error in the list.
  EXPECT_EQ(reports->errors, std::vector<std::string>{"InstallConfig: Failed to apply config."});
  EXPECT_TRUE(fs::exists(ConfigFile()));
}

TEST_F(InstallConfig, MessengerRolloutBucketsTheGatedEditionAndTheTestInstallation) {
  if (!InCopy()) return;
  const std::string id57 = "0000000000000000000000000000000000000057";
  const std::string id6A = "000000000000000000000000000000000000006A";
  // The two ids land in buckets 9 and 10. With no percent set, bucket 9 gets "sync" and bucket 10
  // gets "async".
  EXPECT_EQ(RolloutBucket(id57, "SyncPipeMessenger"), 9u);
  EXPECT_EQ(RolloutBucket(id6A, "SyncPipeMessenger"), 10u);
  // A 33-character marker takes part in the rollout, while the 32-character one below leaves the
  // key removed.
  const std::string marker(33, 'T');
  struct Case {
    std::string config;
    std::string id;
    const char* expected;  // null: the key is removed
  } cases[] = {
      {R"({"ProductType": "dwrk3.melnox"})", id57, "sync"},
      {R"({"ProductType": "dwrk3.melnox"})", id6A, "async"},
      {R"({"ProductType": "dwrk3.melnox", "SyncPipeRolloutPercent": 0})", id57, "async"},
      {R"({"ProductType": "dwrk3.melnox", "SyncPipeRolloutPercent": 100})", id6A, "sync"},
      {R"({"ProductType": "dwrk3.melnox2"})", id57, nullptr},
      {R"({"ProductType": "x"})", id57, nullptr},
      {R"({"Rollout.TestAutomationId": ")" + marker + R"("})", marker,
       RolloutBucket(marker, "SyncPipeMessenger") < 10 ? "sync" : "async"},
      {R"({"Rollout.TestAutomationId": ")" + marker.substr(1) + R"("})", marker.substr(1), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    log.Clear();
    WriteConfig(c.config);
    // A stale value is stored before each case, so both an overwrite and a removal show in the
    // result.
    GetAppSettingsStorage().Set("MessengerType", "stale");
    DecideMessengerType(c.id);
    EXPECT_EQ(GetAppSettingsStorage().Get("MessengerType", "absent"), c.expected ? c.expected : "absent");
    EXPECT_EQ(log.Count("SyncPipeMessenger rollout: MessengerType='"), c.expected ? 1u : 0u);
  }
  // With no gated edition configured, no update is tried. With the null argument, an update
  // failure is logged only once the edition is dwrk3.melnox.
  ApplyStagedRollout(id57, nullptr, "Other", "OtherKey", "in", "out");
  EXPECT_EQ(log.Count("Other rollout: failed to update AppSettings: "), 0u);
  WriteConfig(R"({"ProductType": "dwrk3.melnox"})");
  ApplyStagedRollout(id57, nullptr, "Other", "OtherKey", "in", "out");
  EXPECT_EQ(log.Count("Other rollout: failed to update AppSettings: "), 1u);
}

}  // namespace
}  // namespace Velqa::Tarvex
