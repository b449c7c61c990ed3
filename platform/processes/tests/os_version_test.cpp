/*
 * Tests the emulated Windows version and architecture answers, each under its own temporary system
 * root whose default is a Windows 10 build 19045 workstation. WriteOsVersion replaces the stored
 * version for the queries that follow it. GetTrueVersion, GetVersionExW, VerifyVersionInfoW,
 * IsWow64Process2 and the system-info calls all read that stored version. AtLeast builds the usual
 * greater-or-equal check over major, minor and service pack. The last test reaches the same
 * functions through the ntdll.dll and kernel32.dll exports.
 */
#include "platform/processes/os_version.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files/module.h"
#include "platform/testing/temp_root.h"

namespace {

class OsVersion : public ::testing::Test {
 protected:
  Platform::Testing::TempSystemRoot root;

  static bool AtLeast(WORD major, WORD minor, WORD servicePack) {
    OSVERSIONINFOEXW wanted{};
    wanted.dwOSVersionInfoSize = 284;
    wanted.dwMajorVersion = major;
    wanted.dwMinorVersion = minor;
    wanted.wServicePackMajor = servicePack;
    // Each call adds one field's condition to the mask; starting from 0 means no conditions at
    // all.
    ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    // Only the three named fields are compared, and each of them has a condition in the mask.
    return VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask);
  }
};

TEST_F(OsVersion, DefaultIsAWindows10Workstation) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = 284;
  ASSERT_EQ(Platform::GetTrueVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)), 0);
  EXPECT_EQ(info.dwMajorVersion, 10u);
  EXPECT_EQ(info.dwMinorVersion, 0u);
  EXPECT_EQ(info.dwBuildNumber, 19045u);
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);

  OSVERSIONINFOW plain{};
  plain.dwOSVersionInfoSize = sizeof(plain);
  ASSERT_TRUE(GetVersionExW(&plain));
  EXPECT_EQ(plain.dwBuildNumber, 19045u);
  // A size smaller than the structure is refused.
  plain.dwOSVersionInfoSize = 12;
  EXPECT_FALSE(GetVersionExW(&plain));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// Major, minor and service pack compare as one version, as Windows does: 10.0 is
// newer than 6.3 although its minor number is smaller.
TEST_F(OsVersion, VersionTestsCompareHierarchically) {
  struct Case {
    WORD major, minor, servicePack;
    bool expected;
  } cases[] = {
      {6, 1, 0, true}, {6, 3, 0, true}, {10, 0, 0, true}, {10, 0, 1, false}, {10, 1, 0, false}, {11, 0, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AtLeast(c.major, c.minor, c.servicePack), c.expected) << c.major << "." << c.minor << " sp"
                                                                     << c.servicePack;
  // Clearing the error first shows that ERROR_OLD_WIN_VERSION comes from this failing check.
  SetLastError(0);
  EXPECT_FALSE(AtLeast(11, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION);

  // With service pack 1 stored, 6.3 sp1 passes and sp2 fails, and 10.0 is now newer than the
  // machine.
  Platform::WriteOsVersion({6, 3, 9600, 1, 0, VER_NT_SERVER});
  EXPECT_TRUE(AtLeast(6, 3, 1));
  EXPECT_FALSE(AtLeast(6, 3, 2));
  EXPECT_FALSE(AtLeast(10, 0, 0));
}

TEST_F(OsVersion, ProductTypeAndArguments) {
  OSVERSIONINFOEXW wanted{};
  wanted.dwOSVersionInfoSize = sizeof(wanted);
  wanted.wProductType = VER_NT_WORKSTATION;
  // An equality check on the product type. The default is a workstation, so it passes until a
  // server version is written.
  const ULONGLONG equal = VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
  EXPECT_TRUE(VerifyVersionInfoW(&wanted, VER_PRODUCT_TYPE, equal));
  Platform::WriteOsVersion({10, 0, 20348, 0, 0, VER_NT_SERVER});
  EXPECT_FALSE(VerifyVersionInfoW(&wanted, VER_PRODUCT_TYPE, equal));

  // A mask of 0 holds no condition for the asked field, and such a call is refused with
  // ERROR_BAD_ARGUMENTS.
  EXPECT_FALSE(VerifyVersionInfoW(&wanted, VER_PRODUCT_TYPE, 0));
  EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
  EXPECT_FALSE(VerifyVersionInfoW(&wanted, VER_PRODUCT_TYPE | VER_BUILDNUMBER, equal)) << "no condition for build";
  EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);

  // Build 20000 against the stored 20348: greater holds and less does not.
  wanted.dwBuildNumber = 20000;
  EXPECT_TRUE(VerifyVersionInfoW(&wanted, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_GREATER)));
  EXPECT_FALSE(VerifyVersionInfoW(&wanted, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_LESS)));
}

TEST_F(OsVersion, SystemFoldersFollowTheSizeProtocol) {
  for (auto* get : {&GetSystemDirectoryW, &GetSystemWow64DirectoryW}) {
    // A null buffer with size 0 returns the length including the terminator.
    const UINT needed = get(nullptr, 0);
    ASSERT_GT(needed, 1u);
    std::wstring text(needed, L'?');
    // When the buffer is one short, the call returns the full needed count again. With room enough
    // it returns the length without the terminator.
    EXPECT_EQ(get(text.data(), needed - 1), needed) << "one short";
    EXPECT_EQ(get(text.data(), needed), needed - 1);
    text.resize(needed - 1);
    // The narrow copy is only for the failure message.
    EXPECT_TRUE(text.starts_with(L"C:\\Windows\\")) << std::string(text.begin(), text.end());
  }
}

TEST_F(OsVersion, ArchitectureFollowsTheHost) {
  SYSTEM_INFO native{}, own{};
  GetNativeSystemInfo(&native);
  GetSystemInfo(&own);
  EXPECT_EQ(native.u.s.wProcessorArchitecture, own.u.s.wProcessorArchitecture);
  EXPECT_GT(native.dwPageSize, 0u);
  EXPECT_GT(native.dwNumberOfProcessors, 0u);
  // processMachine starts at 1 so the test sees it overwritten with IMAGE_FILE_MACHINE_UNKNOWN,
  // which IsWow64Process2 reports for a process that is not running under emulation.
  USHORT processMachine = 1, nativeMachine = 0;
  ASSERT_TRUE(IsWow64Process2(GetCurrentProcess(), &processMachine, &nativeMachine));
  EXPECT_EQ(processMachine, IMAGE_FILE_MACHINE_UNKNOWN);
#if defined(__x86_64__)
  EXPECT_EQ(native.u.s.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(nativeMachine, IMAGE_FILE_MACHINE_AMD64);
#elif defined(__aarch64__)
  EXPECT_EQ(native.u.s.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_ARM64);
  EXPECT_EQ(nativeMachine, IMAGE_FILE_MACHINE_ARM64);
#endif
}

// A 32-bit process on x64 and an x64 process on ARM64, as "os/version.json" describes them.
TEST_F(OsVersion, MachinesFromTheVersionFileDriveTheArchitectureQueries) {
  // In the third case both machines are the same, so the process is reported as UNKNOWN, like a
  // native one, and not as I386.
  const struct {
    USHORT native, process;
    WORD nativeArchitecture, processArchitecture;
    USHORT reportedProcess;
  } cases[] = {
      {IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, PROCESSOR_ARCHITECTURE_AMD64, PROCESSOR_ARCHITECTURE_INTEL,
       IMAGE_FILE_MACHINE_I386},
      {IMAGE_FILE_MACHINE_ARM64, IMAGE_FILE_MACHINE_AMD64, PROCESSOR_ARCHITECTURE_ARM64, PROCESSOR_ARCHITECTURE_AMD64,
       IMAGE_FILE_MACHINE_AMD64},
      {IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_I386, PROCESSOR_ARCHITECTURE_INTEL, PROCESSOR_ARCHITECTURE_INTEL,
       IMAGE_FILE_MACHINE_UNKNOWN},
  };
  for (const auto& c : cases) {
    // A default OsVersion with only the two machines changed, which is why the build check below
    // still expects 19045.
    Platform::OsVersion version;
    version.nativeMachine = c.native;
    version.processMachine = c.process;
    Platform::WriteOsVersion(version);
    SYSTEM_INFO native{}, own{};
    GetNativeSystemInfo(&native);
    GetSystemInfo(&own);
    EXPECT_EQ(native.u.s.wProcessorArchitecture, c.nativeArchitecture);
    EXPECT_EQ(own.u.s.wProcessorArchitecture, c.processArchitecture);
    USHORT processMachine = 1, nativeMachine = 0;
    ASSERT_TRUE(IsWow64Process2(GetCurrentProcess(), &processMachine, &nativeMachine));
    EXPECT_EQ(processMachine, c.reportedProcess) << "native " << c.native;
    EXPECT_EQ(nativeMachine, c.native);
    EXPECT_EQ(Platform::ReadOsVersion().build, 19045u) << "the version itself keeps its default";
  }
}

// ntdll.dll and kernel32.dll are there in every process, as on Windows, and
// export the functions under their Windows names.
TEST_F(OsVersion, SystemModulesExportTheVersionFunctions) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // The name has no extension and is in capitals, and the lookup is still expected to find the
  // module.
  HMODULE kernel32 = GetModuleHandleW(L"KERNEL32");
  ASSERT_NE(ntdll, nullptr) << GetLastError();
  ASSERT_NE(kernel32, nullptr) << GetLastError();
  Platform::WriteOsVersion({10, 0, 26100, 0, 0, VER_NT_WORKSTATION});
  auto rtlGetVersion = reinterpret_cast<NTSTATUS (*)(PRTL_OSVERSIONINFOW)>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  auto isWow64Process2 =
      reinterpret_cast<BOOL (*)(HANDLE, USHORT*, USHORT*)>(reinterpret_cast<void*>(GetProcAddress(kernel32, "IsWow64Process2")));
  ASSERT_NE(rtlGetVersion, nullptr);
  ASSERT_NE(isWow64Process2, nullptr);
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = 284;
  // The export reports the version written above, build 26100, not the default.
  EXPECT_EQ(rtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)), 0);
  EXPECT_EQ(info.dwBuildNumber, 26100u);
  USHORT process = 0, native = 0;
  EXPECT_TRUE(isWow64Process2(GetCurrentProcess(), &process, &native));
  EXPECT_NE(native, IMAGE_FILE_MACHINE_UNKNOWN);
  // A second lookup returns the same handle, so the module was not loaded a second time.
  EXPECT_EQ(GetModuleHandleW(L"ntdll.dll"), ntdll) << "loaded once";
}

}  // namespace
