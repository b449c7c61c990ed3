/*
 * Tests OsInfoImpl against the emulated Windows version, product type and registry of a temporary
 * system root. It covers version thresholds, server versus client editions, system folders,
 * architecture names and file versions. Answers are read from the emulated state at call time, so
 * a test can rewrite the version and ask the same object again. A subclass shows that the
 * composite answers call the virtual basics. The OwnVersion test runs in an installed copy because
 * it writes a file beside the executable.
 */
#include "common/os_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "common/registry_value.h"
#include "platform/files/module.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/testing/installed_copy.h"
#include "platform/testing/temp_root.h"
#include "platform/files/version_resource.h"

namespace {

class OsInfo : public ::testing::Test {
 protected:
  Platform::Testing::TempSystemRoot root;
  Velqa::OsInfoImpl info;

  // Writes or deletes the EditionID value under the emulated CurrentVersion key; null means
  // delete.
  static void SetEdition(const char* edition) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (edition)
      Velqa::WriteRegistryValue(key, "EditionID", edition);
    else
      RegDeleteValueW(key, L"EditionID");
    RegCloseKey(key);
  }
};

TEST_F(OsInfo, BuildThresholdsFollowTheEmulatedVersion) {
  struct Case {
    DWORD major, minor, build;
    bool is10, b16241, b18317, b26100, is81, is7;
  } cases[] = {
      {10, 0, 19045, true, true, true, false, true, true},
      {10, 0, 22000, true, true, true, false, true, true},
      {10, 0, 26100, true, true, true, true, true, true},
      {10, 0, 16240, true, false, false, false, true, true},
      {11, 0, 100, true, true, true, false, true, true},  // any build counts above 10, except for 26100
      {11, 0, 26100, true, true, true, true, true, true},
      {6, 3, 9600, false, false, false, false, true, true},
      {6, 1, 7601, false, false, false, false, false, true},
  };
  // Any major version above 10 passes every Windows 10 build threshold whatever its build. The
  // 26100 threshold is the exception because it compares the build itself, so 11.0.100 fails it.
  for (const auto& c : cases) {
    Platform::WriteOsVersion({c.major, c.minor, c.build, 0, 0, VER_NT_WORKSTATION});
    SCOPED_TRACE(info.GetOsVersionString());
    EXPECT_EQ(info.IsWindows10OrGreater(), c.is10);
    EXPECT_EQ(info.IsWindows10(), c.is10);
    EXPECT_EQ(info.IsWindows10Build16241OrGreater(), c.b16241);
    // The 16353 threshold is derived here: 10.0.16240 fails it, and 11.0.100 passes only because
    // its major version is above 10.
    EXPECT_EQ(info.IsWindows10Build16353OrGreater(), c.b16241 && (c.major > 10 || c.build >= 16353));
    EXPECT_EQ(info.IsWindows10Build18317OrGreater(), c.b18317);
    EXPECT_EQ(info.IsWindowsBuild26100OrGreater(), c.b26100);
    EXPECT_EQ(info.IsWindows8Point1OrGreater(), c.is81);
    EXPECT_EQ(info.IsWindows8Point1(), c.is81 && !c.is10);
    // Among the rows only 6.1.7601 is below Windows 8, so it is the only Windows 7 answer.
    EXPECT_EQ(info.IsWindows7(), c.is7 && !info.IsWindows8OrGreater());
    // The free function gives the same 6.3 threshold as IsWindows8Point1OrGreater.
    EXPECT_EQ(Velqa::IsWindowsVersionOrGreater(6, 3, 0), c.is81);
  }
  Platform::WriteOsVersion({10, 0, 19045, 0, 0, VER_NT_WORKSTATION});
  EXPECT_EQ(info.GetOsVersionString(), "10.0.19045");
  const OSVERSIONINFOEXW version = info.GetVersionInfo();
  EXPECT_EQ(version.dwOSVersionInfoSize, 284u);
  EXPECT_EQ(version.dwBuildNumber, 19045u);
}

TEST_F(OsInfo, ServerAndRemoteDesktopEditions) {
  struct Case {
    BYTE productType;
    const char* edition;  // null: no "EditionID" value
    bool server;
  } cases[] = {
      {VER_NT_SERVER, "ServerStandard", true},
      {VER_NT_SERVER, "ServerRdsh", false},
      {VER_NT_SERVER, "SERVERrdsh", false},
      {VER_NT_DOMAIN_CONTROLLER, "ServerDatacenter", true},
      {VER_NT_WORKSTATION, "ServerRdsh", false},
      {VER_NT_WORKSTATION, nullptr, false},  // a workstation never reads the edition
  };
  // Only a server or domain-controller product type reads EditionID. The RDSH edition, matched
  // without regard to case (SERVERrdsh), counts as a client.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edition ? c.edition : "(none)");
    Platform::WriteOsVersion({10, 0, 20348, 0, 0, c.productType});
    SetEdition(c.edition);
    EXPECT_EQ(info.IsWindowsServer(), c.server);
    EXPECT_EQ(info.IsWindowsClient(), !c.server);
    EXPECT_EQ(info.IsWindowsServer2016OrGreater(), c.server);
    // Build 20348 is never 2012 R2, whatever the edition.
    EXPECT_FALSE(info.IsWindowsServer2012R2());
  }
  Platform::WriteOsVersion({6, 3, 9600, 0, 0, VER_NT_SERVER});
  SetEdition("ServerStandard");
  // Version 6.3 with a server edition is 2012 R2, which rules out plain 2012.
  EXPECT_TRUE(info.IsWindowsServer2012R2());
  EXPECT_FALSE(info.IsWindowsServer2012());

  // A server without an edition cannot tell.
  Platform::WriteOsVersion({10, 0, 20348, 0, 0, VER_NT_SERVER});
  SetEdition(nullptr);
  // With no EditionID a server cannot be told apart from RDSH. The failed registry read therefore
  // surfaces as std::system_error carrying ERROR_FILE_NOT_FOUND.
  try {
    info.IsWindowsServer();
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(std::string(e.what()).rfind("Failed to read registry value", 0), 0u);
  }
}

// Composite answers ask the basic ones through the interface.
TEST_F(OsInfo, CompositesUseTheOverriddenBasics) {
  // The overrides make every server RDSH and let only major versions up to 6 pass the version
  // check.
  struct Rdsh : Velqa::OsInfoImpl {
    bool IsServerRdsh() override { return true; }
    bool IsWindowsVersionOrGreater(std::uint16_t major, std::uint16_t, std::uint16_t) override { return major <= 6; }
  } replaced;
  Platform::WriteOsVersion({10, 0, 20348, 0, 0, VER_NT_SERVER});
  SetEdition("ServerStandard");
  // Composites that go through the overridden IsWindowsVersionOrGreater treat 10.0 as below 10, so
  // 8.1 answers true and 16241 answers false.
  EXPECT_FALSE(replaced.IsWindowsServer());
  EXPECT_TRUE(replaced.IsWindowsClient());
  EXPECT_TRUE(replaced.IsWindows8Point1());
  EXPECT_FALSE(replaced.IsWindows10Build16241OrGreater());
  // The 26100 check reads the emulated 10.0.20348 directly, which is still below 26100.
  EXPECT_FALSE(replaced.IsWindowsBuild26100OrGreater()) << "reads the version itself";
}

TEST_F(OsInfo, FoldersAndArchitecture) {
  EXPECT_EQ(info.GetSystemDirectory(), L"C:\\Windows\\System32");
  EXPECT_EQ(info.GetSystemWow64Directory(), L"C:\\Windows\\SysWOW64");
  EXPECT_EQ(info.GetSpecialFolderPath(), "C:\\ProgramData");
  // Both builds must give the same architecture answers.
  for (auto version : {Platform::OsVersion{10, 0, 19045}, Platform::OsVersion{10, 0, 10240}}) {
    Platform::WriteOsVersion(version);  // through IsWow64Process2, and through the system information
#if defined(__x86_64__)
    EXPECT_EQ(info.GetOsArchitecture(), Velqa::Architecture::X64);
    EXPECT_EQ(info.GetProcessArchitecture(), Velqa::Architecture::X64);
#elif defined(__aarch64__)
    EXPECT_EQ(info.GetOsArchitecture(), Velqa::Architecture::Arm64);
#endif
    EXPECT_TRUE(info.Is64Os());
    EXPECT_FALSE(info.Is32Os());
    // The global g_osInfo answers from the same emulated state.
    EXPECT_TRUE(Velqa::g_osInfo.Is64Os());
  }
}

TEST(Architecture, Names) {
  const struct {
    std::uint32_t value;
    const char* name;
    const char* view;
  } cases[] = {{0, "X64", "X64"}, {1, "X86", "X86"}, {2, "Arm64", "Arm64"}, {3, "3", ""}, {7, "7", ""}};
  for (const auto& c : cases) {
    const auto architecture = static_cast<Velqa::Architecture>(c.value);
    EXPECT_EQ(Velqa::GetArchitectureName(architecture), c.name);
    EXPECT_EQ(Velqa::ArchitectureName(architecture), c.view);
  }
}

// Turns the running test binary's host path into its emulated Windows path, in UTF-8.
std::string OwnPathUtf8() { return Platform::ToUtf8(Platform::ToWindowsPath(std::filesystem::read_symlink("/proc/self/exe"))); }

TEST_F(OsInfo, FileAndModuleVersions) {
  std::uint32_t major = 9, minor = 9, build = 9, revision = 9;
  info.GetFileVersion(OwnPathUtf8(), major, minor, build, revision);
  const std::string own = Velqa::FileVersion{major, minor, build, revision}.ToString();
  // The test binary carries a version resource, so its version must not be 0.0.0.0.
  EXPECT_NE(own, "0.0.0.0");
  EXPECT_EQ(Velqa::GetModuleFileVersion(GetModuleHandleW(nullptr)), own);
  // A null module, or a library without a version resource, yields 0.0.0.0.
  EXPECT_EQ(Velqa::GetModuleFileVersion(nullptr), "0.0.0.0");
  EXPECT_EQ(Velqa::GetModuleFileVersion(GetModuleHandleW(L"libtarvexplatform.so")), "0.0.0.0");
  EXPECT_EQ(Velqa::GetOwnVersion("0.0.0.0"), own);
  EXPECT_EQ(Velqa::GetOwnVersion("N/A"), own);

  try {
    info.GetFileVersion("Z:\\bin\\sh", major, minor, build, revision);
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), static_cast<int>(ERROR_RESOURCE_TYPE_NOT_FOUND));
    EXPECT_EQ(std::string(e.what()).rfind("GetFileVersionInfo failed", 0), 0u);
  }
}

// A version equal to the fall-back sends the question to "tvx_info.json" beside
// the executable: in an installed copy, as the tests' own folder is shared by
// every test running at the time.
class OwnVersion : public Platform::Testing::InstalledCopyTest {};

TEST_F(OwnVersion, FallsBackToTheInformationFile) {
  // Outside an installed copy the test returns without checking anything.
  if (!InCopy()) return;
  const std::string own = Velqa::GetModuleFileVersion(GetModuleHandleW(nullptr));
  const auto file = ProgramFolder() / "tvx_info.json";
  std::filesystem::remove(file);
  // Passing the module's own version as the fall-back forces the file lookup. With no file
  // present, the fall-back comes back.
  EXPECT_EQ(Velqa::GetOwnVersion(own), own) << "no file: the fall-back";
  std::ofstream(file) << "{\"version\": \"9.8.7.6\"}";
  EXPECT_EQ(Velqa::GetOwnVersion(own), "9.8.7.6");
  EXPECT_EQ(Velqa::ReadVersionFromInfoFile("0.0.0.0"), "9.8.7.6");
  std::ofstream(file) << "{\"other\": 1}";
  // A file without a version key gives back the fall-back argument.
  EXPECT_EQ(Velqa::ReadVersionFromInfoFile("0.0.0.0"), "0.0.0.0");
}

}  // namespace
