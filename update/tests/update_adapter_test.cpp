/*
 * Tests UpdateAdapter, UpdateLibrary::Open and the adapter's diagnostic block. UpdateAdapter is
 * checked in an installed copy: its five load attempts for update.dll in the program folder, the
 * error it throws, and the diagnostics logged on failure. UpdateLibrary::Open runs under a
 * temporary system root against fake update libraries whose answers are steered by environment
 * variables and whose create, release and destroy calls are written to a journal file.
 * LogDiagnosticData is checked for its exact lines: signature, hash, reboot flags and the newest
 * Code Integrity error events.
 */
#include "update/update_adapter.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "common/di_objects.h"
#include "common/testing/log_capture.h"
#include "platform/core/last_error.h"
#include "platform/files/module.h"
#include "platform/registry/registry.h"
#include "platform/testing/child_process.h"
#include "platform/testing/installed_copy.h"
#include "platform/testing/sha256.h"
#include "platform/testing/temp_root.h"
#include "platform/tracing/event_log.h"

namespace Velqa::Tarvex {
namespace {

namespace fs = std::filesystem;
using Logging::Testing::LogCapture;

// The test libraries beside the test program; an installed copy finds them through the variable its original sets.
fs::path TestModule(const std::string& name) {
  // The variable takes precedence; otherwise the library is taken from beside the helper programs.
  const char* folder = std::getenv("UPDATE_TEST_MODULES");
  return folder ? fs::path(folder) / (name + ".dll") : Platform::Testing::HelperProgram(name + ".dll");
}

// An unreadable or absent file yields an empty string, which the journal checks rely on when
// nothing was recorded.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  // Only the name pointer is kept, so the name must outlive the object; on destruction the
  // variable is unset, not restored.
  ScopedEnv(const char* name, const std::string& value) : m_name(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(m_name); }

 private:
  const char* m_name;
};

class UpdateAdapterLoading : public Platform::Testing::InstalledCopyTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp and only outside the copy, so the installed copy inherits the
    // folder of the test libraries.
    if (!InCopy()) ::setenv("UPDATE_TEST_MODULES", TestModule("").parent_path().c_str(), 1);
    InstalledCopyTest::SetUp();
  }
  static fs::path Library() { return ProgramFolder() / "update.dll"; }
};

TEST_F(UpdateAdapterLoading, AMissingLibraryIsTriedFiveTimesThenDiagnosedAndReportedWithTheLastError) {
  if (!InCopy()) return;
  // The scale shortens the 1 s pauses between attempts; five pauses scaled by 0.01 take at least
  // 50 ms.
  ScopedEnv scale("TARVEX_TIME_SCALE", "0.01");
  LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  try {
    UpdateAdapter adapter;
    FAIL() << "loaded";
  } catch (const std::system_error& e) {
    // The code is the last Windows error of the final attempt, reported in the platform's Win32
    // category.
    EXPECT_EQ(e.code().value(), static_cast<int>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(&e.code().category(), &Platform::Win32Category());
    EXPECT_NE(std::string(e.what()).find("Failed to load update library C:\\Program Files\\Tarvex SDK\\update.dll"),
              std::string::npos)
        << e.what();
  }
  // Five pauses of (scaled) 1 s: after every attempt, the last included.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
  // Each attempt is logged exactly once, and no sixth attempt follows.
  for (int attempt = 1; attempt <= 5; ++attempt)
    EXPECT_EQ(log.Count("Attempt no. " + std::to_string(attempt) + " of loading library C:\\Program Files\\Tarvex SDK\\update.dll"), 1u);
  EXPECT_EQ(log.Count("Attempt no. 6"), 0u);
  EXPECT_EQ(log.Count("Failed to load update library"), 1u);
  // The signature line shows that the diagnostic block runs after the last failed attempt.
  EXPECT_EQ(log.Count("Update library signature valid: false"), 1u);
}

TEST_F(UpdateAdapterLoading, ALibraryThatAppearsDuringTheRetriesIsKeptWithoutDiagnostics) {
  if (!InCopy()) return;
  LogCapture log;
  std::thread installer([&] {
    while (log.Count("Attempt no. 2 ") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fs::copy_file(TestModule("fake_update"), Library());
  });
  {
    UpdateAdapter adapter;
    installer.join();
    EXPECT_EQ(log.Count("Attempt no. 3 "), 1u);
    EXPECT_EQ(log.Count("Attempt no. 4 "), 0u);
    // A successful load logs no diagnostics.
    EXPECT_EQ(log.Count("Update library signature valid"), 0u);
    // The library stays loaded while the adapter exists and is unloaded when it is destroyed.
    EXPECT_TRUE(GetModuleHandleW(L"C:\\Program Files\\Tarvex SDK\\update.dll"));
  }
  EXPECT_FALSE(GetModuleHandleW(L"C:\\Program Files\\Tarvex SDK\\update.dll"));
}

TEST_F(UpdateAdapterLoading, AFileThatIsNoLibraryFailsWithBadFormat) {
  if (!InCopy()) return;
  ScopedEnv scale("TARVEX_TIME_SCALE", "0.01");
  // The file starts like an executable but is not a valid image, so loading fails with
  // ERROR_BAD_EXE_FORMAT.
  std::ofstream(Library()) << "MZ not a library";
  try {
    UpdateAdapter adapter;
    FAIL() << "loaded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), static_cast<int>(ERROR_BAD_EXE_FORMAT));
  }
}

class UpdateLibraryOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    // The journal variable points the fake library's records into this test's temporary root;
    // TearDown clears it and the steering variables.
    fs::create_directories(Folder());
    ::setenv("UPDATE_TEST_JOURNAL", Journal().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("UPDATE_TEST_JOURNAL");
    ::unsetenv("UPDATE_TEST_CREATE_RESULT");
    ::unsetenv("UPDATE_TEST_SET_HANDLE");
  }
  fs::path Folder() const { return m_root.DriveC() / "lib"; }
  fs::path Journal() const { return m_root.Path() / "journal.txt"; }
  void Install(const std::string& module) { fs::copy_file(TestModule(module), Folder() / "update.dll"); }
  std::unique_ptr<UpdateLibrary> Open(const std::wstring& folder = L"C:\\lib") {
    UpdateAbi::UpdateProxyConfig proxy{nullptr, 0, "", ""};
    UpdateAbi::UpdateFileHooks hooks{nullptr, nullptr};
    const Logging::LogCallbacksV2 log = Logging::GetLogCallbacksV2();
    // Empty directory strings, a network configuration with one proxy, and callbacks with the
    // process's log functions and empty file hooks.
    return UpdateLibrary::Open(folder, {"", "", "", "", ""}, {&proxy, 1800000, 30000, 0},
                               {&log, nullptr, &hooks, nullptr});
  }
  static bool Loaded() { return GetModuleHandleW(L"C:\\lib\\update.dll") != nullptr; }

  Platform::Testing::TempSystemRoot m_root;
};

TEST_F(UpdateLibraryOpen, AnOpenInstanceListsItsUpdatedFilesAndIsDestroyedOnClose) {
  Install("fake_update");
  auto library = Open();
  ASSERT_TRUE(library->instance);
  EXPECT_TRUE(Loaded());
  EXPECT_EQ(library->LastUpdatedFiles(), (std::vector<std::string>{"C:\\a.dll", "C:\\b\\c.dll"}));
  library.reset();
  EXPECT_FALSE(Loaded());
  // The journal order is create on Open, release from LastUpdatedFiles, and destroy when the
  // library is reset.
  EXPECT_EQ(ReadAll(Journal()), "create\nrelease\ndestroy\n");
}

TEST_F(UpdateLibraryOpen, FailuresLeaveNothingLoaded) {
  struct Case {
    const char* module;
    const char* createResult;
    const char* setHandle;
    std::wstring folder;
    std::string message;
    int code;  // of a system error; -1 for a runtime error
    std::string journal;
  } cases[] = {
      {nullptr, nullptr, nullptr, L"", "binaryPath should specify the directory with update library", -1, ""},
      {nullptr, nullptr, nullptr, L"C:\\lib", "Can't find file C:\\lib\\update.dll.", -1, ""},
      {"fake_update_without_version", nullptr, nullptr, L"C:\\lib", "Could not find UpdateGetUpdateVersion function.",
       static_cast<int>(ERROR_PROC_NOT_FOUND), ""},
      {"fake_update", "7", nullptr, L"C:\\lib", "Can't initialize update 7", -1, "create\n"},
      {"fake_update", "7", "1", L"C:\\lib", "Can't initialize update 7", -1, "create\ndestroy\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Clears the previous case's library and journal so each row starts from nothing.
    fs::remove(Folder() / "update.dll");
    fs::remove(Journal());
    if (c.module) Install(c.module);
    if (c.createResult) ::setenv("UPDATE_TEST_CREATE_RESULT", c.createResult, 1);
    if (c.setHandle) ::setenv("UPDATE_TEST_SET_HANDLE", c.setHandle, 1);
    try {
      Open(c.folder);
      ADD_FAILURE() << "opened";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.code);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.code, -1);
      EXPECT_EQ(e.what(), c.message);
    }
    // Every failure path must also unload the library.
    EXPECT_FALSE(Loaded());
    EXPECT_EQ(ReadAll(Journal()), c.journal);
    ::unsetenv("UPDATE_TEST_CREATE_RESULT");
    ::unsetenv("UPDATE_TEST_SET_HANDLE");
  }
}

class UpdateDiagnostics : public ::testing::Test {
 protected:
  Platform::Testing::TempSystemRoot m_root;
  LogCapture m_log;
};

TEST_F(UpdateDiagnostics, TheBlockNamesSignatureHashRebootsAndTheFiveNewestCodeIntegrityErrors) {
  std::ofstream(m_root.DriveC() / "update.dll") << "library";
  std::vector<Platform::EventLog::Event> events;
  const ULONGLONG base = 134117966450000000ULL;
  // Seven errors (level 2) with rising times and pids 101 to 107, plus one later warning (level 3)
  // that must not be listed.
  for (DWORD i = 1; i <= 7; ++i) events.push_back({base + i * 10000000ULL, 2, 100 + i, "CodeIntegrity", "error " + std::to_string(i)});
  events.push_back({base + 80000000ULL, 3, 999, "CodeIntegrity", "a warning"});
  ASSERT_TRUE(Platform::EventLog::WriteEvents("Microsoft-Windows-CodeIntegrity/Operational", events));
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                            L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);

  UpdateAdapter::LogDiagnosticData(L"C:\\update.dll");

  std::vector<std::string> lines;
  for (const auto& line : m_log.Lines()) {
    EXPECT_EQ(line.level, Logging::LogSeverity::Information) << line.message;
    lines.push_back(line.message);
  }
  // Six fixed lines and five events: of the seven errors only the five newest are listed, newest
  // first, so pids 107 down to 103.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "VerifyBinary - No authenticode signature found for C:\\update.dll");
  EXPECT_EQ(lines[1], "Update library signature valid: false");
  EXPECT_EQ(lines[2], "Update library hash: " + Platform::Testing::Sha256Hex("library"));
  EXPECT_EQ(lines[3], "Windows Update reboot required: true");
  EXPECT_EQ(lines[4], "Component Based Servicing reboot pending: false");
  EXPECT_EQ(lines[5], "Code-Integrity-Error events:");
  for (int i = 0; i < 5; ++i) {
    const std::string pid = std::to_string(107 - i);
    EXPECT_NE(lines[6 + i].find("] [Pid=" + pid + "] error " + std::to_string(7 - i)), std::string::npos) << lines[6 + i];
    EXPECT_EQ(lines[6 + i].substr(0, 4), " - [");
  }
}

TEST_F(UpdateDiagnostics, WithoutCodeIntegrityErrorsOneLineSaysSo) {
  std::ofstream(m_root.DriveC() / "update.dll") << "library";
  // Covers both a channel without events and one holding only a warning; neither yields an error
  // event.
  for (bool channel : {false, true}) {
    m_log.Clear();
    if (channel)
      ASSERT_TRUE(Platform::EventLog::WriteEvents("Microsoft-Windows-CodeIntegrity/Operational",
                                                  {{134117966450000000ULL, 3, 1, "CodeIntegrity", "warning only"}}));
    EXPECT_TRUE(GetCodeIntegrityErrorEvents(5).empty());
    UpdateAdapter::LogDiagnosticData(L"C:\\update.dll");
    EXPECT_EQ(m_log.Count("No Code-Integrity-Errors found."), 1u) << channel;
    EXPECT_EQ(m_log.Count("Code-Integrity-Error events:"), 0u);
  }
}

// Hashing an absent file fails, so the block stops after the signature line and the reboot lines
// are never logged.
TEST_F(UpdateDiagnostics, AMissingLibraryEndsTheBlockAtItsHash) {
  UpdateAdapter::LogDiagnosticData(L"C:\\missing\\update.dll");
  EXPECT_EQ(m_log.Count("Update library signature valid: false"), 1u);
  EXPECT_EQ(m_log.Count("Failed to log diagnostic data: "), 1u);
  EXPECT_EQ(m_log.Count("Windows Update reboot required"), 0u);
}

TEST_F(UpdateAdapterLoading, WithoutAnEngineLoaderTheLastErrorsQueryNamesWhatIsMissing) {
  if (!InCopy()) return;
  fs::copy_file(TestModule("fake_update"), Library());
  UpdateAdapter adapter;
  try {
    // Throws because no engine loader was supplied; the message names the missing loader.
    adapter.GetLastCoreErrors();
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Could not get last update error because CoreSdkLoader was not available");
  }
}

}  // namespace
}  // namespace Velqa::Tarvex
