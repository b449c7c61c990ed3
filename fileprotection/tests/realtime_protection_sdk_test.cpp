// The binding over the stand-in module and its test variants, loaded through
// the platform as the service loads them.

#include "fileprotection/realtime_protection_sdk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "common/string_utils.h"
#include "fileprotection/tests/rtp_machine.h"

namespace {

using namespace RtpTesting;
using Velqa::Tarvex::ConfigurationFeature;

class Binding : public RtpMachine {};

TEST_F(Binding, VariantsBindAndAnswerTheOptionalPairAsTheirExportsAllow) {
  // The install calls below name C:\elam.sys, so a driver file is written at the root of the
  // test's C drive before any module is bound.
  EngineTesting::WriteFile(m_root.DriveC() / "elam.sys", "driver");
  struct Case {
    const char* module;
    DWORD amPpl;
    // Expected return of InstallSpecificElamDriver; 127 marks a module built without that export,
    // and 0 a successful call.
    DWORD elamInstall;
  } cases[] = {
      {"onaccess.dll", 0, 0},
      {"onaccess_no_amppl.dll", 127, 127},
      {"onaccess_no_elam_install.dll", 0, 127},
      {"onaccess_unrotect.dll", 0, 0},
  };
  for (const auto& c : cases) {
    // Failures inside the loop are labelled with the module name, so a mismatch shows which
    // variant broke.
    SCOPED_TRACE(c.module);
    auto binding = Bind(c.module);
    EXPECT_EQ(binding->IsAmPplSupported(), c.amPpl);
    // The same driver path and 7 go to every variant, so only the module's exports decide the
    // result.
    EXPECT_EQ(binding->InstallSpecificElamDriver(L"C:\\elam.sys", 7), c.elamInstall);
  }
  // 127 without a call: only the modules that have the exports journal them.
  EXPECT_EQ(Journal("RtpIsAmPplSupportedV3").size(), 3u);
  // Worked count: onaccess, onaccess_no_elam_install and onaccess_unrotect have the AmPpl export
  // (3 entries); only onaccess and onaccess_unrotect also have the install export (2 entries).
  EXPECT_EQ(Journal("RtpInstallSpecificElamDriverV3").size(), 2u);
}

// Binding from a full path throws std::system_error when a required export or the file itself is
// absent.
TEST_F(Binding, AFailedBindNamesTheMissingExportOrFile) {
  struct Case {
    std::wstring path;
    int code;
    std::string text;
  } cases[] = {
      {ModulePath("onaccess_no_stop.dll"), 2005,
       "Failed to load the real-time protection sdk library (Code: 4157931647 - Error: 2005 - Position: 6101)"},
      {L"C:\\missing\\onaccess.dll", 1003,
       "Failed to load the real-time protection sdk library (Code: 4092264574 - Error: 1003 - Position: 5099)"},
  };
  for (const auto& c : cases) {
    try {
      // The constructor takes a full path, unlike Bind, which takes a module name.
      RealtimeProtectionSDK binding(c.path);
      // Reaching this line means the constructor returned without throwing.
      ADD_FAILURE() << "bound";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.code);
      // rfind at position 0 tests for a prefix, so any text the binding appends after the expected
      // message still passes.
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
    }
  }
  // Nothing of a failed bind stays loaded, and no client was created.
  EXPECT_TRUE(Journal("RtpCreateV3").empty());
}

// Protect, then unprotect, then query: the query's 1168 differs from the 0 of the earlier calls,
// and exactly one journal entry under the misspelt name shows which export the unprotect reached.
TEST_F(Binding, UnprotectReachesTheMisspeltExportWhenThatIsAllThereIs) {
  auto binding = Bind("onaccess_unrotect.dll");
  ASSERT_EQ(binding->ProtectPathFromModification(2, "C:\\Item", "", 1), 0u);
  EXPECT_EQ(binding->UnprotectPathFromModification(2, "C:\\Item", ""), 0u);
  EXPECT_EQ(binding->IsPathProtectedFromModification(2, "C:\\Item", ""), 1168u);
  EXPECT_EQ(Journal("RtpUnrotectPathFromModificationV3").size(), 1u);
}

// The first binding lives in its own scope and is destroyed before the second is made, so
// everything listed later must come from what the module persisted.
TEST_F(Binding, ListsSurviveANewBinding) {
  {
    auto binding = Bind();
    ASSERT_EQ(binding->AddPersistentTrustedProcess("C:\\Tools\\trusted.exe"), 0u);
    ASSERT_EQ(binding->PersistentProtectProcess(L"C:\\Tools\\guarded.exe"), 0u);
    ASSERT_EQ(binding->AddNamedPipeToProtection("tarvex-pipe", 1), 0u);
    ASSERT_EQ(binding->ProtectPathFromModification(2, "C:\\Guarded\\", "", 1), 0u);
    // Type 0 with a registry key and type 2 with a folder are later listed apart by that first
    // argument.
    ASSERT_EQ(binding->ProtectPathFromModification(0, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex", "", 1), 0u);
    ASSERT_EQ(binding->SetFilteredFileExtensions({"exe", "dll"}), 0u);
  }
  auto binding = Bind();
  std::vector<std::string> trusted, protectedProcesses, pipes, extensions;
  EXPECT_EQ(binding->ListPersistentTrustedProcesses(trusted), 0u);
  EXPECT_EQ(binding->ListProcessesProtectedByPersistentProcessProtection(protectedProcesses), 0u);
  EXPECT_EQ(binding->ListProtectedNamedPipes(1, pipes), 0u);
  EXPECT_EQ(binding->GetFilteredFileExtensions(extensions), 0u);
  EXPECT_EQ(trusted, std::vector<std::string>{"C:\\Tools\\trusted.exe"});
  EXPECT_EQ(protectedProcesses, std::vector<std::string>{"C:\\Tools\\guarded.exe"});
  EXPECT_EQ(pipes, std::vector<std::string>{"tarvex-pipe"});
  // The parentheses keep the comma in the braced list from splitting the macro's arguments.
  EXPECT_EQ(extensions, (std::vector<std::string>{"exe", "dll"}));
  std::vector<Velqa::RealtimeProtection::CppLoader::ProtectedPath> paths, keys;
  EXPECT_EQ(binding->ListPathsProtectedFromModification(2, paths), 0u);
  EXPECT_EQ(binding->ListPathsProtectedFromModification(0, keys), 0u);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].path, "C:\\Guarded\\");
  // rights carries back the last argument given to ProtectPathFromModification.
  EXPECT_EQ(paths[0].rights, 1);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].path, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex");
}

// The module leaves its files alone when a change changes nothing, but never
// leaves a file missing or its folder open to others.
TEST_F(Binding, AChangeThatChangesNothingStillRestoresTheFilesAndTheFolder) {
  auto binding = Bind();
  ASSERT_EQ(binding->PersistentProtectProcess(L"C:\\Tools\\guarded.exe"), 0u);
  const fs::path state = DataFolder() / "state.json";
  const fs::path filter = m_root.Path() / "fileprotection" / "filter.json";
  ASSERT_TRUE(fs::exists(state));
  ASSERT_TRUE(fs::exists(filter));
  std::error_code ec;
  // The error_code overload keeps a failed timestamp read from throwing.
  const auto written = fs::last_write_time(state, ec);
  ASSERT_EQ(binding->PersistentProtectProcess(L"C:\\Tools\\guarded.exe"), 0u);
  // Repeating an identical protection leaves state.json untouched, so its write time is unchanged.
  EXPECT_EQ(fs::last_write_time(state, ec), written);

  fs::remove(state);
  fs::remove(filter);
  // Group read and execute are added to the data folder's permissions so the next call has to
  // narrow them again.
  fs::permissions(DataFolder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  ASSERT_EQ(binding->PersistentProtectProcess(L"C:\\Tools\\guarded.exe"), 0u);
  // The folder must end with exactly owner_all, with the group bits gone.
  EXPECT_EQ(fs::status(DataFolder()).permissions(), fs::perms::owner_all);
  ASSERT_TRUE(fs::exists(state));
  ASSERT_TRUE(fs::exists(filter));
  // The restored state.json carries the process under its persistentProtected member.
  EXPECT_NE(ParseJson(EngineTesting::ReadFile(state))["persistentProtected"].toStyledString().find("guarded.exe"),
            std::string::npos);
  EXPECT_NE(EngineTesting::ReadFile(filter).find("guarded.exe"), std::string::npos);
}

TEST_F(Binding, ArgumentsReachTheModuleInTheirPlainForms) {
  auto binding = Bind();
  // "ignored" is passed with type 2; the journal below shows that argument as empty for type 2 but
  // kept for type 1.
  binding->ProtectPathFromModification(2, "C:\\A", "ignored", 1);
  binding->ProtectPathFromModification(1, "C:\\B", "second", 0);
  // An empty extension list reaches the module as an empty argument array, and the empty wide
  // archive path below as null.
  binding->SetFilteredFileExtensions({});
  binding->SetArchiveScanConfiguration(L"", {1, 2, 3, 4, 5});
  binding->SetConfigurationFeatures({ConfigurationFeature{0x10, false}, ConfigurationFeature{0x80, true}});

  const auto protect = Journal("RtpProtectPathFromModificationV3");
  ASSERT_EQ(protect.size(), 2u);
  EXPECT_EQ(protect[0]["args"][2].asString(), "");
  EXPECT_EQ(protect[1]["args"][2].asString(), "second");
  EXPECT_TRUE(Journal("RtpSetFilteredFileExtensionsV3").at(0)["args"].empty());
  EXPECT_TRUE(Journal("RtpSetArchiveScanConfigurationV3").at(0)["args"][0].isNull());
  EXPECT_FALSE(binding->IsConfigurationFeatureOn(0x10));
  EXPECT_TRUE(binding->IsConfigurationFeatureOn(0x80));
  // 0x8000 was never set here, so this checks a feature the module reports on by default.
  EXPECT_TRUE(binding->IsConfigurationFeatureOn(0x8000));  // on from the start
}

TEST_F(Binding, AFailedListCallLeavesTheCallersListAlone) {
  auto binding = Bind();
  ASSERT_EQ(binding->AddPersistentTrustedProcess("C:\\Tools\\trusted.exe"), 0u);
  // Config makes the named exports return the given status codes instead of doing their work.
  Config(R"({"status": {"RtpListPersistentTrustedProcessesV3": 5, "RtpGetTempFilesV3": 1359}})");
  std::vector<std::string> trusted{"kept"}, temp{"kept"};
  EXPECT_EQ(binding->ListPersistentTrustedProcesses(trusted), 5u);
  EXPECT_EQ(binding->GetTempFiles(temp), 1359u);
  // Neither list is cleared or overwritten when its call fails; both keep their prior content.
  EXPECT_EQ(trusted, std::vector<std::string>{"kept"});
  EXPECT_EQ(temp, std::vector<std::string>{"kept"});
}

TEST_F(Binding, PipeConnectionInformationNeedsAServerEnd) {
  auto binding = Bind();
  std::shared_ptr<NamedPipeConnectionInformationV3> information;
  // A null server end yields 6 and the output pointer stays empty.
  EXPECT_EQ(binding->GetNamedPipeConnectionInformation(nullptr, information), 6u);
  EXPECT_FALSE(information);
}

}  // namespace

namespace {

// The module's own threads raise the callbacks a trigger file names.
struct Raised {
  // Guards calls and rebooted, which the module's threads write while the test thread reads.
  std::mutex lock;
  // Notified only from Reboot, which the test treats as the last callback raised.
  std::condition_variable changed;
  std::vector<std::string> calls;
  bool rebooted = false;

  static std::int32_t Behavior(void* context, std::uint32_t timeout, std::int32_t pid, const char* path,
                               const std::int32_t* parent, const char*, const char* name, const char*, const char*,
                               const char*) {
    static_cast<Raised*>(context)->Add("behavior " + std::to_string(timeout) + " " + std::to_string(pid) + " " +
                                       path + " " + (parent ? std::to_string(*parent) : "none") + " " + name);
    // The 2 returned here is what the journal later records as the first trigger's result.
    return 2;
  }
  static void Blocked(void* context, std::uint32_t pid, const char* process, const char* sid, const char* path) {
    static_cast<Raised*>(context)->Add("blocked " + std::to_string(pid) + " " + process + " " + sid + " " + path);
  }
  static void Reboot(void* context, Velqa::RealtimeProtection::RebootNeededInfo info) {
    auto* self = static_cast<Raised*>(context);
    // Add takes and releases the lock before rebooted is set, so the recorded call is visible once
    // the waiter sees the flag.
    self->Add("reboot " + std::to_string(info.reason) + " " + std::to_string(info.code));
    std::lock_guard guard(self->lock);
    self->rebooted = true;
    self->changed.notify_all();
  }
  void Add(const std::string& call) {
    std::lock_guard guard(lock);
    calls.push_back(call);
  }
};

TEST_F(Binding, TriggerFilesRaiseTheirCallbacksAndANullCallbackIsSkipped) {
  Raised raised;
  // Value-initialising the record leaves every callback not assigned below null, which is how the
  // exclusion trigger ends up skipped.
  Velqa::RealtimeProtection::RtpInitializationRecord record{};
  record.behaviorDetectionContext = &raised;
  record.behaviorDetection = &Raised::Behavior;
  record.fileAccessBlockedContext = &raised;
  record.fileAccessBlocked = &Raised::Blocked;
  record.rebootNeededContext = &raised;
  record.rebootNeeded = &Raised::Reboot;
  auto binding = Bind();
  // Initialize must succeed before trigger files are written, or the module would not be watching
  // them.
  ASSERT_EQ(binding->Initialize(L"C:\\ProgramData\\Tarvex SDK\\", &record), 0u);
  const auto trigger = [&](const std::string& name, const std::string& json) {
    // Each file written under the data folder's trigger directory is picked up by the module and
    // raised as the event it names.
    EngineTesting::WriteFile(DataFolder() / "trigger" / name, json);
  };
  trigger("1.json", R"({"event": "BehaviorDetection", "timeout": 5, "pid": 77, "filePath": "C:\\x.exe",
                        "parentProcessId": 4, "malwareName": "Beh/Test"})");
  trigger("2.json", R"({"event": "FileAccessBlocked", "pid": 9, "processName": "p.exe", "sid": "S-1-5-18",
                        "filePath": "C:\\y"})");
  trigger("3.json", R"({"event": "BehaviorExclusionAdded", "exclusionInfo": "e"})");
  // Not JSON at all: the module logs it with error "invalid" rather than raising anything.
  trigger("4.json", "not json");
  trigger("5.json", R"({"event": "RebootNeeded", "reason": 1, "code": 3010})");
  {
    std::unique_lock guard(raised.lock);
    // The predicate covers a reboot that landed before the wait began and spurious wakeups; after
    // 60 seconds without it the test stops.
    ASSERT_TRUE(raised.changed.wait_for(guard, std::chrono::seconds(60), [&] { return raised.rebooted; }));
  }
  EXPECT_EQ(raised.calls, (std::vector<std::string>{"behavior 5 77 C:\\x.exe 4 Beh/Test",
                                                    "blocked 9 p.exe S-1-5-18 C:\\y", "reboot 1 3010"}));
  // The module journals a trigger after its callback returns: read once its watch has ended.
  EXPECT_EQ(binding->UnInitialize(), 0u);
  std::vector<Json::Value> results;
  // Only journal lines with a trigger member are kept, so results follow the five trigger files in
  // order.
  for (const auto& line : Journal())
    if (line.isMember("trigger")) results.push_back(line);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0]["result"].asInt(), 2);
  // Index 2 is the exclusion trigger, whose callback was left null.
  EXPECT_TRUE(results[2]["skipped"].asBool());
  EXPECT_EQ(results[3]["error"].asString(), "invalid");
}

}  // namespace
