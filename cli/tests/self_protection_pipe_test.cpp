// Self protection and the install configuration as the installed, running
// service applies them at start, seen through its pipe, its log, its settings
// and the real-time stand-in's journal.
#include "cli/tests/tarvex_exe_fixture.h"
#include "platform/files/file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

// Folder prefixes end in a backslash, so names are appended directly and folder entries in the
// expected lists keep the trailing separator.
const std::string kProgram = "C:\\Program Files\\Tarvex SDK\\";
const std::string kData = "C:\\ProgramData\\Tarvex SDK\\";

// Turns a JSON array of strings into a vector in the same order, so whole lists can be compared
// with EXPECT_EQ.
std::vector<std::string> Texts(const Json::Value& list) {
  std::vector<std::string> texts;
  for (const auto& item : list) texts.push_back(item.asString());
  return texts;
}

// Builds an 80-byte file filled with 'q': an 11-character prefix with a NUL at offset 11, four
// zero bytes at offsets 32 to 35, and the key at offsets 60 to 63, low byte first. For example,
// key 2 gives the bytes 02 00 00 00 there.
std::string OldQuarantineFile(std::uint32_t key) {
  std::string bytes(80, 'q');
  std::memcpy(bytes.data(), "Tesvold Qua", 11);
  bytes[11] = 0;
  std::memset(bytes.data() + 32, 0, 4);
  for (int i = 0; i < 4; ++i) bytes[60 + i] = static_cast<char>(key >> (8 * i));
  return bytes;
}

// Fixture that starts the installed service and reads its logs, its settings, the real-time
// journal and the answers of its real-time configurator over the pipe.
class SelfProtectionPipeTest : public TarvexExeTest {
 protected:
  fs::path Log() const { return LogsFolder() / "TarvexService.log"; }
  fs::path DebugLog() const { return LogsFolder() / "TarvexService.debug.log"; }
  fs::path InstallConfig() const { return InstallFolder() / "TvxInstall.config"; }
  fs::path Settings() const { return m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "settings" / "AppSettings.json"; }
  // Writes the service's Tarvex.json in the install folder before the start that is to read it.
  void Configure(const std::string& json) { WriteFileNow(InstallFolder() / "Tarvex.json", json); }

  // The journal's calls named `call`, as their arguments.
  std::vector<Json::Value> Calls(const std::string& call) const { return RealtimeJournalCalls(m_root.DriveC(), call); }
  // Keys and paths of self-protection, without the trace reporter's guard of its own ".etl" file.
  std::vector<Json::Value> SelfProtectionItems() const {
    std::vector<Json::Value> items;
    // args[1] is the protected key or path. The ".etl" entry is left out, so counts and order
    // cover only the product's own items.
    for (const auto& args : Calls("RtpProtectPathFromModificationV3"))
      if (!args[1].asString().ends_with(".etl")) items.push_back(args);
    return items;
  }
  Json::Value Ask(const char* method) {
    // Each question opens its own connection and closes it again, and the method is sent with null
    // parameters.
    auto client = Messaging::ConnectToServer(kPipe, "1.0");
    Json::Value answer = client->SendRequest("realtimeprotectionconfigurator", method, Json::Value());
    client->Stop();
    return answer;
  }
};

TEST_F(SelfProtectionPipeTest, StartProtectsTheInstallationAndOpensTheLogsForReading) {
  Configure(R"({"YOCApplication": "C:\\Tools\\Confirm\\yoc.exe"})");
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());

  // Names of files that are there come in their on-disk spelling.
  std::vector<std::string> processes;
  for (const char* name : {"tarvex.exe", "RunElevated.exe", "wsc_repair.exe", "unins000.exe", "unins001.exe",
                           "WardelEye.exe", "WardelProtection.exe", "fwtools.exe"})
    processes.push_back(kProgram + name);
  // Compared as a whole list, so both the order and the spelling of every path matter.
  EXPECT_EQ(Texts(Ask("GetPersistentProtectedProcesses")["result"]), processes);
  const auto trusted = Texts(Ask("GetTrustedProcesses")["result"]);
  ASSERT_EQ(trusted.size(), 2u);
  EXPECT_NE(trusted[0].find("WardelEye.exe"), std::string::npos);
  EXPECT_NE(trusted[1].find("fwtools.exe"), std::string::npos);
  EXPECT_EQ(Texts(Ask("GetProtectedPipes")["result"]),
            std::vector<std::string>{"CA8C1960-9524-4BE8-8561-69275A2A7AB5"});

  // The static items reach the module in their order: keys first, the confirmation application's last.
  std::vector<std::string> keys, paths;
  // A first argument of 0 marks a registry key; anything else is counted as a path.
  for (const auto& args : SelfProtectionItems()) (args[0].asInt() == 0 ? keys : paths).push_back(args[1].asString());
  ASSERT_EQ(keys.size(), 16u);
  EXPECT_EQ(keys.front(), "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\TarvexService");
  // The last key ends with the confirmation application's file name from the Configure call above,
  // since that application's entry comes last.
  EXPECT_EQ(keys.back(),
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\yoc.exe");
  EXPECT_EQ(paths, (std::vector<std::string>{kProgram, kData + "common\\", kData + "settings\\", kData + "logs\\",
                                             kData + "quarantine\\",
                                             "C:\\Windows\\System32\\drivers\\webfilter_network_filter.sys",
                                             "C:\\Windows\\System32\\drivers\\webfilter_network_filter2.sys",
                                             "C:\\Windows\\System32\\drivers\\ZoWardel.sys",
                                             "C:\\Windows\\System32\\drivers\\ZoNet.sys", kData + "temp\\"}));
  // Exactly one process-protection call, however many processes are listed.
  EXPECT_EQ(Calls("RtpProtectProcessV3").size(), 1u);

  // The logs folder and the log are readable by everyone but writable only by their owner.
  EXPECT_EQ(ModeOf(LogsFolder()), 0755u);
  EXPECT_EQ(ModeOf(Log()), 0644u);
  EndProcess(service.get(), pid);
}

TEST_F(SelfProtectionPipeTest, SwitchedOffNothingIsProtectedAndTheListsAreEmpty) {
  Configure(R"({"SelfProtection": "off"})");
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  // Switched off by Configure above, the service must log that fact exactly once.
  EXPECT_EQ(CountMatching(LogMessages(Log()), "Self protection is not active\\."), 1u);
  EXPECT_TRUE(Calls("RtpProtectProcessV3").empty());
  EXPECT_TRUE(SelfProtectionItems().empty());
  // The lists come back as null results, not as empty arrays.
  EXPECT_TRUE(Ask("GetPersistentProtectedProcesses")["result"].isNull());
  EXPECT_TRUE(Ask("GetTrustedProcesses")["result"].isNull());
  EndProcess(service.get(), pid);
}

TEST_F(SelfProtectionPipeTest, InstallConfigurationIsAppliedOnceAndRemoved) {
  const fs::path old = m_root.DriveC() / "OldAv" / "Quarantine";
  fs::create_directories(old);
  // Three well-formed files, q1 to q3, each with a key that matches its name.
  for (std::uint32_t key : {1u, 2u, 3u}) WriteFileNow(old / ("q" + std::to_string(key)), OldQuarantineFile(key));
  // Carries the same leading text but not the rest of the layout, and must stay out of the
  // migrated set checked below.
  WriteFileNow(old / "bad", "Tesvold Qua but no header");
  // The protected folder and the trusted program named by the install configuration both exist on
  // disk.
  fs::create_directories(m_root.DriveC() / "Guarded");
  fs::create_directories(m_root.DriveC() / "Tools");
  WriteFileNow(m_root.DriveC() / "Tools" / "helper.exe", "x");
  // The gated edition until the configuration changes the product type.
  Configure(R"({"LogLevel": "Debug", "ProductType": "dwrk3.melnox"})");
  // The checks below show that Http2Disabled is stored as DisableHttp2 "on", and that ProductType
  // replaces the value Configure wrote.
  WriteFileNow(InstallConfig(), R"({"Http2Disabled": true, "ProductType": "x", "ExcludedPaths": ["C:\\Build"],
      "TrustedProcesses": ["C:\\Tools\\helper.exe"], "ProtectedFolders": ["C:\\Guarded"],
      "ProtectedRegistryKeys": ["HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme"], "QuarantineSourcePath": "C:\\OldAv\\Quarantine"})");
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());

  const Json::Value config = ParseJson(ReadText(InstallFolder() / "Tarvex.json"));
  EXPECT_EQ(config["DisableHttp2"].asString(), "on");
  EXPECT_EQ(config["ProductType"].asString(), "x");
  // The rollout ran before the configuration, so it still saw the gated edition.
  EXPECT_TRUE(ParseJson(ReadText(Settings()))["MessengerType"].isString());
  // The exclusions keep the entry in their own form.
  const auto excluded = Texts(ParseJson(ReadText(Settings()))["ExcludedPaths"]);
  ASSERT_EQ(excluded.size(), 1u);
  // Only the suffix is checked, because the stored form may put text in front of the path.
  EXPECT_TRUE(excluded[0].ends_with("C:\\Build")) << excluded[0];
  const auto trusted = Texts(Ask("GetTrustedProcesses")["result"]);
  EXPECT_NE(std::find(trusted.begin(), trusted.end(), "C:\\Tools\\helper.exe"), trusted.end())
      << ::testing::PrintToString(trusted);
  const auto folders = Texts(Ask("GetPathsProtectedFromModification")["result"]);
  EXPECT_NE(std::find(folders.begin(), folders.end(), "C:\\Guarded"), folders.end())
      << ::testing::PrintToString(folders);
  const auto keys = Texts(Ask("GetRegistryKeysProtectedFromModification")["result"]);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme"), keys.end());
  // Only the file names of regular files are collected, so order and subfolders do not matter.
  std::set<std::string> migrated;
  for (const auto& entry : fs::directory_iterator(m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "quarantine"))
    if (entry.is_regular_file()) migrated.insert(entry.path().filename().string());
  // The "bad" file is not among them.
  EXPECT_EQ(migrated, (std::set<std::string>{"q1", "q2", "q3"}));
  // Backslashes are doubled because the text is a regular expression.
  EXPECT_EQ(CountMatching(LogMessages(Log()), "Migrated 3 quarantine files from C:\\\\OldAv\\\\Quarantine"), 1u);
  // The install configuration is deleted once it has been applied.
  EXPECT_FALSE(fs::exists(InstallConfig()));
  EndProcess(service.get(), pid);

  // The next start finds nothing to apply.
  fs::remove(Log());
  pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  // The main log was removed, so these counts cover only the second start.
  EXPECT_EQ(CountMatching(LogMessages(Log()), "InstallConfig: .*"), 0u);
  // On the second start the product type is already "x", and the settings no longer hold
  // MessengerType.
  EXPECT_FALSE(ParseJson(ReadText(Settings())).isMember("MessengerType"));
  // The debug log was not removed, so it holds one line from each start: "found" from the first
  // and "No install config" from the second.
  EXPECT_EQ(CountMatching(LogMessages(DebugLog()), "Install config found at .*"), 1u);
  EXPECT_EQ(CountMatching(LogMessages(DebugLog()), "No install config exists at .*"), 1u);
  EndProcess(service.get(), pid);
}

TEST_F(SelfProtectionPipeTest, AnInstallConfigurationThatCannotBeDeletedIsSetAsideAndCleanedAtTheNextStart) {
  Configure(R"({"LogLevel": "Debug"})");
  WriteFileNow(InstallConfig(), R"({"ProductType": "y"})");
  // The read-only attribute makes the removal fail with access denied. The literal path names the
  // same file as InstallConfig().
  ASSERT_TRUE(SetFileAttributesW(L"C:\\Program Files\\Tarvex SDK\\TvxInstall.config", FILE_ATTRIBUTE_READONLY));
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  EXPECT_EQ(CountMatching(LogMessages(Log()), "InstallConfig: Failed to remove config file\\. Error <Access is denied\\.>"),
            1u);
  EXPECT_FALSE(fs::exists(InstallConfig()));
  // The file is renamed with ".deleted" appended, so the next start finds nothing to apply.
  EXPECT_TRUE(fs::exists(InstallConfig().string() + ".deleted"));
  EndProcess(service.get(), pid);

  // Only the main log is removed. The debug log keeps its lines, and the cleanup line must appear
  // in it exactly once.
  fs::remove(Log());
  pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  EXPECT_EQ(CountMatching(LogMessages(DebugLog()),
                          "Cleaned install config backup C:\\\\Program Files\\\\Tarvex SDK\\\\TvxInstall\\.config\\.deleted"),
            1u);
  // Removing the backup at the second start logs no InstallConfig error.
  EXPECT_EQ(CountMatching(LogMessages(Log()), "InstallConfig: .*"), 0u);
  EXPECT_FALSE(fs::exists(InstallConfig().string() + ".deleted"));
  EndProcess(service.get(), pid);
}

}  // namespace
