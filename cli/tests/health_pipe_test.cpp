// The health monitor of the installed service: its LocalDumps entries and the
// report pass inside the start over the dumps a previous run left behind.
#include "cli/tests/tarvex_exe_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include "health/tests/minidump_fixture.h"
#include "platform/core/clock.h"
#include "platform/core/system_root.h"
#include "platform/registry/registry.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

constexpr wchar_t kLocalDumps[] = L"SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\";

class HealthPipeTest : public RunningServiceTest {
 protected:
  // A file written `ageDays` days ago.
  static void Plant(const fs::path& host, const std::vector<std::uint8_t>& bytes, ULONGLONG ageDays) {
    fs::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const ULONGLONG written = Platform::TicksFromFileTime(now) - ageDays * 864000000000ULL;
    const timespec times[2] = {Platform::TimespecFromTicks(written), Platform::TimespecFromTicks(written)};
    ::utimensat(AT_FDCWD, host.c_str(), times, 0);
  }
  static std::wstring Text(const std::wstring& program, const wchar_t* name) {
    wchar_t buffer[1024] = {};
    DWORD size = sizeof(buffer) / 2;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, (kLocalDumps + program).c_str(), name,
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND | RRF_SUBKEY_WOW6464KEY, nullptr, buffer,
                     &size) != ERROR_SUCCESS)
      return L"<none>";
    return buffer;
  }
};

TEST_F(HealthPipeTest, StartConfiguresDumpsAndReportsWhatWasLeft) {
  const fs::path wer = m_root.DriveC() / "ProgramData" / "Tarvex SDK WER";
  const fs::path old = wer / "1.0.0.0" / "crasher.exe" / "crasher.exe.77.dmp";
  Plant(old, {'c', 'o', 'r', 'e'}, 31);
  Velqa::Health::Testing::MinidumpSpec video;
  video.bugCheck = 0x116;
  video.drivers = {u"\\SystemRoot\\System32\\drivers\\ZONET.SYS"};
  const fs::path minidump = m_root.DriveC() / "Windows" / "Minidump" / "video.dmp";
  Plant(minidump, Velqa::Health::Testing::MakeMinidump(video), 1);

  // The fixture installs hard links of the build; an installation holds files of one link,
  // and files of several links get no entry.
  for (const char* name : {"tarvex.exe", "unins000.exe"}) {
    const fs::path file = InstallFolder() / name;
    fs::copy_file(file, file.string() + ".copy");
    fs::rename(file.string() + ".copy", file);
  }
  Start();
  const std::string log = ReadText(Log());
  const std::wstring folder = Text(L"tarvex.exe", L"DumpFolder");
  ASSERT_GE(folder.size(), 11u) << log;
  EXPECT_EQ(folder.rfind(L"C:\\ProgramData\\Tarvex SDK WER\\", 0), 0u) << Platform::ToUtf8(folder);
  EXPECT_EQ(folder.substr(folder.size() - 11), L"\\tarvex.exe");
  EXPECT_EQ(Text(L"tarvex.exe", L"ProductID"), L"tvx-sdk");
  EXPECT_EQ(Text(L"unins000.exe", L"ProductID"), L"<none>") << "the uninstaller gets no entry";

  EXPECT_NE(log.find("Health monitor has discarded (age limit) 'C:\\ProgramData\\Tarvex SDK WER\\1.0.0.0\\crasher.exe"
                     "\\crasher.exe.77.dmp'"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(wer / "1.0.0.0")) << "the old dump and its emptied folders are gone";
  EXPECT_NE(log.find("Health monitor has skipped (VIDEO_TDR_FAILURE) 'C:\\Windows\\Minidump\\video.dmp'"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(minidump)) << "the system's dumps are never deleted";
}

// A program beside the service whose filter lets a fault go on leaves its dump
// where the entry of the start points, and its record in the Application log.
TEST_F(HealthPipeTest, CrashOfAProgramBesideTheServiceLeavesItsDump) {
  fs::copy_file(HelperProgram("crash_with"), InstallFolder() / "crasher.exe");
  Start();
  const std::wstring folder = Text(L"crasher.exe", L"DumpFolder");
  ASSERT_NE(folder, L"<none>");
  ChildProcess crasher(InstallFolder() / "crasher.exe", {"segv", "search"});
  crasher.ReadAll();
  const pid_t pid = crasher.Pid();
  EXPECT_EQ(crasher.Wait(), -SIGSEGV);
  fs::path dump;
  ASSERT_TRUE(Platform::ToHostPath(folder + L"\\crasher.exe." + std::to_wstring(pid) + L".dmp", dump));
  struct stat st {};
  ASSERT_EQ(::stat(dump.c_str(), &st), 0) << dump;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dump.parent_path().filename(), "crasher.exe");
  const std::string events = ReadText(m_root.Path() / "eventlog" / "Application.json");
  EXPECT_NE(events.find("\"Application Error\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"c0000005\""), std::string::npos);
}

}  // namespace
