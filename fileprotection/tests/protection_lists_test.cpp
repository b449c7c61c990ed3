// The persistent process lists and the static protection list over the
// stand-in module, and both without it.

#include <gtest/gtest.h>

#include "common/telemetry_reporter.h"
#include "common/testing/log_capture.h"
#include "fileprotection/process_protection_executor.h"
#include "fileprotection/static_protection_list.h"
#include "fileprotection/tests/rtp_machine.h"

namespace {

using namespace RtpTesting;
using namespace Velqa::Tarvex;

// The fixture registers the Warnings collector as the telemetry reporter, so ProtectAll's failure
// reports land in warnings->sent. It registers a module binding only when a test calls WithModule.
class Lists : public RtpMachine {
 protected:
  void SetUp() override { DiObjects::Register<Velqa::ITelemetryReporter>(warnings); }
  // The binding is kept in m_binding as well as registered, so a test can put entries into the
  // module directly before the list under test looks at them.
  void WithModule() {
    m_binding = Bind();
    DiObjects::Register(m_binding);
  }
  std::shared_ptr<Warnings> warnings = std::make_shared<Warnings>();
  std::shared_ptr<RealtimeProtectionSDK> m_binding;
  Logging::Testing::LogCapture log;
};

TEST_F(Lists, ProcessListsSkipWhatTheModuleAlreadyHolds) {
  WithModule();
  fs::create_directories(m_root.DriveC() / "Tools");
  EngineTesting::WriteFile(m_root.DriveC() / "Tools" / "Guard.exe", "");
  ProcessProtectionList list(std::make_shared<ProcessProtectionExecutorRtp>());
  // Adding the same path twice answers 0 both times, yet the journal holds a single add call. So
  // the list checks what the module already holds before it adds.
  EXPECT_EQ(list.AddPersistentProtectedProcess("C:\\Tools\\Guard.exe"), 0u);
  EXPECT_EQ(list.AddPersistentProtectedProcess("C:\\Tools\\Guard.exe"), 0u);
  EXPECT_EQ(Journal("RtpPersistentProtectProcessV3").size(), 1u);
  EXPECT_EQ(list.GetPersistentProtectedProcesses(), std::vector<std::string>{"C:\\Tools\\Guard.exe"});
  // A path that does not exist is asked about as given.
  EXPECT_FALSE(list.IsPersistentProtectedProcess("C:\\Tools\\Missing.exe"));

  // Removing what the module does not list asks nothing of it.
  EXPECT_EQ(list.RemovePersistentProtectedProcess("C:\\Tools\\Other.exe"), 0u);
  EXPECT_EQ(list.RemovePersistentTrustedProcess("C:\\Tools\\Other.exe"), 0u);
  EXPECT_TRUE(Journal("RtpRemoveProcessFromPersistentProtectionV3").empty());
  EXPECT_TRUE(Journal("RtpRemovePersistentTrustedProcessV3").empty());
  // Removing the entry that is actually held answers 0 and leaves the list empty.
  EXPECT_EQ(list.RemovePersistentProtectedProcess("C:\\Tools\\Guard.exe"), 0u);
  EXPECT_TRUE(list.GetPersistentProtectedProcesses().empty());

  // Trusted entries match in their long form, byte for byte.
  ASSERT_EQ(m_binding->AddPersistentTrustedProcess("\\\\?\\C:\\Tools\\Guard.exe"), 0u);
  // The entry is given without the long-path prefix and in wide form, yet the journal still shows
  // only the one add made by the seeding call above.
  EXPECT_EQ(list.AddPersistentTrustedProcess(L"C:\\Tools\\Guard.exe"), 0u);
  EXPECT_EQ(Journal("RtpAddPersistentTrustedProcessV3").size(), 1u);
}

TEST_F(Lists, WithoutTheModuleEveryChangeAnswers21AndTheListsAreEmpty) {
  ProcessProtectionList processes(std::make_shared<ProcessProtectionExecutorRtp>());
  // Without WithModule, every add answers 21 and both getters return empty lists.
  EXPECT_EQ(processes.AddPersistentProtectedProcess("C:\\a.exe"), 21u);
  EXPECT_EQ(processes.AddPersistentTrustedProcess(L"C:\\a.exe"), 21u);
  EXPECT_TRUE(processes.GetPersistentProtectedProcesses().empty());
  EXPECT_TRUE(processes.GetPersistentTrustedProcesses().empty());
  StaticAclExecutorRtp executor;
  bool isProtected = true;
  EXPECT_EQ(executor.ProtectPath("C:\\a\\"), 21u);
  EXPECT_EQ(executor.UnprotectRegistryKey("HKEY_LOCAL_MACHINE\\X"), 21u);
  // The query answers a different code, 4312, and leaves isProtected as it was. That is why
  // isProtected starts at true.
  EXPECT_EQ(executor.IsPathProtected("C:\\a\\", isProtected), 4312u);
  EXPECT_TRUE(isProtected);
  // Across all these calls, each of the two log texts is written exactly once.
  EXPECT_EQ(log.Count("Could not setup self protection, rtp client is not registered"), 1u);
  EXPECT_EQ(log.Count("Could not setup self protection, rtp client was not found"), 1u);
}

TEST_F(Lists, StaticListBuildsItsItemsAsWritten) {
  // A null executor is enough here, because only how the items are built is checked.
  StaticProtectionList list(nullptr);
  list.AddPath(L"C:/Program Files/Tarvex SDK");
  list.AddPath(L"C:\\ProgramData\\Tarvex SDK\\logs\\");
  list.AddServiceKey("TarvexService");
  list.AddImageFileExecutionOptionsKeys({"tarvex.exe", ""});
  list.AddDriver("ZoNet");
  list.AddRegistryKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wardel");
  EXPECT_EQ(list.DriversFolder(), "C:\\Windows\\System32\\drivers\\");
  // Forward slashes become backslashes and each folder gets a trailing backslash. The driver adds
  // a .sys file under DriversFolder and also a service key, while the empty image name adds no
  // key.
  EXPECT_EQ(list.Paths(), (std::vector<std::string>{"C:\\Program Files\\Tarvex SDK\\",
                                                    "C:\\ProgramData\\Tarvex SDK\\logs\\",
                                                    "C:\\Windows\\System32\\drivers\\ZoNet.sys"}));
  EXPECT_EQ(list.RegistryKeys(),
            (std::vector<std::string>{
                "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\TarvexService",
                "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\"
                "tarvex.exe",
                "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZoNet",
                "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wardel"}));
}

TEST_F(Lists, ProtectAllProtectsWhatIsNotYetProtectedAndReportsFailures) {
  WithModule();
  // The registry key is protected beforehand, so ProtectAll protects only the service key and the
  // path. That makes three protect calls in the journal, counting this seeding one.
  ASSERT_EQ(m_binding->ProtectPathFromModification(0, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wardel", "", 1), 0u);
  StaticProtectionList list(std::make_shared<StaticAclExecutorRtp>());
  list.AddRegistryKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wardel");
  list.AddServiceKey("TarvexService");
  list.AddPath(L"C:\\Guarded");
  list.ProtectAll();
  EXPECT_EQ(Journal("RtpProtectPathFromModificationV3").size(), 3u);  // the first was ours
  EXPECT_TRUE(warnings->sent.empty());
  bool isProtected = false;
  EXPECT_EQ(list.IsPathProtected("C:\\Guarded\\", isProtected), 0u);
  EXPECT_TRUE(isProtected);

  // A failing query marks an error, and the item is still protected.
  Config(R"({"status": {"RtpIsPathProtectedFromModificationV3": 31}})");
  // With the protection query forced to fail with 31, ProtectAll protects all three items again,
  // and the journal count goes from 3 to 6. It also sends exactly one warning.
  list.ProtectAll();
  EXPECT_EQ(Journal("RtpProtectPathFromModificationV3").size(), 6u);
  EXPECT_EQ(warnings->sent, std::vector<std::string>{"Error StaticProtectionList ProtectAll"});
  Config("{}");
  list.UnProtectAll();
  EXPECT_EQ(list.IsPathProtected("C:\\Guarded\\", isProtected), 0u);
  EXPECT_FALSE(isProtected);

  // A list with no items runs ProtectAll without sending any further warning, so the count stays
  // at one.
  StaticProtectionList empty(std::make_shared<StaticAclExecutorRtp>());
  empty.ProtectAll();
  EXPECT_EQ(warnings->sent.size(), 1u);
}

}  // namespace
