/*
 * Tests the process utilities against a temporary system root: crash dumps written into a
 * per-version folder, compatibility layers read from the registry, and process and system facts
 * such as architecture, parent pid, uptime, file hashes and memory figures. The fixture maps
 * Windows paths to host paths and writes layer values into the compatibility key, so each test
 * starts from an empty registry and file tree. Failures are checked both as returned error codes
 * and as log lines caught by LogCapture.
 */
#include "common/process_utilities.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cwctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "common/data_folders.h"
#include "common/os_info.h"
#include "common/registry_value.h"
#include "common/testing/log_capture.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

class ProcessUtilities : public ::testing::Test {
 protected:
  Platform::Testing::TempSystemRoot root;

  // Maps a Windows path to its host path and fails the test if there is no mapping.
  static fs::path Host(const std::wstring& windowsPath) {
    fs::path host;
    EXPECT_TRUE(Platform::ToHostPath(windowsPath, host));
    return host;
  }
  // Stores layers as a REG_SZ value named name under the Layers key of root. The size counts 2
  // bytes per character plus the terminator, so "WIN8RTM" gives (7 + 1) × 2 = 16 bytes.
  static void SetLayer(HKEY root, const std::wstring& name, const std::wstring& layers) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(layers.c_str()),
                             static_cast<DWORD>((layers.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
};

// "<WER folder>\<version>\tarvex.exe\<name>", for the owner only.
TEST_F(ProcessUtilities, CurrentProcessDumpLandsInTheVersionFolder) {
  // The path is built from the same GetOwnVersion argument the checks at the end use, so both
  // expect one folder name.
  const std::wstring folder =
      Velqa::JoinPath(Velqa::JoinPath(Velqa::GetWerDumpDirectory(), Platform::FromUtf8(Velqa::GetOwnVersion("0.0.0.0"))),
                      L"tarvex.exe");
  const fs::path dump = Host(Velqa::JoinPath(folder, L"crash.dmp"));
  for (int round = 0; round < 2; ++round) {  // a second dump of the same name replaces the first
    ASSERT_EQ(Velqa::WriteCurrentProcessDump(L"crash.dmp", MiniDumpNormal, nullptr), 0u);
    ASSERT_TRUE(fs::is_regular_file(dump));
    // The header alone: the whole image is as large as this sanitizer-built process.
    Elf64_Ehdr header{};
    std::ifstream image(dump, std::ios::binary);
    // Reading only sizeof(Elf64_Ehdr) bytes is enough to see that the dump is an ELF core file.
    ASSERT_TRUE(image.read(reinterpret_cast<char*>(&header), sizeof(header)));
    EXPECT_EQ(header.e_type, ET_CORE);
  }
  struct stat st {};
  ASSERT_EQ(::stat(dump.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Walks from the dump's folder up to and including the WER folder itself: tarvex.exe, the
  // version folder and the WER folder each must be 0700.
  for (fs::path at = dump.parent_path(); at != Host(Velqa::GetWerDumpDirectory()).parent_path();
       at = at.parent_path()) {
    ASSERT_EQ(::stat(at.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << at;
  }
  EXPECT_EQ(dump.parent_path().filename(), "tarvex.exe");
  EXPECT_EQ(dump.parent_path().parent_path().filename().string(), Velqa::GetOwnVersion("0.0.0.0"));
}

TEST_F(ProcessUtilities, DumpFailuresReturnTheError) {
  Logging::Testing::LogCapture log;
  // A name with '<' fails with ERROR_INVALID_NAME and logs the creation failure exactly once.
  EXPECT_EQ(Velqa::WriteCurrentProcessDump(L"bad<name>.dmp", MiniDumpNormal, nullptr), ERROR_INVALID_NAME);
  EXPECT_EQ(log.Count("Can't create dump file"), 1u);
  // The process handle and pid disagree (own pid + 1), so the dump fails. The error comes back as
  // the HRESULT form of ERROR_INVALID_PARAMETER, 0x80070057, cast to DWORD.
  EXPECT_EQ(Velqa::WriteProcessDump(L"other.dmp", GetCurrentProcess(), GetCurrentProcessId() + 1, MiniDumpNormal,
                                    nullptr),
            static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)));
  EXPECT_EQ(log.Count("Can't create dump, error"), 1u);
}

TEST_F(ProcessUtilities, CompatibilityModeOfTheCurrentUserWins) {
  const std::wstring executable = Velqa::GetModulePath(nullptr);
  EXPECT_EQ(Velqa::GetCompatibilityMode(), "");
  SetLayer(HKEY_LOCAL_MACHINE, executable, L"WIN8RTM");
  EXPECT_EQ(Velqa::GetCompatibilityMode(), "WIN8RTM");
  std::wstring upper = executable;
  for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  // The value name differs in case only, so a match shows that names compare without regard to
  // case and that the current user's value takes precedence over the machine's.
  SetLayer(HKEY_CURRENT_USER, upper, L"~ WIN7RTM");  // the name differs in case only
  EXPECT_EQ(Velqa::GetCompatibilityMode(), "~ WIN7RTM");
}

// Data over 260 bytes ends the scan of that key, even when a later value matches.
TEST_F(ProcessUtilities, LongLayerListsEndTheScan) {
  const std::wstring key = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
  SetLayer(HKEY_LOCAL_MACHINE, L"C:\\first.exe", std::wstring(129, L'L'));  // 260 bytes with the terminator
  SetLayer(HKEY_LOCAL_MACHINE, L"C:\\second.exe", L"WIN8RTM");
  // The lookup finds the value even though the asked name differs in case.
  EXPECT_EQ(Velqa::FindCompatibleRegistryValue(HKEY_LOCAL_MACHINE, key, L"C:\\SECOND.exe"), "WIN8RTM");
  SetLayer(HKEY_LOCAL_MACHINE, L"C:\\first.exe", std::wstring(130, L'L'));  // 262 bytes
  EXPECT_EQ(Velqa::FindCompatibleRegistryValue(HKEY_LOCAL_MACHINE, key, L"C:\\second.exe"), "");
  // A key that does not exist gives "" rather than an error.
  EXPECT_EQ(Velqa::FindCompatibleRegistryValue(HKEY_LOCAL_MACHINE, L"Software\\Missing", L"C:\\second.exe"), "");
}

TEST_F(ProcessUtilities, ProcessAndSystemFacts) {
#if defined(__x86_64__)
  EXPECT_EQ(Velqa::GetProcessArchitectureName(), "x64");
#elif defined(__aarch64__)
  EXPECT_EQ(Velqa::GetProcessArchitectureName(), "arm64");
#endif
  EXPECT_EQ(Velqa::GetParentProcessId(), static_cast<DWORD>(::getppid()));
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto upTime = Velqa::GetSystemUpTime();
  // Uptime must lie within one second of the monotonic clock's seconds, in either direction.
  EXPECT_GE(upTime + 1, static_cast<std::uint64_t>(now.tv_sec));
  EXPECT_LE(upTime, static_cast<std::uint64_t>(now.tv_sec) + 1);

  const fs::path file = root.Path() / "abc.txt";
  std::ofstream(file) << "abc";
  // Expected is the lowercase hex SHA-256 of exactly the three bytes written; no newline is added.
  EXPECT_EQ(Velqa::GetFileSha256(Platform::ToWindowsPath(file)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(ProcessUtilities, MemoryFiguresInOneLine) {
  Logging::Testing::LogCapture log;
  Velqa::LogSystemMemoryInfo();
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Logging::LogSeverity::Information);
  // Commit usage has one decimal place, and Processes and Threads must be at least 1, since this
  // process and its thread count.
  const std::regex shape(
      R"(System Memory - Commit: (\d+)/(\d+) MB \((\d+\.\d)% utilized\), Peak: \d+ MB, Physical: (\d+)/(\d+) MB, )"
      R"(Handles: \d+, Processes: [1-9]\d*, Threads: [1-9]\d*)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0].message, match, shape)) << lines[0].message;
  // Groups 4 and 5 are available and total physical memory, in that order.
  EXPECT_LE(std::stoull(match[4]), std::stoull(match[5])) << "available before total";
}

}  // namespace
