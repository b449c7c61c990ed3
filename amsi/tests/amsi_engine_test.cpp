/*
 * Tests how AmsiEngine registers and unregisters its AMSI provider under a temporary system root,
 * and how it stops, reloads and starts. Each test first writes a made-up OS version through
 * Machine: the native machine, the process machine, the build and the Windows version. The
 * engine's candidate DLLs, its log lines and the values it leaves in the 32-bit and 64-bit
 * registry views are then checked. The fixture shares one file-operations table among all engines,
 * and it clears DiObjects when each test ends so that no objects carry over between tests.
 * CheckArchitectureView is tested on its own, one machine type at a time.
 */
#include "amsi/amsi_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/di_objects.h"
#include "common/testing/log_capture.h"
#include "platform/processes/os_version.h"
#include "platform/registry/registry.h"
#include "platform/testing/temp_root.h"

namespace Velqa::Tarvex {
namespace {

// Both keys name the same class id: one is the AMSI provider entry and the other is that class's
// in-process server.
const wchar_t kProvidersKey[] = L"Software\\Microsoft\\AMSI\\Providers\\{00000001-3DCC-4B48-A82E-E2071FE58E05}";
const wchar_t kServerKey[] = L"Software\\Classes\\CLSID\\{00000001-3DCC-4B48-A82E-E2071FE58E05}\\InProcServer32";

// Reads the default REG_SZ value of an HKLM key in the WOW64 view given by view.
std::wstring ValueIn(const wchar_t* key, REGSAM view) {
  HKEY opened = nullptr;
  // The same "<missing>" text stands for an absent key and an absent value, so after unregistering
  // one comparison covers both cases.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | view, &opened) != ERROR_SUCCESS) return L"<missing>";
  wchar_t buffer[512] = {};
  DWORD size = sizeof(buffer) / 2;
  const LSTATUS status = RegGetValueW(opened, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size);
  // The key is closed before the status is looked at, so it is released on both the success and
  // the failure path.
  RegCloseKey(opened);
  return status == ERROR_SUCCESS ? std::wstring(buffer) : L"<missing>";
}

// Each wide character is cut to a char, so only ASCII paths come through unchanged.
std::string Tail(const std::wstring& path) {
  const std::string narrow(path.begin(), path.end());
  const std::size_t at = narrow.find("\\amsi\\");
  // Drops everything before "amsi\", so the expected text does not depend on where the temp root
  // lies. For example, "C:\r\amsi\x64\vqamsi.dll" becomes "amsi\x64\vqamsi.dll". A path without
  // that folder, such as an empty one, is returned whole.
  return at == std::string::npos ? narrow : narrow.substr(at + 1);
}

class AmsiEngineTest : public ::testing::Test {
 protected:
  ~AmsiEngineTest() override { DiObjects::Clear(); }
  // Writes the OS version that the engine sees, so each case only has to choose the machine types
  // and the build. The version defaults to 10.0.
  void Machine(USHORT native, USHORT process, DWORD build, DWORD major = 10, DWORD minor = 0) {
    Platform::OsVersion version;
    version.major = major;
    version.minor = minor;
    version.build = build;
    version.nativeMachine = native;
    version.processMachine = process;
    Platform::WriteOsVersion(version);
  }

  Platform::Testing::TempSystemRoot root;
  FileOperations::FileOperationsTableV2 table{};
};

// The tests' folder holds amsi\Win32, amsi\x64 and amsi\ARM64 with a provider each, and no ARM64X.
TEST_F(AmsiEngineTest, CandidatesFollowTheMachineAndEachIsRegisteredInItsView) {
  // Expected results per case: x86 registers Win32 only. x64 registers Win32 and x64 whether the
  // process is 64-bit or 32-bit. ARM64 at build 21999 uses the ARM64 folder, but from 22000 its
  // second path is empty and ends in 0x7e. Windows 6.3 ends in 0x78 for both DLLs.
  const struct {
    const char* machine;
    USHORT native, process;
    DWORD build, major, minor;
    std::vector<std::string> lines;
  } cases[] = {
      {"x86", IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_I386, 19045, 10, 0,
       {"Register \"amsi\\Win32\\vqamsi.dll\" returned 0x0"}},
      {"x64", IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_AMD64, 19045, 10, 0,
       {"Register \"amsi\\Win32\\vqamsi.dll\" returned 0x0", "Register \"amsi\\x64\\vqamsi.dll\" returned 0x0"}},
      {"32-bit process on x64", IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, 19045, 10, 0,
       {"Register \"amsi\\Win32\\vqamsi.dll\" returned 0x0", "Register \"amsi\\x64\\vqamsi.dll\" returned 0x0"}},
      {"ARM64 before 22000", IMAGE_FILE_MACHINE_ARM64, IMAGE_FILE_MACHINE_ARM64, 21999, 10, 0,
       {"Register \"amsi\\Win32\\vqamsi.dll\" returned 0x0", "Register \"amsi\\ARM64\\vqamsi.dll\" returned 0x0"}},
      {"ARM64 from 22000", IMAGE_FILE_MACHINE_ARM64, IMAGE_FILE_MACHINE_ARM64, 22000, 10, 0,
       {"Register \"amsi\\Win32\\vqamsi.dll\" returned 0x0", "Register \"\" returned 0x7e"}},
      {"Windows 8.1", IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_AMD64, 9600, 6, 3,
       {"Register \"amsi\\Win32\\vqamsi.dll\" returned 0x78", "Register \"amsi\\x64\\vqamsi.dll\" returned 0x78"}},
  };
  // Every case builds a fresh engine and log capture and ends by unregistering, so each case
  // starts from empty keys.
  for (const auto& c : cases) {
    Machine(c.native, c.process, c.build, c.major, c.minor);
    Logging::Testing::LogCapture log;
    AmsiEngine engine(table);
    engine.RegisterAmsiProvider(L"");
    std::vector<std::string> lines;
    for (const auto& line : log.Lines()) {
      // Only the text between the first and last quote goes through Tail. `Register
      // "C:\t\amsi\Win32\vqamsi.dll" returned 0x0` becomes `Register "amsi\Win32\vqamsi.dll"
      // returned 0x0`.
      const std::size_t quote = line.message.find('"');
      const std::size_t end = line.message.rfind('"');
      lines.push_back(line.message.substr(0, quote + 1) + Tail(std::wstring(line.message.begin() + quote + 1,
                                                                            line.message.begin() + end)) +
                      line.message.substr(end));
      // A result of 0x0 must be logged as Information and any other result as Warning. Every line
      // must have an empty category.
      EXPECT_EQ(line.level, line.message.ends_with("0x0") ? Logging::LogSeverity::Information
                                                           : Logging::LogSeverity::Warning)
          << line.message;
      EXPECT_EQ(line.category, "");
    }
    EXPECT_EQ(lines, c.lines) << c.machine;
    engine.UnregisterAmsiProvider();
  }

  // After the loop, one x64 registration is checked straight in the registry: each view must point
  // at the DLL built for it.
  Machine(IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_AMD64, 19045);
  AmsiEngine engine(table);
  engine.RegisterAmsiProvider(L"");
  EXPECT_EQ(ValueIn(kProvidersKey, KEY_WOW64_64KEY), L"Velqa") << "an empty name registers \"Velqa\"";
  EXPECT_EQ(Tail(ValueIn(kServerKey, KEY_WOW64_64KEY)), "amsi\\x64\\vqamsi.dll");
  EXPECT_EQ(Tail(ValueIn(kServerKey, KEY_WOW64_32KEY)), "amsi\\Win32\\vqamsi.dll");
  engine.UnregisterAmsiProvider();
  // Unregistering must remove both keys from both views.
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    EXPECT_EQ(ValueIn(kProvidersKey, view), L"<missing>");
    EXPECT_EQ(ValueIn(kServerKey, view), L"<missing>");
  }
}

// Only the providers key is left in place; the class keys are removed by hand to see how
// unregistering reports that.
TEST_F(AmsiEngineTest, UnregisteringWithoutTheClassKeyReportsTheProvidersDeletion) {
  Machine(IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_I386, 19045);
  AmsiEngine engine(table);
  engine.RegisterAmsiProvider(L"Name");
  // The InProcServer32 subkey goes before its CLSID parent, because RegDeleteKeyExW does not
  // remove a key that still has subkeys.
  ASSERT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kServerKey, KEY_WOW64_32KEY, 0), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{00000001-3DCC-4B48-A82E-E2071FE58E05}",
                            KEY_WOW64_32KEY, 0),
            ERROR_SUCCESS);
  // The capture starts after registering, so only the unregister lines are counted.
  Logging::Testing::LogCapture log;
  engine.UnregisterAmsiProvider();
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Lines()[0].message.ends_with("returned 0x0")) << log.Lines()[0].message;
  EXPECT_EQ(ValueIn(kProvidersKey, KEY_WOW64_32KEY), L"<missing>");
  log.Clear();
  engine.UnregisterAmsiProvider();
  EXPECT_TRUE(log.Lines()[0].message.ends_with("returned 0x2")) << "nothing left to delete";
}

// A Stop on an engine that never started must report no status and log no "Engine stopping".
// Reloading returns true but leaves the engine unloaded. Start then logs "Engine start" once and
// throws.
TEST_F(AmsiEngineTest, AStoppedEngineStopsReloadsAndFailsToStartWithoutItsPeers) {
  Logging::Testing::LogCapture log;
  AmsiEngine engine(table);
  int statuses = 0;
  engine.SetStatusCallback([&](ProtectionStatus) { ++statuses; });
  engine.Stop();
  EXPECT_TRUE(engine.ReloadLocalEngine());
  EXPECT_FALSE(engine.IsLoaded());
  try {
    engine.Start();
    ADD_FAILURE() << "started without an engine core loader";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "missing coresdk");
  }
  EXPECT_EQ(statuses, 0);
  EXPECT_EQ(log.Count("Engine stopping"), 0u);
  EXPECT_EQ(log.Count("Engine start"), 1u);
}

// Expected results, traced per case: I386 asking 0 gets 0 and the 32-bit view, while I386 asking 9
// gets 50. AMD64 asking 9 or 0xFFFF gets 0 and the 64-bit view, while 12 or 5 gets 50. ARM64
// asking 12 gets the 64-bit view, while 9 gets 50.
TEST_F(AmsiEngineTest, ArchitectureViewsExistOnlyOnMachinesThatHaveThem) {
  const struct {
    USHORT native;
    std::uint16_t requested;
    std::uint32_t result;
    DWORD flag;
  } cases[] = {
      {IMAGE_FILE_MACHINE_I386, 0, 0, KEY_WOW64_32KEY},   {IMAGE_FILE_MACHINE_I386, 9, 50, 0},
      {IMAGE_FILE_MACHINE_AMD64, 9, 0, KEY_WOW64_64KEY},  {IMAGE_FILE_MACHINE_AMD64, 12, 50, 0},
      {IMAGE_FILE_MACHINE_ARM64, 12, 0, KEY_WOW64_64KEY}, {IMAGE_FILE_MACHINE_ARM64, 9, 50, 0},
      {IMAGE_FILE_MACHINE_AMD64, 5, 50, 0},               {IMAGE_FILE_MACHINE_AMD64, 0xFFFF, 0, KEY_WOW64_64KEY},
  };
  for (const auto& c : cases) {
    Machine(c.native, c.native, 19045);
    // The flag starts at 0, so the cases that expect 0 show that no view bit ends up set.
    DWORD flag = 0;
    EXPECT_EQ(CheckArchitectureView(c.requested, flag), c.result) << c.native << " " << c.requested;
    EXPECT_EQ(flag, c.flag);
  }
}

}  // namespace
}  // namespace Velqa::Tarvex
