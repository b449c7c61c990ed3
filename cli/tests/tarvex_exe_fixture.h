#pragma once
// The fixture of the end-to-end tests: tarvex.exe and every stand-in installed
// into a fresh machine, run by the service manager, reached over its pipe.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/testing/json_value.h"
#include "messaging/client_connection.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/security/terminal_session.h"
#include "platform/testing/certificates.h"
#include "platform/testing/child_process.h"
#include "platform/testing/installed_copy.h"
#include "platform/testing/loopback_http.h"
#include "platform/testing/services.h"
#include "platform/testing/temp_root.h"

namespace TarvexExe {

namespace fs = std::filesystem;
using namespace Platform::Testing;

inline const std::wstring kPipe = L"\\\\.\\pipe\\CA8C1960-9524-4BE8-8561-69275A2A7AB5";
// The account of "nobody": the tests' caller without rights.
inline constexpr std::uint32_t kUnprivilegedUser = 65534;

// A file's permission bits, 0 when it is not there.
inline mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

inline fs::path BuildBinFolder() {
  if (const char* bin = std::getenv("TARVEX_BIN_DIR")) return bin;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

using Velqa::Testing::ParseJson;

// The messages of a log file, without time stamps, levels and line ends.
inline std::vector<std::string> LogMessages(const fs::path& file) {
  std::vector<std::string> messages;
  std::istringstream text(ReadText(file));
  for (std::string line; std::getline(text, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "[date time] [level] message", the service log with "[module] [thread id: N]" before the message.
    while (!line.empty() && line.front() == '[') {
      const auto end = line.find("] ");
      if (end == std::string::npos) break;
      line.erase(0, end + 2);
    }
    messages.push_back(line);
  }
  return messages;
}

// Each pattern (a regular expression) matches a later line than the one before it.
// Both are defined once, in tarvex_exe_fixture.cpp: the regular expression
// templates cost every test file that instantiates them seconds of compile time.
::testing::AssertionResult InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& patterns);

size_t CountMatching(const std::vector<std::string>& lines, const std::string& pattern);

// Whether the track endpoint receives, within 60 s, a request whose body holds `text`.
inline bool WaitForPostedEvent(const Platform::Testing::LoopbackHttpServer& endpoint, const std::string& text) {
  for (int i = 0; i < 1200; ++i) {
    for (const auto& request : endpoint.Requests())
      if (request.body.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A stand-in's journal ("journal.jsonl"), one parsed line each.
inline std::vector<Json::Value> JournalLines(const fs::path& file) {
  std::vector<Json::Value> lines;
  std::istringstream journal(ReadText(file));
  for (std::string line; std::getline(journal, line);) lines.push_back(ParseJson(line));
  return lines;
}

// The behaviour-protection stand-in's journal on the machine whose C: is `driveC`.
inline fs::path WardelJournal(const fs::path& driveC) {
  return driveC / "ProgramData" / "Wardel" / "journal.jsonl";
}

// The behaviour-protection stand-in's sensor information ("kind", "text") in order.
inline std::vector<Json::Value> WardelSensorInfo(const fs::path& driveC) {
  std::vector<Json::Value> found;
  for (const auto& line : JournalLines(WardelJournal(driveC)))
    if (line["call"].asString() == "WardelProtectionAddSensorInfo") found.push_back(line);
  return found;
}

// The real-time stand-in's journal entries of `call` on the machine whose C: is
// `driveC`, as their arguments, in order.
inline std::vector<Json::Value> RealtimeJournalCalls(const fs::path& driveC, const std::string& call) {
  std::vector<Json::Value> found;
  std::istringstream journal(ReadText(driveC / "ProgramData" / "Onaccess" / "journal.jsonl"));
  for (std::string line; std::getline(journal, line);) {
    Json::Value entry;
    std::istringstream(line) >> entry;
    if (entry["call"].asString() == call) found.push_back(entry["args"]);
  }
  return found;
}

class TarvexExeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(InstallFolder());
    for (const auto& entry : fs::directory_iterator(BuildBinFolder())) {
      if (!entry.is_regular_file()) continue;
      std::error_code ec;
      fs::create_hard_link(entry.path(), InstallFolder() / entry.path().filename(), ec);
      if (ec) fs::copy_file(entry.path(), InstallFolder() / entry.path().filename());
    }
    // The engine stand-ins, where the service loads the engine core from.
    fs::copy(BuildBinFolder() / "coresdk", InstallFolder() / "coresdk", fs::copy_options::recursive);
    // The AMSI plug-in and the provider's architecture folders.
    if (fs::exists(BuildBinFolder() / "amsi"))
      fs::copy(BuildBinFolder() / "amsi", InstallFolder() / "amsi", fs::copy_options::recursive);
  }

  fs::path InstallFolder() const { return m_root.DriveC() / "Program Files" / "Tarvex SDK"; }
  fs::path LogsFolder() const { return m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "logs"; }
  // Points the service's usage-event tracker at a loopback endpoint the machine
  // trusts; false when the trust could not be given.
  bool TrackAt(Platform::Testing::LoopbackHttpServer& endpoint) {
    endpoint.EnableTls();
    SetConfig("Mixpanel.Host", endpoint.HostAndPort());
    return Platform::Testing::TrustInMachineRoot(endpoint.CaCertificateDer());
  }
  fs::path SettingsFile() const {
    return m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "settings" / "AppSettings.json";
  }
  fs::path Program() const { return InstallFolder() / "tarvex.exe"; }

  // A client of a service started with a time scale: the server's handshake wait
  // shrinks with the scale, and a loaded machine can miss it, so a lost
  // handshake is tried again.
  static std::shared_ptr<Messaging::Messenger> ConnectToScaledService() {
    for (int attempt = 1;; ++attempt) {
      try {
        return Messaging::ConnectToServer(kPipe, "1.0");
      } catch (const std::exception&) {
        if (attempt == 5) throw;
      }
    }
  }

  // sc.exe's exit code and output.
  std::pair<int, std::string> Sc(const std::vector<std::string>& args) {
    ChildProcess sc(InstallFolder() / "sc.exe", args);
    std::string output = sc.ReadAll();
    return {sc.Wait(), output};
  }

  // Until the log holds `message`, for at most 60 s (a loaded machine starts slowly).
  bool WaitForLogLine(const fs::path& file, const std::string& message) {
    for (int i = 0; i < 1200; ++i) {
      if (CountMatching(LogMessages(file), message) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Merges one member into "Tarvex.json" beside the program.
  void SetConfig(const std::string& key, const Json::Value& value) {
    Json::Value config(Json::objectValue);
    if (fs::exists(InstallFolder() / "Tarvex.json")) {
      std::istringstream(ReadText(InstallFolder() / "Tarvex.json")) >> config;
      if (!config.isObject()) config = Json::Value(Json::objectValue);
    }
    config[key] = value;
    WriteFileNow(InstallFolder() / "Tarvex.json", config.toStyledString());
  }

  // Both entries as an installation creates them, launch protection not wanted
  // ("AntiMalwareProcessProtectionLight" "off") unless `launchProtection`, and
  // no first update at start ("UpdateAfterInstall" "off") unless `updates`;
  // returns "TarvexService" opened with full access, empty on failure.
  ScPtr CreateTarvexService(bool launchProtection = false, bool updates = false) {
    m_manager.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!launchProtection) SetConfig("AntiMalwareProcessProtectionLight", "off");
    if (!updates) SetConfig("UpdateAfterInstall", "off");
    for (const std::string name : {"TarvexService", "TarvexService2"}) {
      const auto created =
          Sc({"create", name, "binPath=", "\"C:\\Program Files\\Tarvex SDK\\tarvex.exe\" start " + name});
      EXPECT_EQ(created.first, 0) << created.second;
      if (created.first != 0) return ScPtr();
    }
    if (!m_manager) return ScPtr();
    return ScPtr(OpenServiceW(m_manager.get(), L"TarvexService", SERVICE_ALL_ACCESS));
  }

  // The old instance of an update's hand-over: "TarvexService2" runs a service
  // that only runs (too old for swap tokens), so a start of "TarvexService"
  // while "Update.InProgress" is set is the new instance's, not a recovery.
  // Stopped by StopOldInstance, at the latest when the test ends.
  void RunOldInstanceOfAnUpdate() {
    const std::string program = Platform::ToUtf8(Platform::ToWindowsPath(HelperProgram("raw_test_service")));
    const auto configured = Sc({"config", "TarvexService2", "binPath=",
                                "\"" + program + "\" normal " + (m_root.Path() / "old_instance.log").string()});
    EXPECT_EQ(configured.first, 0) << configured.second;
    m_oldInstance.reset(OpenServiceW(m_manager.get(), L"TarvexService2", SERVICE_ALL_ACCESS));
    EXPECT_EQ(Sc({"start", "TarvexService2"}).first, 0);
    EXPECT_EQ(WaitForState(m_oldInstance.get(), SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  }
  void StopOldInstance() {
    if (!m_oldInstance) return;
    EXPECT_EQ(Sc({"stop", "TarvexService2"}).first, 0);
    EXPECT_TRUE(IsGone(WaitUntilGone(m_oldInstance.get())));
    m_oldInstance.reset();
  }
  ~TarvexExeTest() override { StopOldInstance(); }

  // Starts "TarvexService" and waits until it runs and has logged its start;
  // its process id, 0 when it did not start.
  DWORD StartRunning(SC_HANDLE service, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const fs::path log = LogsFolder() / "TarvexService.log";
    if (Sc({"start", "TarvexService"}).first != 0) return 0;
    const auto status = WaitForState(service, SERVICE_RUNNING, bound);
    if (status.dwCurrentState != SERVICE_RUNNING) return 0;
    EXPECT_TRUE(WaitForLogLine(log, "The service started successfully\\.")) << ReadText(log);
    return status.dwProcessId;
  }

  // Switches the entry's restart actions off, before a test ends its instance:
  // a restart 5 s later would race the test's next start. sc's exit code.
  int SwitchRestartsOff(const std::string& name) {
    return Sc({"failure", name, "reset=", "0", "actions=", "none/0"}).first;
  }

  // Ends the instance as a crash would, with no restart after it. A crash may
  // dump first: allow the unhandled-exception filter's own bound of 120 s.
  void EndProcess(SC_HANDLE service, DWORD pid, int signal = SIGKILL, const std::string& name = "TarvexService") {
    ASSERT_EQ(SwitchRestartsOff(name), 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), signal), 0);
    const auto status = WaitUntilGone(service, std::chrono::seconds(150));
    ASSERT_TRUE(IsGone(status)) << "state " << status.dwCurrentState << ", process " << status.dwProcessId;
  }

  TempSystemRoot m_root;
  ScPtr m_manager;
  ScPtr m_oldInstance;
};

// The installed service started with the service manager and one client, ended
// by each test's tear-down.
class RunningServiceTest : public TarvexExeTest {
 protected:
  // With `timeScale`, the service's long waits are scaled (TARVEX_TIME_SCALE)
  // and no client connects: the pipe's handshake waits shrink as well, too short
  // for a loaded machine.
  void Start(const char* timeScale = nullptr) {
    m_service = CreateTarvexService();
    ASSERT_TRUE(m_service);
    if (timeScale) ::setenv("TARVEX_TIME_SCALE", timeScale, 1);
    m_pid = StartRunning(m_service.get());
    if (timeScale) ::unsetenv("TARVEX_TIME_SCALE");
    ASSERT_NE(m_pid, 0u) << ReadText(Log());
    if (!timeScale) m_client = Messaging::ConnectToServer(kPipe, "1.0");
  }
  void TearDown() override {
    if (m_client) m_client->Stop();
    if (m_pid && ::kill(static_cast<pid_t>(m_pid), 0) == 0) EndProcess(m_service.get(), m_pid);
  }

  fs::path Log() const { return LogsFolder() / "TarvexService.log"; }

  ScPtr m_service;
  DWORD m_pid = 0;
  std::shared_ptr<Messaging::Messenger> m_client;
};

inline std::string Result(const std::shared_ptr<Messaging::Messenger>& client, const char* method) {
  return client->SendRequest("productinformation", method, Json::Value())["result"].asString();
}

inline std::pair<int, std::string> Refusal(const std::shared_ptr<Messaging::Messenger>& client, const char* service,
                                    const char* method) {
  try {
    client->SendRequest(service, method, Json::Value());
  } catch (const std::system_error& e) {
    return {e.code().value(), e.what()};
  }
  return {0, {}};
}

// The requests, as triples of service, method and JSON payload, sent by a
// client of the account `uid` (the test must run as root); one answer a line:
// "ok <result>" or "error <code> <text>".
inline std::vector<std::string> RequestsAs(std::uint32_t uid, const std::vector<std::string>& requests) {
  std::vector<std::string> args{std::to_string(uid), Platform::ToUtf8(kPipe)};
  args.insert(args.end(), requests.begin(), requests.end());
  ChildProcess client(HelperProgram("pipe_client"), args);
  std::vector<std::string> lines;
  for (std::string line; client.ReadLine(line);) lines.push_back(line);
  EXPECT_EQ(client.Wait(), 0);
  return lines;
}

// The events of one service that one client receives, in order.
class Subscriber {
 public:
  Subscriber(std::shared_ptr<Messaging::Messenger> client, std::vector<std::string> names,
             std::string service)
      : m_client(std::move(client)), m_service(std::move(service)), m_names(std::move(names)) {
    m_callbacks.reserve(m_names.size());
    for (const auto& name : m_names) {
      m_callbacks.emplace_back([this, name](const Json::Value& payload) {
        std::lock_guard lock(m_lock);
        m_events.emplace_back(name, payload);
        m_changed.notify_all();
      });
      m_client->SubscribeEvent(m_service, name, &m_callbacks.back());
    }
  }
  ~Subscriber() {
    try {
      if (!m_client->IsConnected()) return;
      for (std::size_t i = 0; i < m_names.size(); ++i)
        m_client->UnsubscribeEvent(m_service, m_names[i], &m_callbacks[i]);
    } catch (const std::exception&) {
    }
  }
  // The payload of the n-th event of that name (1-based); null after a minute.
  Json::Value Wait(const std::string& name, std::size_t n = 1) {
    std::unique_lock lock(m_lock);
    Json::Value found;
    const bool seen = m_changed.wait_for(lock, std::chrono::seconds(60), [&] {
      std::size_t count = 0;
      for (const auto& [event, payload] : m_events)
        if (event == name && ++count == n) return found = payload, true;
      return false;
    });
    EXPECT_TRUE(seen) << name << " #" << n << " on " << m_service;
    return found;
  }
  std::vector<Json::Value> All(const std::string& name) {
    std::lock_guard lock(m_lock);
    std::vector<Json::Value> found;
    for (const auto& [event, payload] : m_events)
      if (event == name) found.push_back(payload);
    return found;
  }
  std::size_t Count(const std::string& name) {
    std::lock_guard lock(m_lock);
    return std::count_if(m_events.begin(), m_events.end(), [&](const auto& event) { return event.first == name; });
  }

 private:
  std::shared_ptr<Messaging::Messenger> m_client;
  std::string m_service;
  std::vector<std::string> m_names;
  std::vector<Messaging::EventCallback> m_callbacks;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::pair<std::string, Json::Value>> m_events;
};

}  // namespace TarvexExe
