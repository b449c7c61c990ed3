// The uninstaller service in the test process over a fresh machine: the
// checks before anything happens, the exclusive uninstall and its lock, the
// order of its steps and what a failing step leaves behind.
#include "cli/uninstaller_service.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/temp_directory.h"
#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/testing/json_value.h"
#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "platform/processes/process.h"
#include "platform/testing/temp_root.h"
#include "service/request_check.h"
#include "service/update_uninstall_sync.h"

namespace {

using namespace Velqa;
using namespace Velqa::Tarvex;
using Velqa::Testing::ParseJson;
namespace fs = std::filesystem;

// What happened, in order, across the checker and the environment.
class Journal {
 public:
  // Add and Entries both take m_lock because the lock test writes from a std::async thread while
  // the main thread reads.
  void Add(std::string entry) {
    std::lock_guard lock(m_lock);
    m_entries.push_back(std::move(entry));
  }
  // Returns a copy taken under the lock, so a caller may iterate it while another thread keeps
  // adding.
  std::vector<std::string> Entries() {
    std::lock_guard lock(m_lock);
    return m_entries;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_entries;
};

// Security checker that logs each check as "<kind> <operation>", with uninstall checks adding the
// parameter in brackets. When built with refuse set, it throws access denied after logging, so the
// journal shows which check ran even on refusal.
class RecordingChecker : public Messaging::IRequestSecurityChecker {
 public:
  RecordingChecker(Journal& journal, bool refuse) : m_journal(journal), m_refuse(refuse) {}
  void CheckSecureAction(std::uint32_t, const std::string& operation) override { Check("secure " + operation); }
  void CheckUninstallRequest(std::uint32_t, const std::string& operation, const std::string& parameter) override {
    Check("uninstall " + operation + " [" + parameter + "]");
  }
  void CheckAdminAction(std::uint32_t, const std::string& operation) override { Check("admin " + operation); }
  void RequireAdministrator(std::uint32_t, const std::string& operation) override { Check("administrator " + operation); }
  void RequireTrustedProcess(std::uint32_t, const std::string& operation) override { Check("trusted " + operation); }

 private:
  // The entry is added before the throw, so a refused request still leaves exactly one journal
  // line per check.
  void Check(const std::string& entry) {
    m_journal.Add(entry);
    if (m_refuse)
      throw std::system_error(std::error_code(ERROR_ACCESS_DENIED, Platform::Win32Category()),
                              "Administrator rights required");
  }
  Journal& m_journal;
  bool m_refuse;
};

// Records the start instead of running the program; fails when told to.
class FakeProcessHelper : public ProcessHelper {
 public:
  explicit FakeProcessHelper(Journal& journal) : m_journal(journal) {}
  // Logs path, arguments and creation flags as one "start ..." entry. It then either throws
  // file-not-found when fail is set or returns 4321, which the service passes back as the reply to
  // an uninstall.
  DWORD StartProcess(const std::wstring& path, const std::wstring& arguments, DWORD creationFlags) override {
    m_journal.Add("start " + Platform::ToUtf8(path) + " " + Platform::ToUtf8(arguments) + " " +
                  std::to_string(creationFlags));
    if (fail) throw std::system_error(std::error_code(ERROR_FILE_NOT_FOUND, Platform::Win32Category()), "Can't create");
    return 4321;
  }
  // Public so a test can switch failure on and off between requests on the same service.
  bool fail = false;

 private:
  Journal& m_journal;
};

class UninstallerServiceTest : public ::testing::Test {
 protected:
  // Registers the shared sync object in DiObjects before the service is built, wires every
  // environment hook to a journal entry and installs a checker that never refuses. Tests that need
  // refusal replace securityChecker afterwards.
  void SetUp() override {
    DiObjects::Register(m_sync);
    m_helper = std::make_shared<FakeProcessHelper>(m_journal);
    UninstallerEnvironment environment;
    environment.stopService = [this] { m_journal.Add("stop service"); };
    // The entry records the name, the session, only guid.Data1 as a decimal number, and the file.
    // That is enough for the order test to match each trace cleanup.
    environment.cleanupEtlTrace = [this](const std::string& name, const std::wstring& session, const GUID& guid,
                                         const std::wstring& file) {
      m_journal.Add("trace " + name + " " + Platform::ToUtf8(session) + " " + std::to_string(guid.Data1) + " " +
                    Platform::ToUtf8(file));
    };
    environment.stopSelfProtection = [this] { m_journal.Add("stop self protection"); };
    environment.deactivateWithoutRtp = [this] { m_journal.Add("fallback deactivation"); };
    environment.processHelper = m_helper;
    m_service = std::make_shared<UninstallerService>(std::move(environment));
    m_service->securityChecker = std::make_shared<RecordingChecker>(m_journal, false);
  }
  // Clears the time-scale variable set by the lock test and empties DiObjects, so no registration
  // carries into the next test.
  void TearDown() override {
    ::unsetenv("TARVEX_TIME_SCALE");
    DiObjects::Clear();
  }

  // {0, result} or the error's code and text.
  std::pair<int, std::string> Send(const std::string& method, const Json::Value& parameters = Json::Value(),
                                   bool replayed = false) {
    // Send always passes 77 as the caller id, the same id the replay test puts in its ReplayScope.
    // Only std::system_error is caught, so any other exception fails the test.
    try {
      return {0, m_service->HandleMessage(method, parameters, 77, replayed)["result"].toStyledString()};
    } catch (const std::system_error& e) {
      // The code is the error's value, for example 5 for the checker's access denied. The text is
      // what(), which begins with the message given to the error.
      return {e.code().value(), e.what()};
    }
  }
  // Folder under the fake system root where dumps are written; its absence shows no dump ran.
  fs::path WerFolder() const { return m_root.DriveC() / "ProgramData" / "Tarvex SDK WER"; }

  Platform::Testing::TempSystemRoot m_root;
  Journal m_journal;
  // Created per fixture and registered in SetUp, so the test and the service observe the same
  // pending and running flags.
  std::shared_ptr<UpdateUninstallSync> m_sync = std::make_shared<UpdateUninstallSync>();
  std::shared_ptr<FakeProcessHelper> m_helper;
  std::shared_ptr<UninstallerService> m_service;
};

// Every case runs against a refusing checker, so the reply must be 5 and the last journal entry
// the expected check. The yocParameter value appears in brackets only when it is a string inside
// an object; a number or an array gives an empty parameter.
TEST_F(UninstallerServiceTest, ARefusingCheckEndsTheRequestBeforeAnythingHappens) {
  m_service->securityChecker = std::make_shared<RecordingChecker>(m_journal, true);
  const struct {
    const char* method;
    const char* parameters;
    const char* check;
  } cases[] = {
      {"InvokeUninstall", "null", "uninstall sdk.secureuninstall []"},
      {"InvokeUninstall", R"({"yocParameter": "abc1"})", "uninstall sdk.secureuninstall [abc1]"},
      {"InvokeUninstallWithYocParameter", R"({"yocParameter": "XY9"})", "uninstall sdk.secureuninstall [XY9]"},
      {"InvokeUninstallWithYocParameter", R"({"yocParameter": 5})", "uninstall sdk.secureuninstall []"},
      {"InvokeUninstallWithYocParameter", R"(["yocParameter"])", "uninstall sdk.secureuninstall []"},
      {"SaveDump", "null", "secure sdk.makeDump"},
      {"SaveFullDump", R"({"x": 1})", "secure sdk.makeFullDump"},
  };
  for (const auto& c : cases) {
    const auto answer = Send(c.method, ParseJson(c.parameters));
    EXPECT_EQ(answer.first, 5) << c.method << " " << c.parameters;
    EXPECT_EQ(m_journal.Entries().back(), c.check) << c.method << " " << c.parameters;
  }
  // One entry per case means no environment step followed any refused check.
  EXPECT_EQ(m_journal.Entries().size(), std::size(cases)) << "nothing but the checks ran";
  EXPECT_FALSE(fs::exists(WerFolder()));

  // With no checker at all, requests are still refused with 5 and the administrator text.
  m_service->securityChecker.reset();
  for (const char* method : {"InvokeUninstall", "SaveDump"}) {
    const auto answer = Send(method);
    EXPECT_EQ(answer.first, 5) << method;
    EXPECT_TRUE(answer.second.starts_with("Administrator rights required")) << answer.second;
  }
  // Method names are matched case-sensitively: the lower-case name is unknown and gives 127 with
  // its own text.
  const auto unknown = Send("invokeuninstall");
  EXPECT_EQ(unknown.first, 127);
  EXPECT_TRUE(unknown.second.starts_with("Method not found (invokeuninstall).")) << unknown.second;
  // Refused uninstalls leave no pending flag set.
  EXPECT_FALSE(m_sync->IsUninstallPending());
}

// The replay scope records that caller 77's batch passed a secure-action check. A replayed
// SaveDump therefore never calls the refusing checker, leaves the journal empty and writes a file
// named TarvexService.Manual somewhere under the WER folder.
TEST_F(UninstallerServiceTest, AReplayedDumpRunsWithoutItsCheckInsideABatchThatPassedOne) {
  m_service->securityChecker = std::make_shared<RecordingChecker>(m_journal, true);
  ReplayScope replay({CheckStrength::CheckSecureAction, 77, 1});
  EXPECT_EQ(Send("SaveDump", Json::Value(), true), std::make_pair(0, std::string("0\n")));
  EXPECT_TRUE(m_journal.Entries().empty());
  bool written = false;
  for (const auto& entry : fs::recursive_directory_iterator(WerFolder()))
    written = written || entry.path().filename() == "TarvexService.Manual";
  EXPECT_TRUE(written);
  // The uninstall needs a stronger check than the batch's secure action, so even when replayed it
  // calls the refusing checker and gets 5.
  EXPECT_EQ(Send("InvokeUninstall", Json::Value(), true).first, 5) << "a weaker batch check runs the uninstall check";
}

// The expected order is the uninstall check, both ETL trace cleanups with files in the temp
// directory, stopping self protection, the fallback deactivation, and starting unins000.exe from
// the module directory with silent arguments and no window. Only then is the service stopped. The
// reply is the fake's 4321, and both sync flags are clear afterwards.
TEST_F(UninstallerServiceTest, StepsRunInOrderAndTheReplyIsTheUninstallersProcessId) {
  const auto answer = Send("InvokeUninstallWithYocParameter", ParseJson(R"({"yocParameter": "abc"})"));
  ASSERT_EQ(answer.first, 0) << answer.second;
  EXPECT_EQ(answer.second, "4321\n");
  const std::string temp = Platform::ToUtf8(TempDirectoryPath());
  EXPECT_EQ(m_journal.Entries(),
            (std::vector<std::string>{
                "uninstall sdk.secureuninstall [abc]",
                "trace SystemProcessValidation TvxSystemProcessValidation_7B2C8F4A-E1D3-4A5B-9C6E-8F1A2B3C4D5E " +
                    std::to_string(0x7B2C8F4A) + " " + temp + "TvxSystemProcessValidation.etl",
                "trace LuaCrash TvxLuaCrash_75FE3017-EC86-4446-BFB8-E9938BA74500 " + std::to_string(0x75FE3017) + " " +
                    temp + "TvxLuaCrash.etl",
                "stop self protection",
                // The real-time module is not loaded here.
                "fallback deactivation",
                "start " + Platform::ToUtf8(GetModuleDirectory(nullptr)) + "unins000.exe /VERYSILENT /SUPPRESSMSGBOXES /LOG " +
                    std::to_string(CREATE_NO_WINDOW),
                "stop service",
            }));
  EXPECT_FALSE(m_sync->IsUninstallPending());
  EXPECT_FALSE(m_sync->IsUninstallRunning());
}

// When the start fails, its file-not-found code 2 becomes the reply. The journal ends with the
// start, so the stop-service step never ran, and both flags are released, which lets the next
// request succeed with 0.
TEST_F(UninstallerServiceTest, AFailingStepIsTheReplyAndReleasesBothFlagsWithoutStopping) {
  m_helper->fail = true;
  const auto answer = Send("InvokeUninstall");
  EXPECT_EQ(answer.first, 2);
  EXPECT_EQ(m_journal.Entries().back().rfind("start ", 0), 0u) << "the service is not stopped";
  EXPECT_FALSE(m_sync->IsUninstallPending());
  EXPECT_FALSE(m_sync->IsUninstallRunning());
  m_helper->fail = false;
  EXPECT_EQ(Send("InvokeUninstall").first, 0) << "a later request may try again";
}

// For each lock the test holds, the uninstall waits on it and finally fails with that case's code
// and text. While it waits under the remediation lock, a second request is refused with 33 because
// the first already marked the uninstall pending.
TEST_F(UninstallerServiceTest, WithoutTheLockTheRequestFailsAndAConcurrentOneIsRefusedMeanwhile) {
  // 600 s of attempts, 100 ms apart, pass in about 6 s.
  ::setenv("TARVEX_TIME_SCALE", "0.0001", 1);
  const struct {
    const char* held;
    int code;
    const char* text;
  } cases[] = {
      {"remediation", 71, "Failed to start uninstall, another uninstall session is running."},
      {"shutdown", 21, "Failed to start uninstall because service is stopping."},
  };
  for (const auto& c : cases) {
    // Only the remediation lock is taken with a try; the shutdown lock is taken outright. The lock
    // lives to the end of the loop body, so it is released only after the first request has
    // returned.
    const PollingLock held = std::string(c.held) == "remediation" ? m_sync->TryLockRemediation() : m_sync->LockShutdown();
    ASSERT_TRUE(held);
    auto first = std::async(std::launch::async, [&] { return Send("InvokeUninstall"); });
    if (c.code == 71) {
      // Spins until the first request reports running or has already finished, so the second
      // request is sent while the first holds its flags.
      while (!m_sync->IsUninstallRunning() && first.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      }
      const auto second = Send("InvokeUninstall");
      EXPECT_EQ(second.first, 33);
      EXPECT_TRUE(second.second.starts_with(
          "Failed to mark uninstall as pending, most probably another request was made."))
          << second.second;
      // A zero-second wait_for checks the future without blocking.
      EXPECT_NE(first.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the first still waits";
    }
    const auto answer = first.get();
    EXPECT_EQ(answer.first, c.code) << c.held;
    EXPECT_TRUE(answer.second.starts_with(c.text)) << answer.second;
    EXPECT_FALSE(m_sync->IsUninstallPending()) << c.held;
    EXPECT_FALSE(m_sync->IsUninstallRunning()) << c.held;
  }
  // Every journal entry is an uninstall check, so neither lock let any uninstall step run.
  for (const auto& entry : m_journal.Entries()) EXPECT_EQ(entry.rfind("uninstall ", 0), 0u) << entry;
}

}  // namespace
