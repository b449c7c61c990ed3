// The health monitor of the installed service: its LocalDumps entries, the
// report pass inside the start over the dumps a previous run left behind, and
// the reports that reach the data-collection service.
#include "cli/tests/tarvex_exe_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "health/tests/minidump_fixture.h"
#include "platform/core/clock.h"
#include "platform/core/system_root.h"
#include "platform/registry/registry.h"
#include "platform/testing/telemetry_services.h"
#include "telemetry_sdk/core/tests/read_archive.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

constexpr wchar_t kLocalDumps[] = L"SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\";
// Planted in both settings files; the reports may carry it only masked.
constexpr char kSecret[] = "dcs-secret-4711";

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
  // The files of the report of category 2 (crash dumps) and `subcategory` at the
  // fake, once every file its event named has been uploaded; empty when none comes.
  static std::map<std::string, std::string> WaitForReport(const DataCollectionFake& collection, unsigned subcategory) {
    for (int i = 0; i < 1200; ++i) {
      for (const HttpRequest& event : collection.Events()) {
        const Json::Value fields = ParseJson(event.body);
        if (fields["cat"].asUInt() != 2 || fields["subcat"].asUInt() != subcategory) continue;
        auto files = collection.UploadedFiles(event);
        if (files.size() == fields["files"].size()) return files;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }
  static std::map<std::string, std::string> Entries(const std::string& archive) {
    std::map<std::string, std::string> entries;
    for (auto& entry : Velqa::Telemetry::Testing::ReadArchive({archive.begin(), archive.end()}))
      entries[entry.name] = std::move(entry.data);
    return entries;
  }
  // Both settings files carry the secret before the start.
  void PlantSecrets() {
    SetConfig("Telemetry.DcsApiKey", kSecret);
    Json::Value settings(Json::objectValue);
    if (fs::exists(SettingsFile())) settings = ParseJson(ReadText(SettingsFile()));
    settings["Telemetry.KpcApiKey"] = kSecret;
    fs::create_directories(SettingsFile().parent_path());
    WriteFileNow(SettingsFile(), settings.toStyledString());
  }
  // "crash.dmp.7z" holds the dump as "crash.dmp"; "logs.7z" the service's logs and
  // both settings files, masked.
  static void ExpectAttachments(const std::map<std::string, std::string>& files, const std::string& dump) {
    ASSERT_TRUE(files.count("crash.dmp.7z"));
    const auto archived = Entries(files.at("crash.dmp.7z"));
    ASSERT_EQ(archived.size(), 1u);
    ASSERT_TRUE(archived.count("crash.dmp"));
    EXPECT_EQ(archived.at("crash.dmp"), dump);
    ASSERT_TRUE(files.count("logs.7z"));
    const auto logs = Entries(files.at("logs.7z"));
    EXPECT_TRUE(logs.count("TarvexService.log"));
    for (const auto& [name, key] : {std::pair{"Tarvex.json", "Telemetry.DcsApiKey"},
                                    std::pair{"AppSettings.json", "Telemetry.KpcApiKey"}}) {
      ASSERT_TRUE(logs.count(name)) << name;
      EXPECT_EQ(ParseJson(logs.at(name))[key], "***") << logs.at(name);
    }
    for (const auto& [name, data] : logs) {
      EXPECT_TRUE(name.ends_with(".log") || name.ends_with(".json")) << name;
      EXPECT_EQ(data.find(kSecret), std::string::npos) << name;
    }
  }
  // Sanitizer builds write cores far above the 64 MiB a report takes, and
  // archiving a large one makes a start that reports it slow: a larger core keeps
  // its first MiB and its time of writing. The dump's bytes.
  static std::string FitForReport(const fs::path& dump) {
    constexpr std::uintmax_t kLargestReported = 0x100000;
    struct stat st {};
    EXPECT_EQ(::stat(dump.c_str(), &st), 0) << dump;
    if (fs::file_size(dump) > kLargestReported) {
      fs::resize_file(dump, kLargestReported);
      const timespec times[2] = {st.st_atim, st.st_mtim};
      ::utimensat(AT_FDCWD, dump.c_str(), times, 0);
    }
    return ReadText(dump);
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
// where the entry of the start points, and its record in the Application log;
// the next pass of the timer reports both and removes the dump.
TEST_F(HealthPipeTest, CrashOfAProgramBesideTheServiceIsReportedAtTheNextPass) {
  fs::copy_file(HelperProgram("crash_with"), InstallFolder() / "crasher.exe");
  PlantSecrets();
  DataCollectionFake collection;
  collection.AcceptEveryFile();
  SetConfig("Telemetry.DcsUrl.Production", collection.EventsUrl());
  Start("0.01");  // the first pass comes 18 s after the start
  const std::wstring folder = Text(L"crasher.exe", L"DumpFolder");
  ASSERT_NE(folder, L"<none>");
  ChildProcess crasher(InstallFolder() / "crasher.exe", {"segv", "search"});
  crasher.ReadAll();
  const pid_t pid = crasher.Pid();
  EXPECT_EQ(crasher.Wait(), -SIGSEGV);
  const std::wstring name = L"crasher.exe." + std::to_wstring(pid) + L".dmp";
  fs::path dump;
  ASSERT_TRUE(Platform::ToHostPath(folder + L"\\" + name, dump));
  struct stat st {};
  ASSERT_EQ(::stat(dump.c_str(), &st), 0) << dump;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dump.parent_path().filename(), "crasher.exe");
  const std::string core = FitForReport(dump);
  EXPECT_EQ(core.substr(0, 4), "\x7f" "ELF");
  const std::string events = ReadText(m_root.Path() / "eventlog" / "Application.json");
  EXPECT_NE(events.find("\"Application Error\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"c0000005\""), std::string::npos);

  ASSERT_TRUE(WaitForLogLine(Log(), "Health monitor has reported '" +
                                        std::regex_replace(Platform::ToUtf8(folder + L"\\" + name),
                                                           std::regex(R"([\\.])"), R"(\$&)") +
                                        "' in .*"))
      << ReadText(Log());
  // The removal follows the line.
  for (int i = 0; i < 200 && fs::exists(dump.parent_path().parent_path()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(dump.parent_path().parent_path())) << "the dump and its emptied folders are gone";
  const auto files = WaitForReport(collection, 1);
  ASSERT_TRUE(files.count("crash.json")) << collection.Events().size() << " events";
  const Json::Value crash = ParseJson(files.at("crash.json"));
  EXPECT_EQ(crash["version"], 3) << crash;
  EXPECT_EQ(crash["crash_filename"], "crasher.exe");
  EXPECT_EQ(crash["crash_tvx_version"], "1.0.0.0") << "the build's version";
  EXPECT_EQ(crash["crash_exception_code"].asUInt(), 3221225477u);
  ExpectAttachments(files, core);
}

// With dumps on the builds that want them, a crash of the service leaves its own
// dump; the next start reports it and a blue screen of the product's driver
// before it has started.
TEST_F(HealthPipeTest, TheNextStartReportsTheServicesCrashAndABlueScreen) {
  std::ofstream(Platform::MachineFolder("os") / "version.json") << R"({"BuildNumber": 17763})";
  Start();
  const DWORD crashed = m_pid;
  m_client->Stop();
  m_client.reset();
  EndProcess(m_service.get(), crashed, SIGSEGV);
  m_pid = 0;
  const fs::path version = m_root.DriveC() / "ProgramData" / "Tarvex SDK WER" / "1.0.0.0";
  const fs::path dump = version / "tarvex.exe" / ("tarvex.exe." + std::to_string(crashed) + ".dmp");
  ASSERT_TRUE(fs::exists(dump)) << ReadText(Log());
  const std::string core = FitForReport(dump);

  Velqa::Health::Testing::MinidumpSpec ours;
  ours.bugCheck = 0x1000008E;
  ours.drivers = {u"\\SystemRoot\\System32\\drivers\\ZONET.SYS"};
  const std::vector<std::uint8_t> bytes = Velqa::Health::Testing::MakeMinidump(ours);
  const fs::path minidump = m_root.DriveC() / "Windows" / "Minidump" / "ours.dmp";
  Plant(minidump, bytes, 1);

  PlantSecrets();
  DataCollectionFake collection;
  collection.AcceptEveryFile();
  SetConfig("Telemetry.DcsUrl.Production", collection.EventsUrl());
  fs::remove(Log());
  // The start compresses and sends both reports before it runs: seconds each on a loaded machine.
  m_pid = StartRunning(m_service.get(), std::chrono::seconds(200));
  ASSERT_NE(m_pid, 0u) << ReadText(Log());
  const std::string log = ReadText(Log());
  EXPECT_TRUE(InOrder(LogMessages(Log()),
                      {"Health monitor has reported 'C:\\\\ProgramData\\\\Tarvex SDK WER\\\\1\\.0\\.0\\.0\\\\tarvex\\.exe\\\\"
                       "tarvex\\.exe\\." + std::to_string(crashed) + "\\.dmp' in .*",
                       "Health monitor has \\(sync\\) reported 'C:\\\\Windows\\\\Minidump\\\\ours\\.dmp' in .*",
                       "The service started successfully\\."}))
      << log;
  EXPECT_FALSE(fs::exists(version)) << "the dump and its emptied folders are gone";

  // The start waited for both reports.
  std::set<std::pair<int, int>> sent;
  for (const HttpRequest& event : collection.Events()) {
    const Json::Value fields = ParseJson(event.body);
    sent.emplace(fields["cat"].asInt(), fields["subcat"].asInt());
  }
  EXPECT_TRUE(sent.count({2, 1}) && sent.count({2, 2})) << collection.Events().size() << " events";
  const auto crashFiles = WaitForReport(collection, 1);
  ASSERT_TRUE(crashFiles.count("crash.json")) << collection.Events().size() << " events";
  const Json::Value crash = ParseJson(crashFiles.at("crash.json"));
  EXPECT_EQ(crash["version"], 3) << crash;
  EXPECT_EQ(crash["crash_filename"], "tarvex.exe");
  EXPECT_EQ(crash["crash_tvx_version"], "1.0.0.0");
  EXPECT_EQ(crash["ppl_dumps_encrypted"], true);
  // The service's own filter handles its crash: the system writes no record to match.
  for (const char* field : {"crash_app_version", "crash_module_name", "crash_module_version"})
    EXPECT_EQ(crash[field], "") << field;
  for (const char* field : {"crash_exception_code", "crash_fault_offset", "crash_app_uptime"})
    EXPECT_EQ(crash[field], 0) << field;
  ExpectAttachments(crashFiles, core);

  const auto bsodFiles = WaitForReport(collection, 2);
  ASSERT_TRUE(bsodFiles.count("crash.json"));
  const Json::Value bsod = ParseJson(bsodFiles.at("crash.json"));
  EXPECT_EQ(bsod["version"], 2) << bsod;
  EXPECT_EQ(bsod["health_bsod_path"], "C:\\Windows\\Minidump\\ours.dmp");
  EXPECT_EQ(bsod["health_bsod_bugcheck_code"], 142);
  EXPECT_EQ(bsod["health_bsod_drivers_loaded"], 1);
  ExpectAttachments(bsodFiles, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(Velqa::Health::Testing::MarkOf(minidump), "reported");
  EXPECT_TRUE(fs::exists(minidump)) << "the system's dumps are never deleted";
}

}  // namespace
