// The service's self protection over the stand-in module, run in an installed
// copy of the tests so that the program folder and its configuration are an
// installation's.

#include "fileprotection/self_protection_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/di_objects.h"
#include "common/telemetry_reporter.h"
#include "common/testing/log_capture.h"
#include "fileprotection/process_protection_executor.h"
#include "fileprotection/static_protection_list.h"
#include "fileprotection/tests/rtp_machine.h"
#include "platform/testing/installed_copy.h"

namespace {

using namespace RtpTesting;
using namespace Velqa::Tarvex;

// Registry roots and folders in the form the module's journal records them.
const std::string kServices = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";
const std::string kOptions =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\";
const std::string kProgram = "C:\\Program Files\\Tarvex SDK\\";
const std::string kData = "C:\\ProgramData\\Tarvex SDK\\";
const std::string kDrivers = "C:\\Windows\\System32\\drivers\\";
// The pipe registered when the configuration has no PipeName; with "OwnPipe" configured, that name
// is used instead.
const std::string kPipe = "CA8C1960-9524-4BE8-8561-69275A2A7AB5";

// The registry items in the order they are protected. A configured YOCApplication adds one more
// Image File Execution Options key after them.
const std::vector<std::string> kKeys = {
    kServices + "TarvexService",      kServices + "TarvexService2",     kOptions + "tarvex.exe",
    kOptions + "runelevated.exe",     kOptions + "wsc_repair.exe",      kOptions + "unins000.exe",
    kOptions + "unins001.exe",        kServices + "webfilter_network_filter", kServices + "webfilter_network_filter2",
    kServices + "ZoWardel",           "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wardel", kOptions + "WardelEye.exe",
    kOptions + "WardelProtection.exe", kServices + "ZoNet",             kOptions + "fwtools.exe"};
// Folders and driver files in the order they are protected; without the module these are still the
// static list's paths.
const std::vector<std::string> kPaths = {
    kProgram, kData + "common\\", kData + "settings\\", kData + "logs\\", kData + "quarantine\\",
    kDrivers + "webfilter_network_filter.sys", kDrivers + "webfilter_network_filter2.sys", kDrivers + "ZoWardel.sys",
    kDrivers + "ZoNet.sys", kData + "temp\\"};

class SelfProtection : public Platform::Testing::InstalledCopyTest {
 protected:
  void SetUp() override {
    // The copy finds the stand-in module where this program does.
    if (!InCopy()) ::setenv("TARVEX_BIN_DIR", EngineTesting::BinFolder().c_str(), 1);
    InstalledCopyTest::SetUp();
    // Inside the copy the recording reporter is registered, so warnings the code under test sends
    // land in warnings->sent.
    if (InCopy()) DiObjects::Register<Velqa::ITelemetryReporter>(warnings);
  }
  void TearDown() override { DiObjects::Clear(); }

  // Registers one binding under both its own type and the interface, so a lookup of either finds
  // the same object.
  void WithModule() {
    auto binding = std::make_shared<RealtimeProtectionSDK>(ModulePath("onaccess.dll"));
    DiObjects::Register(binding);
    DiObjects::Register<IRealtimeProtectionSDK>(binding);
  }
  // The emulated C: drive under the system root the environment names.
  static fs::path DriveC() { return fs::path(std::getenv("TARVEX_SYSTEM_ROOT")) / "drive_c"; }
  // The journal's calls named in `calls`, in order, as "name arg,arg".
  static std::vector<std::string> Calls(const std::vector<std::string>& calls) {
    std::vector<std::string> found;
    std::ifstream in(DriveC() / "ProgramData" / "Onaccess" / "journal.jsonl");
    for (std::string line; std::getline(in, line);) {
      const Json::Value value = ParseJson(line);
      if (std::find(calls.begin(), calls.end(), value["call"].asString()) == calls.end()) continue;
      std::string text = value["call"].asString() + " ";
      // Strings are taken as they are, and other values go through toStyledString, whose trailing
      // newline is stripped below. Each argument is followed by a comma, so args [0, "X", "", 1]
      // give "RtpProtectPathFromModificationV3 0,X,,1,".
      for (const auto& arg : value["args"]) text += (arg.isString() ? arg.asString() : arg.toStyledString()) + ",";
      text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
      found.push_back(text);
    }
    return found;
  }

  std::shared_ptr<Warnings> warnings = std::make_shared<Warnings>();
  Logging::Testing::LogCapture log;
};

TEST_F(SelfProtection, FillsTheListsInOrderAppliesThemAndProtectsTheOwnProcessAndPipe) {
  if (!InCopy()) return;
  // YOCApplication adds a key named after its file name, yoc.exe, to the protected keys.
  WriteConfig(R"({"YOCApplication": "C:\\Tools\\Confirm\\yoc.exe"})");
  WithModule();
  SetupSelfProtection();

  std::vector<std::string> expected;
  auto keys = kKeys;
  keys.push_back(kOptions + "yoc.exe");
  for (const auto& item : keys) expected.push_back("RtpProtectPathFromModificationV3 0," + item + ",,1,");
  for (const auto& item : kPaths) expected.push_back("RtpProtectPathFromModificationV3 2," + item + ",,1,");
  // Each insertion point is the size of the key and path block counted back from the end, so each
  // call lands just before that block and after the previous insertion. The final order is the
  // eight persistent process calls, the two trusted ones, then the keys and paths.
  for (const char* name : {"tarvex.exe", "runelevated.exe", "wsc_repair.exe", "unins000.exe", "unins001.exe",
                           "WardelEye.exe", "WardelProtection.exe", "fwtools.exe"})
    expected.insert(expected.end() - static_cast<long>(keys.size() + kPaths.size()),
                    "RtpPersistentProtectProcessV3 " + kProgram + name + ",");
  for (const char* name : {"WardelEye.exe", "fwtools.exe"})
    expected.insert(expected.end() - static_cast<long>(keys.size() + kPaths.size()),
                    "RtpAddPersistentTrustedProcessV3 " + kProgram + name + ",");
  // The own process and the pipe come last, after the lists are applied.
  expected.push_back("RtpProtectProcessV3 " + std::to_string(::getpid()) + ",");
  expected.push_back("RtpAddNamedPipeToProtectionV3 " + kPipe + ",1,");
  EXPECT_EQ(Calls({"RtpProtectPathFromModificationV3", "RtpPersistentProtectProcessV3",
                   "RtpAddPersistentTrustedProcessV3", "RtpProtectProcessV3", "RtpAddNamedPipeToProtectionV3"}),
            expected);
  EXPECT_TRUE(warnings->sent.empty()) << warnings->sent.front();

  // Every signed-in user may read the logs, and no one else may change them.
  const fs::path logs = DriveC() / "ProgramData" / "Tarvex SDK" / "logs";
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  // Only the permission bits are compared: 0755 lets others read and enter, while only the owner
  // may write.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(SelfProtection, SwitchedOffRegistersBothListsAndProtectsNothing) {
  if (!InCopy()) return;
  WriteConfig(R"({"SelfProtection": "off", "YOCApplication": "C:\\Tools\\yoc.exe"})");
  WithModule();
  SetupSelfProtection();
  EXPECT_EQ(log.Count("Self protection is not active."), 1u);
  ASSERT_TRUE(DiObjects::Get<StaticProtectionList>());
  ASSERT_TRUE(DiObjects::Get<ProcessProtectionList>());
  // Both lists exist, yet the static list holds no paths and the journal shows no protection call.
  EXPECT_TRUE(DiObjects::Get<StaticProtectionList>()->Paths().empty());
  EXPECT_TRUE(Calls({"RtpProtectPathFromModificationV3", "RtpPersistentProtectProcessV3",
                     "RtpAddPersistentTrustedProcessV3", "RtpProtectProcessV3", "RtpAddNamedPipeToProtectionV3"})
                  .empty());
}

TEST_F(SelfProtection, StopTakesBackTheStaticItemsTheProcessAndThePipeButKeepsTheProcessLists) {
  if (!InCopy()) return;
  WriteConfig(R"({"PipeName": "OwnPipe"})");
  // Stopping before any setup finds no list and only logs.
  StopSelfProtection();
  EXPECT_EQ(log.Count("Could not remove self protection, there is no protection list in the system"), 1u);

  WithModule();
  SetupSelfProtection();
  StopSelfProtection();
  std::vector<std::string> expected;
  // kKeys here has no yoc.exe, since this configuration names none. The persistent lists are not
  // taken back, so their removal calls, though filtered for, must not appear.
  for (const auto& item : kKeys) expected.push_back("RtpUnprotectPathFromModificationV3 0," + item + ",,");
  for (const auto& item : kPaths) expected.push_back("RtpUnprotectPathFromModificationV3 2," + item + ",,");
  expected.push_back("RtpRemoveProcessFromProtectionV3 " + std::to_string(::getpid()) + ",");
  expected.push_back("RtpRemoveNamedPipeFromProtectionV3 OwnPipe,");
  EXPECT_EQ(Calls({"RtpUnprotectPathFromModificationV3", "RtpRemoveProcessFromProtectionV3",
                   "RtpRemoveNamedPipeFromProtectionV3", "RtpRemovePersistentTrustedProcessV3",
                   "RtpRemoveProcessFromPersistentProtectionV3"}),
            expected);
  // All eight persistent processes stay in the list after the stop.
  EXPECT_EQ(DiObjects::Get<ProcessProtectionList>()->GetPersistentProtectedProcesses().size(), 8u);
  // The pipe added at setup was the configured OwnPipe.
  EXPECT_EQ(Calls({"RtpAddNamedPipeToProtectionV3"}), std::vector<std::string>{"RtpAddNamedPipeToProtectionV3 OwnPipe,1,"});
}

TEST_F(SelfProtection, WithoutTheModuleTheStaticListIsStillAppliedAndTheProcessAndPipeStayUnprotected) {
  if (!InCopy()) return;
  SetupSelfProtection();
  EXPECT_EQ(log.Count("Could not setup self protection, rtp client doesn't found"), 1u);
  // With no module registered, the static list is still filled.
  EXPECT_EQ(DiObjects::Get<StaticProtectionList>()->Paths(), kPaths);
  StopSelfProtection();
  EXPECT_EQ(log.Count("Could not remove self protection, rtp is not loaded."), 1u);
  // Applying and removing each send one warning, in that order.
  EXPECT_EQ(warnings->sent,
            (std::vector<std::string>{"Error StaticProtectionList ProtectAll", "Error StaticProtectionList UnProtectAll"}));
}

}  // namespace
