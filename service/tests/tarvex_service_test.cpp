/*
 * Drives the Tarvex service host end to end. Each test builds a TarvexService from a HostWiring of
 * fakes, starts it through OnStart, sends it requests over the named pipe and stops it. It then
 * checks the captured log, the Journal the fakes write to, the service-manager entries and the
 * stored settings. The fakes add to one Journal as they are called, so an expected vector pins
 * down the exact order of creation and teardown. Fixture tests return early unless InCopy() holds,
 * and loops over cases call DiObjects::Clear so that one case's registered fakes do not reach the
 * next.
 */
#include "service/tarvex_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <string_view>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "common/di_objects.h"
#include "common/data_folders.h"
#include "common/json_storage.h"
#include "common/windows_service_manager.h"
#include "common/telemetry_reporter.h"
#include "common/testing/log_capture.h"
#include "messaging/client_connection.h"
#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/testing/installed_copy.h"
#include "service/realtime_protection_sdk.h"

namespace Velqa::Tarvex {
namespace {

using Logging::Testing::LogCapture;
namespace fs = std::filesystem;

// Pipe the started service serves on. Clients connect here, and the retry test occupies this name
// with its own server so the service's server cannot start.
const std::wstring kPipe = L"\\\\.\\pipe\\CA8C1960-9524-4BE8-8561-69275A2A7AB5";

// What the fakes did, in order.
struct Journal {
  // Guards entries, because fakes can be called from service threads while the test reads or adds.
  std::mutex mutex;
  std::vector<std::string> entries;
  void Add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  // Returns a copy taken under the lock, so a comparison sees one consistent list even if fakes
  // are still adding.
  std::vector<std::string> Entries() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

// Gives any interface a name and a HandleMessage that answers "name.method". A request for
// quarantine/Ping therefore returns "quarantine.Ping", which shows which fake received it; the
// constructor journals "create name", so creation order is recorded.
template <typename Interface>
class FakeService : public Interface {
 public:
  FakeService(std::string name, Journal& journal) : m_name(std::move(name)), m_journal(journal) {
    m_journal.Add("create " + m_name);
  }
  Json::Value HandleMessage(const std::string& method, const Json::Value&, std::uint32_t, bool) override {
    return Json::Value(m_name + "." + method);
  }
  const std::string& GetName() const override { return m_name; }

 protected:
  std::string m_name;
  Journal& m_journal;
};

class FakeAmsi : public FakeService<IAmsiService> {
 public:
  using FakeService::FakeService;
  // Reports itself inactive, with no other behaviour beyond the base fake.
  bool IsActive() override { return false; }
};

class FakeRealTimeProtection : public FakeService<IRealTimeProtectionService> {
 public:
  using FakeService::FakeService;
  bool IsInitialized() override { return true; }
  // Journals before it may throw, so "rtp start" is recorded even when the start is refused. A
  // nonzero startError becomes a system_error of that Win32 code, which lets tests choose the
  // outcome, e.g. 5 becomes the stop code 5.
  void StartFiltering() override {
    m_journal.Add("rtp start");
    if (startError) throw std::system_error(startError, Platform::Win32Category(), "filtering refused");
  }
  void StopFiltering() override { m_journal.Add("rtp stop"); }
  bool IsActive() override { return true; }
  // Set from the fixture's rtpRebootNeeded when the fake is made, so a case can demand a reboot
  // without any start error.
  bool IsRebootNeeded() override { return rebootNeeded; }
  void WscRegister() override { m_journal.Add("rtp wsc register"); }
  void WscContinueReporting() override {}
  void WscPauseReporting() override { m_journal.Add("rtp wsc pause"); }
  void WscUnregister() override { m_journal.Add("rtp wsc unregister"); }
  void Uninitialize() override { m_journal.Add("rtp uninitialize"); }
  void ReleaseAllPendingBehaviorDetections() override {}
  void WaitUntilNoPendingBehaviorDetections() override {}

  int startError = 0;
  bool rebootNeeded = false;
};

// Is both a messaging service and an IScanner, so one object registered as IScanner answers
// "scanner" requests and receives StopAllInstances.
class FakeScanner : public FakeService<Messaging::IService>, public IScanner {
 public:
  using FakeService::FakeService;
  bool HasActiveScan() override { return false; }
  void StopAllInstances() override { m_journal.Add("scanner stop"); }
};

class FakeHealth : public IHealthService {
 public:
  explicit FakeHealth(Journal& journal) : m_journal(journal) {}
  void Start() override { m_journal.Add("health start"); }
  // Always throws after journaling, so every start with FullWiring has one failing stop step; the
  // tests use it to show that the later steps still run and that the stop reports failures.
  void Stop() override {
    m_journal.Add("health stop");
    throw std::runtime_error("health monitor stuck");
  }
  void UninstallHealthMonitor() override {}

 private:
  Journal& m_journal;
};

// Loads nothing real; fails at the stage named in `failAt`.
class FakeFactory : public ISdkObjectFactory {
 public:
  // Each Create call journals "load <stage>" through Stage in the order the service calls it,
  // which is the order the creation test expects.
  explicit FakeFactory(Journal& journal) : m_journal(journal) {}
  void CreateTelemetry(const std::wstring&) override {}
  // Registers the health fake instead of journaling a load, which is why "health start" rather
  // than a "load" entry opens the journal.
  void CreateHealthMonitor() override { DiObjects::Register<IHealthService>(std::make_shared<FakeHealth>(m_journal)); }
  void CreateQuarantine(bool) override { Stage("quarantine"); }
  void CreateRemediation(bool) override { Stage("remediation"); }
  void CreateNetProtection() override { Stage("netprotection"); }
  void CreateRealtimeProtection() override { Stage("rtp"); }
  void CreateCoreSdk(const std::string&) override { Stage("core"); }
  void CreateAmsiEngine(bool) override { Stage("amsi"); }
  void CreateFirewall(std::wstring) override { Stage("firewall"); }
  // Never fails and writes no "load" entry. Its scanner shows up only as "create scanner" when the
  // fake is constructed.
  void CreateScanner(bool) override {
    DiObjects::Register<IScanner>(std::make_shared<FakeScanner>("scanner", m_journal));
  }

  std::string failAt;
  int systemErrorCode = 0;

 private:
  // Compares by exact name, so an empty failAt matches no stage. Example: failAt "rtp" with
  // systemErrorCode 1450 journals "load rtp" and throws a system_error of code 1450, which the
  // service passes on as its stop code; with code 0 it throws a plain runtime_error and the
  // service uses its own code for that phase.
  void Stage(const std::string& name) {
    m_journal.Add("load " + name);
    if (name != failAt) return;
    if (systemErrorCode) throw std::system_error(systemErrorCode, Platform::Win32Category(), "load failed");
    throw std::runtime_error("load failed");
  }
  Journal& m_journal;
};

class FakeUpdater : public IUpdater {
 public:
  void StartUpdate(const std::string&, const std::wstring&, bool) override {}
  // Never reports a pending self shutdown, so nothing in the start or the stop waits on an update.
  bool IsSelfShutdownPending() override { return false; }
};

// Records each report as "error <message>" or "warning <message>", so tests can wait for one exact
// report and count how often it came.
class CountingReporter : public ITelemetryReporter {
 public:
  void ReportError(const std::string& message, const TelemetryProperties&) override { Add("error " + message); }
  void ReportWarning(const std::string& message, const TelemetryProperties&, bool) override {
    Add("warning " + message);
  }
  void WaitFor(const std::string& report) {
    std::unique_lock lock(m_mutex);
    // The predicate counts reports already stored, so a report that arrived before WaitFor was
    // called still ends the wait at once; it also makes spurious wake-ups harmless.
    m_signal.wait(lock, [&] { return std::count(m_reports.begin(), m_reports.end(), report) > 0; });
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(m_mutex);
    return m_reports;
  }

 private:
  // Appends under the lock and notifies after releasing it, so a woken waiter can take the mutex
  // at once.
  void Add(std::string report) {
    {
      std::lock_guard lock(m_mutex);
      m_reports.push_back(std::move(report));
    }
    m_signal.notify_all();
  }
  std::mutex m_mutex;
  std::condition_variable m_signal;
  std::vector<std::string> m_reports;
};

// Messages of the captured log, in order.
std::vector<std::string> Messages(const LogCapture& log) {
  std::vector<std::string> messages;
  // Keeps only each line's message text, which is what InOrder and the exact-match checks compare
  // against.
  for (const auto& line : log.Lines()) messages.push_back(line.message);
  return messages;
}

// Whether `expected` appear in this order, each as the start of some line.
::testing::AssertionResult InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // A single cursor is shared by all expected texts, so each text is searched only after the line
  // the previous one matched. For lines {"a1","b","a2"}, expected {"b","a"} succeeds (b at 1, a at
  // 2), but {"a","b","a","a"} fails on its last entry.
  size_t at = 0;
  for (const auto& text : expected) {
    while (at < lines.size() && lines[at].rfind(text, 0) != 0) ++at;
    if (at == lines.size()) return ::testing::AssertionFailure() << "missing, or out of order: " << text;
    // Steps past the matched line, so one line can never satisfy two expected entries; two
    // identical expectations need two lines.
    ++at;
  }
  return ::testing::AssertionSuccess();
}

class TarvexServiceTest : public Platform::Testing::InstalledCopyTest {
 protected:
  // Both entries, as an installation leaves them (the start refuses to run
  // without its twin's entry), and launch protection not wanted, so the start
  // does not hand over.
  static void InstallEntries() {
    // Creates both entries with the test binary as command. ERROR_SERVICE_EXISTS is accepted, so
    // the loops that call this once per case keep working after the first creation.
    std::unique_ptr<SC_HANDLE__, CloseServiceHandleDeleter> manager(
        OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager);
    for (const wchar_t* name : {L"TarvexService", L"TarvexService2"}) {
      const std::wstring command = L"\"" + GetModulePath(nullptr) + L"\" start " + name;
      std::unique_ptr<SC_HANDLE__, CloseServiceHandleDeleter> entry(
          CreateServiceW(manager.get(), name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                         SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                         nullptr, nullptr));
      ASSERT_TRUE(entry || GetLastError() == ERROR_SERVICE_EXISTS) << GetLastError();
    }
    GetConfigStorage().Set("AntiMalwareProcessProtectionLight", "off");
  }

  // Passes only the service name (argc 1), which the first-start test shows counts as a later
  // start. The state checks right after this rely on OnStart returning only once the start has
  // finished or failed.
  void StartAsConsole(TarvexService& service) {
    InstallEntries();
    wchar_t name[] = L"TarvexService";
    LPWSTR argv[] = {name};
    service.OnStart(1, argv);
  }

  // Every feature subsystem present, as fakes that note what was done to them.
  HostWiring FullWiring() {
    HostWiring wiring;
    auto factory = std::make_shared<FakeFactory>(journal);
    // Kept so a test can set failAt and systemErrorCode on the factory after the wiring is built
    // but before the start.
    m_factory = factory;
    wiring.factory = factory;
    // Generic lambda whose explicit template argument picks the interface, e.g.
    // maker.operator()<IFirewallService>("firewall"). It returns a maker that creates one named
    // FakeService each time it is called.
    const auto maker = [this]<typename I>(const char* name) {
      return [this, name] { return std::make_shared<FakeService<I>>(name, journal); };
    };
    wiring.makeQuarantineService = maker.operator()<IQuarantineService>("quarantine");
    // Reads rtpStartError and rtpRebootNeeded when the service calls the maker, so tests set those
    // fields before OnStart.
    wiring.makeRealTimeProtectionService = [this] {
      auto rtp = std::make_shared<FakeRealTimeProtection>("realtimeprotection", journal);
      rtp->startError = rtpStartError;
      rtp->rebootNeeded = rtpRebootNeeded;
      return rtp;
    };
    wiring.makeTrustedProcessLauncherService = maker.operator()<Messaging::IService>("trustedprocesslauncher");
    wiring.makeAmsiService = [this] { return std::make_shared<FakeAmsi>("amsi", journal); };
    wiring.makeFirewallService = maker.operator()<IFirewallService>("firewall");
    wiring.makeUpdater = [](Service&) { return std::make_shared<FakeUpdater>(); };
    return wiring;
  }

  // Shared by every fake this fixture makes; the fixture tests read it after the service is
  // destroyed.
  Journal journal;
  std::shared_ptr<FakeFactory> m_factory;
  // Copied into each real-time protection fake at creation. Zero means StartFiltering succeeds.
  int rtpStartError = 0;
  bool rtpRebootNeeded = false;
};

TEST_F(TarvexServiceTest, WithoutSubsystemsItStartsServesThePipeAndStopsInOrder) {
  // Outside an installed copy the test passes without checking anything.
  if (!InCopy()) return;
  LogCapture log;
  {
    // Empty wiring: no factory and no subsystem makers, so NetProtection fails with code 1243, as
    // the expected log shows, and the start goes on anyway.
    TarvexService service(L"TarvexService", HostWiring{});
    StartAsConsole(service);
    // On failure prints the whole log, since the reason for a failed start is only in the
    // messages.
    ASSERT_EQ(service.GetState(), static_cast<DWORD>(SERVICE_RUNNING)) << ::testing::PrintToString(Messages(log));

    // The second argument is the client's SDK version, which the service logs and stores as
    // LastConnectedClientSdkVersion.
    auto client = Messaging::ConnectToServer(kPipe, "7.8.9");
    EXPECT_EQ(client->SendRequest("productinformation", "GetTvxVersion", Json::Value())["result"].asString(),
              "1.0.0.0");
    EXPECT_EQ(client->SendRequest("productinformation", "GetFirewallVersion", Json::Value())["result"].asString(),
              "0.0.0.0");
    // With no scanner the engine version is empty, and the log counts one message saying so.
    EXPECT_EQ(client->SendRequest("productinformation", "GetEngineVersion", Json::Value())["result"].asString(), "");
    // Returns the error code and text of a refused request, or (0, "") when the request succeeded,
    // so a missing refusal fails the comparisons.
    const auto refusal = [&](const char* service, const char* method) {
      try {
        client->SendRequest(service, method, Json::Value());
      } catch (const std::system_error& e) {
        return std::make_pair(e.code().value(), std::string(e.what()));
      }
      return std::make_pair(0, std::string());
    };
    const auto unknownMethod = refusal("productinformation", "GetVdfversion");
    EXPECT_EQ(unknownMethod.first, 127);
    EXPECT_NE(unknownMethod.second.find("Method not found (GetVdfversion)."), std::string::npos);
    // An unknown service is refused with a different code than an unknown method on a known
    // service.
    EXPECT_EQ(refusal("quarantine", "GetItems").first, 87) << "no quarantine subsystem, no quarantine service";
    EXPECT_EQ(GetAppSettingsStorage().Get("LastConnectedClientSdkVersion", ""), "7.8.9");
    client->Stop();

    service.OnStop(0);
    EXPECT_EQ(service.GetState(), static_cast<DWORD>(SERVICE_STOPPED));
  }
  // Read after the service's scope ends, so lines written while the service is destroyed are
  // included.
  const auto lines = Messages(log);
  EXPECT_TRUE(InOrder(lines, {"Starting service version [1.0.0.0]", "UniqueId: ", "Async request dispatch enabled (",
                              "Starting NetProtection failed! Code: 1243 Message: NetProtection service cannot be "
                              "initialized: NetProtection core component is not available",
                              "Try starting Tarvex nevertheless ...", "All SDKs were created successfully.",
                              "The service started successfully.", "Client connected. Client sdk version: 7.8.9",
                              "The service is stopping.", "Shutdown step start: Uninitialize Mixpanel",
                              "Shutdown step start: StopSdkServices", "Shutdown step start: StopAuxiliaryServices",
                              "Shutdown step done: IPC server reset", "Shutdown step start: DiObjects.Clear",
                              "Shutdown step done: m_coreSdk.reset", "Service stop with exit code 0",
                              "The service has stopped."}));
  // An empty wiring has no failing stop step, unlike FullWiring's health fake.
  EXPECT_EQ(log.Count("StopSdkServices completed with failures."), 0u);
  EXPECT_EQ(log.Count("Shutdown step failed"), 0u);
  EXPECT_EQ(log.Count("Could not get engine version. No local scanner instance!"), 1u);
}

// A new connection stores its client's version only when another one is stored:
// the write would flush under the machine-wide settings mutex at every connect.
TEST_F(TarvexServiceTest, ConnectionsOfTheStoredClientVersionLeaveTheSettingsFileAlone) {
  if (!InCopy()) return;
  fs::path settings;
  // Maps the settings path to a host path so that ::stat can read its inode and write time.
  ASSERT_TRUE(Platform::ToHostPath(GetAppSettingsStorage().FilePath(), settings));
  // The file is replaced by a rename on every write: a new inode and write time.
  const auto stamp = [&] {
    struct stat status {};
    EXPECT_EQ(::stat(settings.c_str(), &status), 0);
    return std::tuple(status.st_ino, status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
  };
  // Seeds the stored version so the first case matches it and the second differs.
  GetAppSettingsStorage().Set("LastConnectedClientSdkVersion", "7.8.9");
  const struct {
    const char* version;
    bool written;
  } cases[] = {{"7.8.9", false}, {"9.9.9", true}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.version);
    LogCapture log;
    TarvexService service(L"TarvexService", HostWiring{});
    StartAsConsole(service);
    ASSERT_EQ(service.GetState(), static_cast<DWORD>(SERVICE_RUNNING)) << ::testing::PrintToString(Messages(log));
    const auto before = stamp();
    // Two connections per case: with "9.9.9" the first connection writes and the second finds the
    // value stored, but the stamp is still compared with the one taken before both.
    for (int connection = 0; connection < 2; ++connection) {
      auto client = Messaging::ConnectToServer(kPipe, test.version);
      EXPECT_EQ(client->SendRequest("productinformation", "GetTvxVersion", Json::Value())["result"].asString(),
                "1.0.0.0");
      client->Stop();
    }
    // The stop ends the connections' set-ups, their new-connection handlers with them.
    service.OnStop(0);
    EXPECT_EQ(log.Count(std::string("Client connected. Client sdk version: ") + test.version), 2u);
    // An unchanged inode and time show that no write happened; any write replaces the file.
    EXPECT_EQ(stamp() != before, test.written);
    EXPECT_EQ(GetAppSettingsStorage().Get("LastConnectedClientSdkVersion", ""), test.version);
  }
}

// The version is the client's own text: stored cut to 64 characters, logged
// cut and on one line.
TEST_F(TarvexServiceTest, AClientsVersionTextNeitherGrowsTheStateNorForgesALogLine) {
  if (!InCopy()) return;
  LogCapture log;
  // Holds a newline, text shaped like a log line's prefix, and 200 extra characters, so the test
  // checks both the length cut and the escaping.
  const std::string forged = "1.0\n[2026-01-01 00:00:00.000] [error] forged" + std::string(200, 'x');
  {
    TarvexService service(L"TarvexService", HostWiring{});
    StartAsConsole(service);
    ASSERT_EQ(service.GetState(), static_cast<DWORD>(SERVICE_RUNNING)) << ::testing::PrintToString(Messages(log));
    auto client = Messaging::ConnectToServer(kPipe, forged);
    EXPECT_EQ(client->SendRequest("productinformation", "GetTvxVersion", Json::Value())["result"].asString(),
              "1.0.0.0");
    client->Stop();
    // The stop ends the connection's set-up, and its new-connection handler with it.
    service.OnStop(0);
    // The stored text is the first 64 characters, newline included.
    EXPECT_EQ(GetAppSettingsStorage().Get("LastConnectedClientSdkVersion", ""), forged.substr(0, 64));
  }
  // The logged form escapes the newline as \x0a and keeps the same 64 characters: "1.0", the
  // newline, and forged.substr(4, 60), i.e. 3 + 1 + 60.
  const std::string logged = "Client connected. Client sdk version: 1.0\\x0a" + forged.substr(4, 60);
  const auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.message == logged; }), 1)
      << ::testing::PrintToString(Messages(log));
  // No message may hold a raw newline followed by '[', which would start a line that looks like
  // its own entry.
  EXPECT_EQ(log.Count("\n["), 0u) << "no line of its own";
}

TEST_F(TarvexServiceTest, ServicesAreCreatedInTheirOrderAndAFailingStopStepDoesNotEndTheStop) {
  if (!InCopy()) return;
  LogCapture log;
  {
    TarvexService service(L"TarvexService", FullWiring());
    StartAsConsole(service);
    ASSERT_EQ(service.GetState(), static_cast<DWORD>(SERVICE_RUNNING)) << ::testing::PrintToString(Messages(log));
    auto client = Messaging::ConnectToServer(kPipe, "1");
    // The reply is the fake's echo, so this shows the quarantine service built from
    // makeQuarantineService answers the request.
    EXPECT_EQ(client->SendRequest("quarantine", "Ping", Json::Value()).asString(), "quarantine.Ping");
    EXPECT_EQ(client->SendRequest("scanner", "Ping", Json::Value()).asString(), "scanner.Ping");
    Json::Value batch;
    // An empty array of calls, so the recorder has nothing to replay and only its answer is
    // checked.
    batch["obj"] = Json::Value(Json::arrayValue);
    EXPECT_TRUE(client->SendRequest("messagerecorder", "SendCallsWithOnlyOneUac", batch)["result"].asBool())
        << "the recorder is there, and root's connection is elevated";
    client->Stop();
    service.OnStop(0);
  }
  // Health starts before any load. Loads follow the factory's order, then the services are
  // created, with the register step of real-time protection before the launcher and its start
  // after it. The stop shows health failing, then the scanner and real-time protection still being
  // handled.
  EXPECT_EQ(journal.Entries(),
            (std::vector<std::string>{"health start", "load core", "load rtp", "load netprotection", "load quarantine",
                                      "load remediation", "load amsi", "load firewall", "create quarantine",
                                      "create realtimeprotection", "rtp wsc register", "create trustedprocesslauncher",
                                      "rtp start", "create amsi", "create firewall", "create scanner",
                                      "health stop", "scanner stop", "rtp uninitialize"}));
  const auto lines = Messages(log);
  EXPECT_TRUE(InOrder(lines, {"No update => normal RTP start", "Realtime Protection service started successfully.",
                              "The service started successfully.", "Shutdown step start: HealthService.Stop",
                              "Shutdown step failed: HealthService.Stop", "Shutdown step done: HealthService",
                              "Shutdown step done: Scanner.StopAllInstances",
                              "Shutdown step done: RealtimeProtectionService.Uninitialize",
                              "StopSdkServices completed with failures.", "The service has stopped."}));
  EXPECT_EQ(log.Count("StopSdkServices completed with failures."), 1u);

  // Every step and sub-step of the stop, by its exact name, in order.
  std::vector<std::string> steps;
  for (const auto& line : lines)
    if (line.starts_with("Shutdown step start: ")) steps.push_back(line.substr(21));
  EXPECT_EQ(steps, (std::vector<std::string>{"Uninitialize Mixpanel",
                                             "StopSdkServices",
                                             "dispatcher wrappers",
                                             "HealthService",
                                             "HealthService.Stop",
                                             "AmsiEngine",
                                             "WardelProtectionService",
                                             "Scanner",
                                             "Scanner.StopAllInstances",
                                             "FirewallEngine",
                                             "Quarantine teardown",
                                             "RealtimeProtectionService",
                                             "RealtimeProtectionService.ReleasePendingBehaviorDetections",
                                             "RealtimeProtectionSDK.Stop",
                                             "RealtimeProtectionService.Uninitialize",
                                             "RealtimeProtectionSDK cleanup",
                                             "NetProtectionWrapper",
                                             "FileExclusion cleanup",
                                             "TelemetryLogger",
                                             "CoreSdkLoader cleanup",
                                             "TelemetryService cleanup",
                                             "StopAuxiliaryServices",
                                             "FallbackUpdateCheckerAsync.Shutdown",
                                             "ServiceDispatcher cleanup",
                                             "Stop ETL Log Reporter",
                                             "IPC server reset",
                                             "DiObjects.Clear",
                                             "m_coreSdk.reset"}));
}

// systemError 0 makes the factory throw a plain runtime_error; expectedCode is the exit code the
// log must report.
struct FailureCase {
  const char* stage;
  int systemError;
  DWORD expectedCode;
};

TEST_F(TarvexServiceTest, AFailingLoadStopsWithItsPhaseCodeOrTheSystemError) {
  if (!InCopy()) return;
  // Plain errors map to a code per loading phase (amsi and firewall share one), while a
  // system_error's own code passes through unchanged.
  const FailureCase cases[] = {
      {"core", 0, 40039},     {"rtp", 0, 40011},      {"netprotection", 0, 40013}, {"quarantine", 0, 40010},
      {"remediation", 0, 40012}, {"amsi", 0, 40014}, {"firewall", 0, 40014},      {"rtp", 1450, 1450},
      {"core", 1115, 1115},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + " " + std::to_string(c.systemError));
    LogCapture log;
    {
      TarvexService service(L"TarvexService", FullWiring());
      // Set after FullWiring has stored the factory in m_factory and before the start, which is
      // when the loads run.
      m_factory->failAt = c.stage;
      m_factory->systemErrorCode = c.systemError;
      StartAsConsole(service);
      // A failed start leaves the service stopped without any OnStop call.
      EXPECT_EQ(service.GetState(), static_cast<DWORD>(SERVICE_STOPPED));
    }
    const std::string code = std::to_string(c.expectedCode);
    EXPECT_EQ(log.Count("Error starting service! Code=" + code + ". Message="), 1u);
    EXPECT_TRUE(InOrder(Messages(log), {"Error starting service!", "The service is stopping.",
                                        "Service stop with exit code " + code, "The service has stopped."}));
    EXPECT_EQ(log.Count("The service started successfully."), 0u);
    // Diagnostics of both folders and both event logs, except while the system shuts down.
    const size_t diagnostics = c.expectedCode == ERROR_SHUTDOWN_IN_PROGRESS ? 0 : 2;
    EXPECT_EQ(log.Count("Collecting binary file diagnostics from: "), diagnostics);
    EXPECT_EQ(log.Count("rror and warning events found in "), diagnostics);
    // The failed start leaves its registrations in place, so they are cleared before the next case
    // constructs a service.
    DiObjects::Clear();
  }
}

TEST_F(TarvexServiceTest, RealTimeProtectionFailuresDecideTheStart) {
  if (!InCopy()) return;
  struct Case {
    int startError;
    bool rebootNeeded;
    bool starts;
    const char* stopCode;
  } cases[] = {
      {40034, false, true, "0"},   // permanently disabled: the start goes on
      {0, true, false, "3017"},     // a reboot is needed
      {5, false, false, "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.startError);
    LogCapture log;
    {
      // Set before FullWiring runs, since its real-time protection maker copies these fields when
      // the service calls it.
      rtpStartError = c.startError;
      rtpRebootNeeded = c.rebootNeeded;
      TarvexService service(L"TarvexService", FullWiring());
      StartAsConsole(service);
      EXPECT_EQ(service.GetState() == SERVICE_RUNNING, c.starts);
      // Only a running service needs a stop; a refused start has already stopped and logged its
      // stop code.
      if (c.starts) service.OnStop(0);
    }
    EXPECT_EQ(log.Count(std::string("Service stop with exit code ") + c.stopCode), 1u);
    // Expected exactly once for each refused start, and never when the start goes on.
    EXPECT_EQ(log.Count("Tarvex cannot function without RTP. Shutting down ..."), c.starts ? 0u : 1u);
    DiObjects::Clear();
  }
}

// Counts the start-pending lines as they are written, so a test can wait for them.
class PulseCounter {
 public:
  // Installs this object as the log sink with itself as context; the destructor removes the
  // callbacks, so the counter must outlive every log write it should see.
  PulseCounter() { Logging::SetLogCallbacks(this, &Write, &IsEnabled, nullptr); }
  ~PulseCounter() { Logging::SetLogCallbacks(nullptr, nullptr, nullptr, nullptr); }
  void WaitFor(int count) {
    std::unique_lock lock(m_mutex);
    m_signal.wait(lock, [&] { return m_count >= count; });
  }

 private:
  static void Write(void* context, Logging::LogSeverity, const char*, const char*, const char* message) {
    auto* self = static_cast<PulseCounter*>(context);
    // Counts only exact matches of the start-pending message and ignores every other line.
    if (std::string_view(message) != "Setting service state start_pending.") return;
    {
      std::lock_guard lock(self->m_mutex);
      ++self->m_count;
    }
    self->m_signal.notify_all();
  }
  // Enables every severity and category, so no start-pending line is filtered before Write sees
  // it.
  static bool IsEnabled(void*, Logging::LogSeverity, const char*, const char*) { return true; }
  std::mutex m_mutex;
  std::condition_variable m_signal;
  int m_count = 0;
};

TEST_F(TarvexServiceTest, StartPendingIsReportedAgainWhileAStageTakesLong) {
  if (!InCopy()) return;
  PulseCounter pulses;
  HostWiring wiring;
  // The stage ends only once the status thread has reported twice on its own.
  wiring.makeQuarantineService = [&] {
    // Blocks the start inside a stage until three start-pending lines have been counted. WaitFor
    // has no timeout, so the test hangs rather than fails if the reports stop.
    pulses.WaitFor(3);
    return std::make_shared<FakeService<IQuarantineService>>("quarantine", journal);
  };
  TarvexService service(L"TarvexService", wiring);
  StartAsConsole(service);
  EXPECT_EQ(service.GetState(), static_cast<DWORD>(SERVICE_RUNNING));
  service.OnStop(0);
}

TEST_F(TarvexServiceTest, WindowsBefore10IsRefused) {
  if (!InCopy()) return;
  // Writes an OS version of 6.3, build 9600, into the copy's machine folder before the service
  // starts.
  std::ofstream(Platform::MachineFolder("os") / "version.json") << R"({"MajorVersion": 6, "MinorVersion": 3, "BuildNumber": 9600})";
  LogCapture log;
  TarvexService service(L"TarvexService", HostWiring{});
  StartAsConsole(service);
  EXPECT_EQ(service.GetState(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(log.Count("This version of Windows is not supported anymore."), 1u);
  EXPECT_EQ(log.Count("Service stop with exit code"), 0u) << "stopped without an error code, no stop sequence";
}

TEST_F(TarvexServiceTest, AStopEndsTheRetriesOfAPipeHeldElsewhere) {
  if (!InCopy()) return;
  // The stop watchdog shrinks with the scale too: at 0.05 it still allows 9 s for a stop on a loaded machine.
  ::setenv("TARVEX_TIME_SCALE", "0.05", 1);
  // Another server holds the pipe name, so every attempt fails.
  Messaging::Server holder(Logging::Detail::Utf8Of(kPipe), nullptr, nullptr);
  holder.dispatcher = std::make_shared<Messaging::ServiceDispatcher>(nullptr);
  holder.Run();
  auto reporter = std::make_shared<CountingReporter>();
  LogCapture log;
  TarvexService service(L"TarvexService", HostWiring{});
  // Registered before the start, so the service's warning reaches the counting reporter.
  DiObjects::Register<ITelemetryReporter>(reporter);
  // The start keeps retrying and blocks, so it runs on its own thread while this thread waits for
  // the warning and then asks for the stop.
  std::thread start([&] { StartAsConsole(service); });
  reporter->WaitFor("warning Unable to start pipe server in a timely manner");
  service.OnStop(0);
  // The start returns only once the stop has ended its retries, so the join also checks that the
  // stop ends them.
  start.join();
  const auto reports = reporter->Reports();
  // The warning is sent once, however many retries ran.
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "warning Unable to start pipe server in a timely manner"), 1);
  EXPECT_EQ(log.Count("Error starting service! Code=40009. Message=Server could not be started. Last error: 5"), 1u);
  EXPECT_EQ(service.GetState(), static_cast<DWORD>(SERVICE_STOPPED));
}

// A scanner whose requests stop the service from inside, one at once and one
// once the stop has reached the scanner, right before the quarantine teardown.
class StoppingScanner : public FakeService<Messaging::IService>, public IScanner {
 public:
  // m_reached is the future of m_scannerStopped, so it becomes ready when the stop calls
  // StopAllInstances.
  StoppingScanner(Journal& journal, std::function<void()> stopAsync)
      : FakeService("scanner", journal), m_stopAsync(std::move(stopAsync)), m_reached(m_scannerStopped.get_future()) {}
  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t pid,
                            bool replayed) override {
    // Signals that it has entered, then holds this request until the stop has reached the scanner.
    // The stop therefore has to wait for a request that is about to call StopAsync again.
    if (method == "StopWhenTornDown") {
      m_entered.set_value();
      m_reached.wait();
    }
    // Every request asks for a stop: "StopNow" starts the first stop at once, and
    // "StopWhenTornDown" asks again during that stop.
    m_stopAsync();
    return FakeService::HandleMessage(method, parameters, pid, replayed);
  }
  bool HasActiveScan() override { return false; }
  void StopAllInstances() override { m_scannerStopped.set_value(); }

  // Public so the test can wait until the late request is inside the handler before it starts the
  // first stop.
  std::promise<void> m_entered;

 private:
  std::function<void()> m_stopAsync;
  std::promise<void> m_scannerStopped;
  // Shared so that waiting on it does not consume the future.
  std::shared_future<void> m_reached;
};

class StoppingFactory : public FakeFactory {
 public:
  using FakeFactory::FakeFactory;
  // Registers the scanner the test made. The test must set scanner before OnStart, or a null
  // pointer is registered.
  void CreateScanner(bool) override { DiObjects::Register<IScanner>(scanner); }
  std::shared_ptr<StoppingScanner> scanner;
};

// A second stop asked from a request while the first waits for that very
// request returns at once, so the one stop completes.
TEST_F(TarvexServiceTest, AStopAskedAgainFromARequestTheStopWaitsForDoesNotHang) {
  if (!InCopy()) return;
  LogCapture log;
  auto factory = std::make_shared<StoppingFactory>(journal);
  HostWiring wiring;
  wiring.factory = factory;
  auto service = std::make_unique<TarvexService>(L"TarvexService", wiring);
  // Captures the raw pointer so the scanner can stop the service from a request; it stays valid
  // until service.reset().
  factory->scanner = std::make_shared<StoppingScanner>(journal, [raw = service.get()] { raw->StopAsync(); });
  StartAsConsole(*service);
  ASSERT_EQ(service->GetState(), static_cast<DWORD>(SERVICE_RUNNING));

  auto late = Messaging::ConnectToServer(kPipe, "1");
  // Runs asynchronously because the reply comes only after the stop reaches the scanner.
  auto lateReply = std::async(std::launch::async, [&] {
    return late->SendRequest("scanner", "StopWhenTornDown", Json::Value()).asString();
  });
  // Ensures the late request is already being handled before the first stop begins, so the stop
  // must wait for it.
  factory->scanner->m_entered.get_future().wait();
  auto first = Messaging::ConnectToServer(kPipe, "1");
  // Answers at once although it has started the stop.
  EXPECT_EQ(first->SendRequest("scanner", "StopNow", Json::Value()).asString(), "scanner.StopNow");
  // The 60 s bound turns a deadlock between the two stops into a test failure.
  ASSERT_EQ(lateReply.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stops wait for each other";
  EXPECT_EQ(lateReply.get(), "scanner.StopWhenTornDown");
  late->Stop();
  first->Stop();
  service.reset();  // waits for the stop task
  // Both requests asked for a stop, but only one stop sequence runs.
  EXPECT_EQ(log.Count("The service is stopping."), 1u);
  EXPECT_EQ(log.Count("The service has stopped."), 1u);
  EXPECT_EQ(log.Count("Shutdown step done: Quarantine teardown"), 1u);
}

// A first start that fails with a plain error switches launch protection of
// both entries off and resets real-time protection; a later start does not.
TEST_F(TarvexServiceTest, AFailedFirstStartSwitchesProtectionOff) {
  if (!InCopy()) return;
  for (const bool firstStart : {true, false}) {
    SCOPED_TRACE(firstStart ? "first start" : "later start");
    InstallEntries();
    std::unique_ptr<SC_HANDLE__, CloseServiceHandleDeleter> manager(
        OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    // Reads the launch protection level of one entry through QueryServiceConfig2W.
    const auto level = [&](const wchar_t* name) {
      std::unique_ptr<SC_HANDLE__, CloseServiceHandleDeleter> entry(OpenServiceW(manager.get(), name, SERVICE_ALL_ACCESS));
      SERVICE_LAUNCH_PROTECTED_INFO info{};
      DWORD needed = 0;
      EXPECT_TRUE(QueryServiceConfig2W(entry.get(), SERVICE_CONFIG_LAUNCH_PROTECTED, reinterpret_cast<LPBYTE>(&info),
                                       sizeof(info), &needed));
      return info.dwLaunchProtected;
    };
    // Both entries are set to antimalware light first, so any change afterwards comes from the
    // failed start.
    for (const wchar_t* name : {L"TarvexService", L"TarvexService2"}) {
      std::unique_ptr<SC_HANDLE__, CloseServiceHandleDeleter> entry(OpenServiceW(manager.get(), name, SERVICE_ALL_ACCESS));
      SERVICE_LAUNCH_PROTECTED_INFO info{SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT};
      ASSERT_TRUE(ChangeServiceConfig2W(entry.get(), SERVICE_CONFIG_LAUNCH_PROTECTED, &info));
    }
    LogCapture log;
    {
      HostWiring wiring = FullWiring();
      // Makes the start fail with a plain runtime_error instead of a system_error; the test
      // expects such a failure to switch protection off only on a first start.
      wiring.makeTrustedProcessLauncherService = []() -> std::shared_ptr<Messaging::IService> {
        throw std::runtime_error("launcher broken");
      };
      TarvexService service(L"TarvexService", wiring);
      std::wstring name = L"TarvexService", first = L"firstStart";
      LPWSTR argv[] = {name.data(), first.data()};
      // argc 2 passes "firstStart" as the second argument; argc 1 hides it, so the same argv
      // serves both cases.
      service.OnStart(firstStart ? 2 : 1, argv);
      EXPECT_EQ(service.GetState(), static_cast<DWORD>(SERVICE_STOPPED));
    }
    // A first start leaves both levels at 0, while a later start leaves them as set above.
    const DWORD expected = firstStart ? 0u : static_cast<DWORD>(SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT);
    EXPECT_EQ(level(L"TarvexService"), expected);
    EXPECT_EQ(level(L"TarvexService2"), expected);
    const auto entries = journal.Entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "rtp wsc unregister"), firstStart ? 1 : 0);
    EXPECT_EQ(log.Count("Error starting service: Disable service protection TarvexService2"), firstStart ? 1u : 0u);
    // Empties the journal so the next case counts only its own "rtp wsc unregister".
    journal.entries.clear();
    DiObjects::Clear();
  }
}

// A stop while an update runs pauses the security centre reporting before it
// corrects the start types; a system shutdown saves the engine caches first and
// leaves the start types and the usage events alone.
TEST_F(TarvexServiceTest, AStopDuringAnUpdatePausesReportingAndAShutdownSavesTheCaches) {
  if (!InCopy()) return;
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "stop");
    LogCapture log;
    {
      HostWiring wiring = FullWiring();
      // Hooks that journal when the stop saves the caches or ends usage reporting, so their order
      // against the fakes can be checked.
      wiring.saveCoreSdkCaches = [this] { journal.Add("save caches"); };
      wiring.uninitializeMixpanel = [this] { journal.Add("uninitialize mixpanel"); };
      TarvexService service(L"TarvexService", wiring);
      StartAsConsole(service);
      ASSERT_EQ(service.GetState(), static_cast<DWORD>(SERVICE_RUNNING));
      // Marks an update as running, which the stop reads.
      GetAppSettingsStorage().Set("Update.InProgress", true);
      // Undone by an ordinary stop only.
      std::unique_ptr<SC_HANDLE__, CloseServiceHandleDeleter> manager(
          OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
      std::unique_ptr<SC_HANDLE__, CloseServiceHandleDeleter> entry(
          OpenServiceW(manager.get(), L"TarvexService2", SERVICE_ALL_ACCESS));
      // Sets the twin entry to automatic start; the ordinary stop logs changing it back to on
      // demand, and the shutdown must leave it.
      ASSERT_TRUE(ChangeServiceConfigW(entry.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
      // Cleared after the start, so the entries below come from the stop alone.
      journal.entries.clear();
      if (shutdown)
        service.OnOsShutdown();
      else
        service.OnStop(0);
      EXPECT_EQ(service.GetState(), static_cast<DWORD>(SERVICE_STOPPED));
      // Resets the flag so later cases and tests do not see an update in progress.
      GetAppSettingsStorage().Set("Update.InProgress", false);
    }
    const auto entries = journal.Entries();
    // True only for exactly one occurrence, so a duplicate call fails as well.
    const auto has = [&](const char* entry) { return std::count(entries.begin(), entries.end(), entry) == 1; };
    EXPECT_EQ(has("rtp wsc pause"), !shutdown);
    EXPECT_EQ(has("uninitialize mixpanel"), !shutdown);
    EXPECT_EQ(has("save caches"), shutdown);
    if (shutdown) {
      // The caches are saved before any fake is stopped or paused.
      EXPECT_EQ(entries.front(), "save caches") << "before anything is stopped";
      EXPECT_TRUE(InOrder(Messages(log), {"Service stop on system restart or shutdown", "Shutdown step start: dispatcher wrappers"}));
      EXPECT_EQ(log.Count("Fixed service start mode"), 0u);
      EXPECT_EQ(log.Count("The service is stopping."), 0u);
    } else {
      // The pause comes before every other journaled action of the stop.
      EXPECT_EQ(entries.front(), "rtp wsc pause") << "before the steps";
      EXPECT_TRUE(InOrder(Messages(log), {"The service is stopping.",
                                          "Fixed service start mode for service <TarvexService2> from <Automatic> to "
                                          "<OnDemand>",
                                          "Shutdown step start: Uninitialize Mixpanel"}));
    }
    DiObjects::Clear();
  }
}

class FakeSystemEvents : public FakeService<ISystemEventsService> {
 public:
  using FakeService::FakeService;
  // Keeps the data pointer as given, so the test can compare it with the address it passed.
  void ProcessVolumesData(LPVOID data) override { received.push_back(data); }
  std::vector<LPVOID> received;
};

// No InCopy guard: device events need no started service, only a registered system events fake.
TEST(TarvexServiceDeviceEvents, OnlyAnArrivalReachesTheSystemEventsService) {
  Journal journal;
  TarvexService service(L"TarvexService", HostWiring{});
  int header = 0;
  // With nothing registered the event is still answered with 0.
  EXPECT_EQ(service.OnDeviceEvent(0x8000, &header), 0u) << "before the service exists it is only logged";
  auto systemEvents = std::make_shared<FakeSystemEvents>("systemevents", journal);
  DiObjects::Register<ISystemEventsService>(systemEvents);
  // All three types return 0, but only the first is forwarded, as the single expected pointer
  // shows.
  for (const DWORD type : {0x8000u, 0x8004u, 0x0007u}) EXPECT_EQ(service.OnDeviceEvent(type, &header), 0u);
  EXPECT_EQ(systemEvents->received, std::vector<LPVOID>{&header});
}

TEST(WorkerCount, IsClampedToTwoToFour) {
  // Clamps to [2, 4]: 0 and 1 rise to 2, 3 passes through, and 16 falls to 4.
  const std::pair<unsigned, size_t> cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {16, 4}};
  for (const auto& [threads, workers] : cases) EXPECT_EQ(ClampWorkerCount(threads), workers) << threads;
}

}  // namespace
}  // namespace Velqa::Tarvex
