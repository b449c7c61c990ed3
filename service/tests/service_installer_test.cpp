// The service installer over the machine's service manager: what an installed
// entry holds, and the operations that must never throw.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/data_folders.h"
#include "common/json_storage.h"
#include "common/last_error_exception.h"
#include "common/string_utils.h"
#include "common/testing/log_capture.h"
#include "platform/core/memory.h"
#include "platform/core/system_root.h"
#include "platform/security/named_security_info.h"
#include "platform/security/security_descriptor.h"
#include "platform/testing/installed_copy.h"
#include "service/launch_protection.h"
#include "service/service_installer.h"

namespace {

using namespace Velqa;
using namespace Velqa::Tarvex;
namespace fs = std::filesystem;
using Logging::Testing::LogCapture;
using Entry = std::unique_ptr<SC_HANDLE__, CloseServiceHandleDeleter>;

// Holds the three configuration fields the tests compare; startType stays zero until ReadConfig
// fills it.
struct Config {
  DWORD startType = 0;
  std::wstring commandLine;
  std::wstring displayName;
};

// Keeps the manager open only long enough to open the named entry; the manager handle closes on
// return while the returned handle stays usable. A missing name gives an empty Entry, which
// callers check with ASSERT_TRUE.
Entry Open(const wchar_t* name, DWORD access = SERVICE_ALL_ACCESS) {
  Entry manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  return Entry(OpenServiceW(manager.get(), name, access));
}

// Uses the two-call pattern: the first call, with no buffer, only reports the size needed, and the
// second fills a buffer of that size. The strings in QUERY_SERVICE_CONFIGW point into that buffer,
// so they are copied into std::wstring before the buffer is freed.
Config ReadConfig(SC_HANDLE entry) {
  DWORD needed = 0;
  QueryServiceConfigW(entry, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  EXPECT_TRUE(QueryServiceConfigW(entry, config, needed, &needed));
  return {config->dwStartType, config->lpBinaryPathName, config->lpDisplayName};
}

// Uses the same size query as ReadConfig; an entry without a description has a null lpDescription,
// which is returned as an empty string.
std::wstring Description(SC_HANDLE entry) {
  DWORD needed = 0;
  QueryServiceConfig2W(entry, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  EXPECT_TRUE(QueryServiceConfig2W(entry, SERVICE_CONFIG_DESCRIPTION, buffer.data(), needed, &needed));
  const auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer.data());
  return description->lpDescription ? description->lpDescription : L"";
}

// Reset period, then (type, delay) of each action.
std::pair<DWORD, std::vector<std::pair<int, DWORD>>> FailureActions(SC_HANDLE entry) {
  DWORD needed = 0;
  QueryServiceConfig2W(entry, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  EXPECT_TRUE(QueryServiceConfig2W(entry, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(), needed, &needed));
  const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
  std::vector<std::pair<int, DWORD>> actions;
  // Each SC_ACTION becomes a pair with its type cast to int, so 0 is SC_ACTION_NONE and 1 is
  // SC_ACTION_RESTART. dwResetPeriod is in seconds and Delay in milliseconds, so {86400, {1,
  // 5000}} reads as a one-day reset and a five-second restart.
  for (DWORD i = 0; i < failure->cActions; ++i)
    actions.emplace_back(static_cast<int>(failure->lpsaActions[i].Type), failure->lpsaActions[i].Delay);
  return {failure->dwResetPeriod, actions};
}

// Reads only the DACL and turns it into SDDL text. LocalFree releases the string the conversion
// allocated, and a failed conversion leaves text null, which gives an empty result.
std::string Sddl(SC_HANDLE entry) {
  DWORD needed = 0;
  QueryServiceObjectSecurity(entry, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  EXPECT_TRUE(QueryServiceObjectSecurity(entry, DACL_SECURITY_INFORMATION, buffer.data(), needed, &needed));
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(buffer.data(), SDDL_REVISION_1,
                                                                   DACL_SECURITY_INFORMATION, &text, nullptr));
  const std::string result = text ? WideToUtf8(text) : "";
  LocalFree(text);
  return result;
}

// SERVICE_LAUNCH_PROTECTED_INFO has a fixed size, so one query into a zeroed struct is enough.
DWORD Protection(SC_HANDLE entry) {
  SERVICE_LAUNCH_PROTECTED_INFO info{};
  DWORD needed = 0;
  EXPECT_TRUE(QueryServiceConfig2W(entry, SERVICE_CONFIG_LAUNCH_PROTECTED, reinterpret_cast<LPBYTE>(&info),
                                   sizeof(info), &needed));
  return info.dwLaunchProtected;
}

// Creates an entry directly through the manager rather than through ServiceInstaller: demand
// start, an old command line and no security given, so it keeps the manager's default DACL.
Entry CreatePlain(const wchar_t* name) {
  Entry manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  return Entry(CreateServiceW(manager.get(), name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"\"C:\\old\\tarvex.exe\" start x", nullptr,
                              nullptr, nullptr, nullptr, nullptr));
}

// Every test returns early when InCopy() is false, so outside an installed copy it passes without
// checking anything.
class ServiceInstallerTest : public Platform::Testing::InstalledCopyTest {
 protected:
  // Launch protection is decided by the setting, the system and the signing probe.
  static void PrepareLaunchProtection(bool wanted) {
    // The probe must sit in the program folder. If it is not there yet, it is copied from the
    // first LD_LIBRARY_PATH folder that has it; an unset variable counts as an empty list.
    const fs::path probe = ProgramFolder() / "acsprobe.exe";
    for (const auto& folder : Split(std::getenv("LD_LIBRARY_PATH") ? std::getenv("LD_LIBRARY_PATH") : "", ":"))
      if (!fs::exists(probe) && fs::exists(fs::path(folder) / "acsprobe.exe"))
        fs::copy_file(fs::path(folder) / "acsprobe.exe", probe);
    ASSERT_TRUE(fs::exists(probe));
    // Writes a fixed build number into the machine's os/version.json. The config is empty when
    // protection is wanted and sets AntiMalwareProcessProtectionLight to off when it is not.
    std::ofstream(Platform::MachineFolder("os") / "version.json") << "{\"BuildNumber\": 19045}";
    WriteConfig(wanted ? "{}" : "{\"AntiMalwareProcessProtectionLight\": \"off\"}");
    // The support query is replaced by one that returns 0 for any name, and AcsSupportAvailable is
    // stored as true, so neither depends on the machine.
    SetRtpAmPplSupportQuery([](const std::wstring&) { return 0; });
    GetAppSettingsStorage().Set("AcsSupportAvailable", true);
  }
};

TEST_F(ServiceInstallerTest, InstalledEntriesCarryNamesRestartsCommandLineAndTheAdministratorsOnlyAcl) {
  if (!InCopy()) return;
  PrepareLaunchProtection(true);
  ServiceInstaller installer(nullptr);
  struct Case {
    const wchar_t* name;
    bool onDemand;
    DWORD startType;
    const wchar_t* displayName;
    const wchar_t* description;
  };
  // The third case differs from the first only in letter case. It still gets automatic start,
  // because start type follows onDemand, but it gets the secondary display name and description,
  // because only the exact spelling TarvexService counts as primary.
  const Case cases[] = {
      {L"TarvexService", false, SERVICE_AUTO_START, L"Tarvex Service", L"Tarvex primary service"},
      {L"TarvexService2", true, SERVICE_DEMAND_START, L"Tarvex Secondary Service",
       L"Tarvex secondary service used for interruption free updates"},
      // Only the exact name is the primary one.
      {L"tarvexservice", false, SERVICE_AUTO_START, L"Tarvex Secondary Service",
       L"Tarvex secondary service used for interruption free updates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.name));
    // One at a time: two entries may not share a display name.
    if (&c != cases) installer.Remove(cases[&c - cases - 1].name);
    installer.Install(c.name, c.onDemand);
    Entry entry = Open(c.name);
    ASSERT_TRUE(entry);
    const Config config = ReadConfig(entry.get());
    EXPECT_EQ(config.startType, c.startType);
    EXPECT_EQ(config.displayName, c.displayName);
    // The command line is this program's own path in quotes, then start and the entry's name, for
    // example "...\tarvex.exe" start TarvexService2.
    EXPECT_EQ(config.commandLine, L"\"" + GetModulePath(nullptr) + L"\" start " + c.name);
    EXPECT_EQ(Description(entry.get()), c.description);
    // Each installed entry gets two restarts five seconds apart, then no action, with a one-day
    // reset period.
    EXPECT_EQ(FailureActions(entry.get()),
              std::make_pair(DWORD{86400}, std::vector<std::pair<int, DWORD>>{{1, 5000}, {1, 5000}, {0, 0}}));
    // Only built-in administrators (BA) get an access entry; the next test shows the default list,
    // which also grants SY and AU.
    EXPECT_EQ(Sddl(entry.get()), "D:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)");
    EXPECT_EQ(Protection(entry.get()), SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT);
    // The manager deletes an entry only after its open handles are closed, so the handle is
    // dropped before the Remove at the top of the next iteration.
    entry.reset();
  }
  // An existing name, in any case, is refused; the entry is not reopened.
  for (const wchar_t* name : {L"TarvexService", L"tarvexservice"}) {
    try {
      installer.Install(name, true);
      ADD_FAILURE() << "an existing entry is not reopened";
    } catch (const last_error_exception& e) {
      // Both spellings fail because after the loop only tarvexservice remains and service names
      // are matched without regard to case.
      EXPECT_EQ(e.error(), 1073u);
      EXPECT_STREQ(e.what(), "CreateService or OpenService failed. Error=1073");
    }
  }
  // Install was called with onDemand true, yet the entry keeps automatic start, so the refused
  // install changed nothing.
  EXPECT_EQ(ReadConfig(Open(L"tarvexservice").get()).startType, static_cast<DWORD>(SERVICE_AUTO_START));
  try {
    installer.Install(L"", false);
    ADD_FAILURE() << "an empty name is refused";
  } catch (const std::exception& e) {
    // The message names the parameter rather than a manager error code.
    EXPECT_STREQ(e.what(), "Empty input parameter serviceShortName");
  }
}

TEST_F(ServiceInstallerTest, LaunchProtectionOnlyWhenRequiredAndNoOtherAccountGetsIn) {
  if (!InCopy()) return;
  // With the setting off, the entry gets no launch protection even though support and the probe
  // are in place.
  PrepareLaunchProtection(false);
  ServiceInstaller installer(nullptr);
  installer.Install(L"TarvexService", false);
  const Entry entry = Open(L"TarvexService");
  ASSERT_TRUE(entry);
  EXPECT_EQ(Protection(entry.get()), SERVICE_LAUNCH_PROTECTED_NONE);
  // A plain entry keeps the manager's default list.
  const Entry plain = CreatePlain(L"Plain");
  ASSERT_TRUE(plain);
  // The default DACL gives full rights to SYSTEM and administrators and a limited set to
  // authenticated users; installed entries keep only the administrators' entry.
  EXPECT_EQ(Sddl(plain.get()), "D:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
                               "(A;;CCLCSWLOCRRC;;;AU)");
}

TEST_F(ServiceInstallerTest, FailureActionsFollowTheRestartCount) {
  if (!InCopy()) return;
  const Entry entry = CreatePlain(L"TarvexService");
  ASSERT_TRUE(entry);
  using Actions = std::vector<std::pair<int, DWORD>>;
  // Each case pairs a restart count with the three actions expected. The first min(count, 3) slots
  // restart after 5000 ms and the rest take no action, so 7 gives the same list as 3, and 0 gives
  // three empty slots. The reset period is 86400 in every case.
  const std::pair<std::uint32_t, Actions> cases[] = {
      {0, {{0, 0}, {0, 0}, {0, 0}}},
      {1, {{1, 5000}, {0, 0}, {0, 0}}},
      {2, {{1, 5000}, {1, 5000}, {0, 0}}},
      {3, {{1, 5000}, {1, 5000}, {1, 5000}}},
      {7, {{1, 5000}, {1, 5000}, {1, 5000}}},
  };
  for (const auto& [restarts, expected] : cases) {
    SCOPED_TRACE(restarts);
    SetRestartActions(entry.get(), restarts);
    EXPECT_EQ(FailureActions(entry.get()), std::make_pair(DWORD{86400}, expected));
  }
  // Without the right to start, restarts are refused, and the text says which change failed.
  const Entry configOnly = Open(L"TarvexService", SERVICE_CHANGE_CONFIG);
  try {
    SetRestartActions(configOnly.get(), 2);
    ADD_FAILURE() << "restarts need the start right";
  } catch (const last_error_exception& e) {
    EXPECT_STREQ(e.what(), "ChangeServiceConfig2 SERVICE_CONFIG_FAILURE_ACTIONS failed. Error=5");
  }
  try {
    // A default-constructed ServiceHandle holds nothing, and Get() throws rather than hand out a
    // null handle.
    ServiceHandle().Get();
    ADD_FAILURE() << "an empty handle is refused";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "sc_handle not initialized");
  }
}

TEST_F(ServiceInstallerTest, MissingEntriesAndFailedSwitchesAreLoggedNotThrown) {
  if (!InCopy()) return;
  PrepareLaunchProtection(true);
  ServiceInstaller installer(nullptr);
  {
    // Both calls target entries that do not exist. Each logs one line with error 1060 and returns:
    // the removal as an error, the restart change as a warning.
    LogCapture log;
    installer.Remove(L"TarvexService");
    installer.DisableRestart(L"TarvexService2");
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, Logging::LogSeverity::Error);
    EXPECT_EQ(lines[0].message,
              "Remove service 'TarvexService' failed. Exception: OpenService failed for service <TarvexService>. "
              "Error=1060");
    EXPECT_EQ(lines[1].level, Logging::LogSeverity::Warning);
    EXPECT_EQ(lines[1].message,
              "Failed to configure default restart count. Error OpenService failed for service <TarvexService2>. "
              "Error=1060");
  }

  // The first entry switches; the second is marked for deletion, so its switch throws.
  const Entry primary = CreatePlain(L"TarvexService");
  Entry twin = CreatePlain(L"TarvexService2");
  ASSERT_TRUE(primary && twin);
  // Deleting while a handle is open only marks the twin for deletion. It stays listed until the
  // handle closes, and changes to it fail meanwhile.
  ASSERT_TRUE(DeleteService(twin.get()));
  {
    LogCapture log;
    // Returns true because the primary entry was switched, although the twin's switch threw and
    // was logged as the last line.
    EXPECT_TRUE(installer.AdjustAmppl());
    EXPECT_EQ(Protection(primary.get()), SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT);
    EXPECT_EQ(log.Count("Upgraded service <TarvexService> to amppl"), 1u);
    EXPECT_EQ(log.Count("Upgraded service <TarvexService2> to amppl"), 0u);
    const auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, Logging::LogSeverity::Error);
    EXPECT_TRUE(lines.back().message.starts_with("Exception during amppl reconfiguration. Error ")) << lines.back().message;
  }
  // Once the twin is a fresh entry it switches too; then both are as required and nothing switches.
  twin.reset();
  // Closing the last handle completes the twin's deletion, so its name can be created again as a
  // fresh entry.
  ASSERT_TRUE(CreatePlain(L"TarvexService2"));
  // The first call switches the new twin and returns true; the second finds both entries already
  // protected and returns false.
  EXPECT_TRUE(installer.AdjustAmppl());
  EXPECT_FALSE(installer.AdjustAmppl());
}

TEST_F(ServiceInstallerTest, WaitUntilStoppedCountsMissingEntriesAsStoppedAndZeroAsTooLate) {
  if (!InCopy()) return;
  ServiceInstaller installer(nullptr);
  // A zero timeout returns false even though neither entry exists; with 1000 ms, missing entries
  // count as stopped.
  EXPECT_FALSE(installer.WaitUntilStopped(0));
  EXPECT_TRUE(installer.WaitUntilStopped(1000));
  // Entries that were created but never started are stopped, so the wait succeeds for both.
  ASSERT_TRUE(CreatePlain(L"TarvexService") && CreatePlain(L"TarvexService2"));
  EXPECT_TRUE(installer.WaitUntilStopped(1000));
}

}  // namespace
