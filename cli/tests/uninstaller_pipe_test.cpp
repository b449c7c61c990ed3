// The "uninstaller" service of the installed, running service, driven over its
// pipe as a client would: the uninstall takes the product apart, starts the
// uninstaller program and stops the service; dumps land in the WER folder.
#include <sys/stat.h>

#include <set>

#include "cli/tests/tarvex_exe_fixture.h"
#include "common/crt_store_accessor.h"
#include "platform/registry/registry.h"
#include "platform/security/cert_store.h"
#include "platform/testing/certificates.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

// Subject of the product's root certificate; tests add a second root next to it to show that only
// matching roots are removed.
const std::string kOurRoot = "Velqa Tarvex SDK NetProtection Root";

// Permission bits only, or 0 when stat fails, so a missing path never equals 0600 or 0700.
mode_t Mode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Signal 0 probes for the pid without signalling it.
bool ProcessAlive(DWORD pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

class UninstallerPipeTest : public TarvexExeTest {
 protected:
  fs::path Log() const { return LogsFolder() / "TarvexService.log"; }
  fs::path UninstallerLog() const { return InstallFolder() / "unins000.log"; }
  fs::path Hold() const { return InstallFolder() / "unins000.hold"; }
  // Settings file through which a test overrides RootCertificateSubject.
  fs::path Settings() const { return m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "settings" / "AppSettings.json"; }

  // Starts "TarvexService" (time waits shrunk by `timeScale` when given); false when it does not run.
  bool Start(const char* timeScale = nullptr) {
    // The environment variable is set only around StartWith and removed right after, so later
    // starts in the same test run unscaled.
    m_service = CreateTarvexService();
    if (!m_service) return false;
    if (timeScale) ::setenv("TARVEX_TIME_SCALE", timeScale, 1);
    const bool started = StartWith(m_service.get());
    if (timeScale) ::unsetenv("TARVEX_TIME_SCALE");
    if (!started) return false;
    m_pid = WaitForState(m_service.get(), SERVICE_RUNNING).dwProcessId;
    // A zero pid or a missing start-up log line both count as not started.
    return m_pid != 0 && WaitForLogLine(Log(), "The service started successfully\\.");
  }
  void TearDown() override {
    std::error_code ignored;
    // Removing the hold file lets an uninstaller that is waiting on it end; the error_code
    // overload keeps a missing file from throwing.
    fs::remove(Hold(), ignored);
    if (m_service && ProcessAlive(m_pid)) EndProcess(m_service.get(), m_pid);
  }

  void AddRoot(const std::string& commonName) {
    // Opens the local machine's Root store; CERT_STORE_ADD_NEW refuses a certificate that is
    // already present.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
    ASSERT_NE(store, nullptr);
    const auto der = MakeCertificate(commonName);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_NEW, nullptr));
    CertCloseStore(store, 0);
  }
  // Subjects of every root certificate; duplicates collapse into one entry.
  std::set<std::string> RootSubjects() {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
    std::set<std::string> names;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c))
      names.insert(Velqa::GetCertificateSubject(c));
    CertCloseStore(store, 0);
    return names;
  }

  // ScPtr owns the handle, so each query opens and closes its own service handle.
  ScPtr Open(const wchar_t* name) { return ScPtr(OpenServiceW(m_manager.get(), name, SERVICE_ALL_ACCESS)); }
  DWORD LaunchProtection(const wchar_t* name) {
    SERVICE_LAUNCH_PROTECTED_INFO info{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceConfig2W(Open(name).get(), SERVICE_CONFIG_LAUNCH_PROTECTED, reinterpret_cast<LPBYTE>(&info),
                                     sizeof(info), &needed));
    return info.dwLaunchProtected;
  }
  // Counts SC_ACTION_RESTART entries in a 4096-byte buffer; e.g. "restart/5000/restart/5000" gives
  // 2.
  size_t RestartActions(const wchar_t* name) {
    std::vector<BYTE> buffer(4096);
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceConfig2W(Open(name).get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                                     static_cast<DWORD>(buffer.size()), &needed));
    const auto* actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    size_t restarts = 0;
    for (DWORD i = 0; i < actions->cActions; ++i) restarts += actions->lpsaActions[i].Type == SC_ACTION_RESTART;
    return restarts;
  }

  // Entries the real-time module's journal recorded for that call name.
  std::vector<Json::Value> Calls(const std::string& call) const { return RealtimeJournalCalls(m_root.DriveC(), call); }

  // The reply's result, or the error's code and text.
  static std::pair<int, std::string> Ask(const std::shared_ptr<Messaging::Messenger>& client, const char* method,
                                         const Json::Value& parameters = Json::Value()) {
    try {
      // FastWriter ends its text with a newline, so a numeric reply reads "0\n" or "1234\n";
      // std::stoul stops at the newline.
      return {0, Json::FastWriter().write(client->SendRequest("uninstaller", method, parameters)["result"])};
    } catch (const std::system_error& e) {
      // A failure returns the error's code and its what() text.
      return {e.code().value(), e.what()};
    }
  }

  ScPtr m_service;
  DWORD m_pid = 0;
};

// Whether one of the AMSI provider's trees is in that registry view.
bool AmsiProviderKeyIn(const wchar_t* key, REGSAM view) {
  HKEY opened = nullptr;
  // Opened only to test existence; the view flag picks the 32-bit or 64-bit registry.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | view, &opened) != ERROR_SUCCESS) return false;
  RegCloseKey(opened);
  return true;
}

TEST_F(UninstallerPipeTest, UninstallTakesTheProductApartStartsTheUninstallerAndStops) {
  AddRoot(kOurRoot);
  AddRoot("Another Root CA");
  ASSERT_TRUE(Start());
  // Each service gets two restart actions and antimalware-light launch protection first, so the
  // checks after the uninstall show that both were removed.
  for (const char* name : {"TarvexService", "TarvexService2"})
    ASSERT_EQ(Sc({"failure", name, "reset=", "86400", "actions=", "restart/5000/restart/5000"}).first, 0);
  for (const wchar_t* name : {L"TarvexService", L"TarvexService2"}) {
    SERVICE_LAUNCH_PROTECTED_INFO light{SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT};
    ASSERT_TRUE(ChangeServiceConfig2W(Open(name).get(), SERVICE_CONFIG_LAUNCH_PROTECTED, &light));
  }
  // The number of protected items, so the test can later require one unprotect call per protect
  // call.
  const size_t protectedItems = Calls("RtpProtectPathFromModificationV3").size();
  ASSERT_GT(protectedItems, 0u);
  const wchar_t* const amsiTrees[] = {
      L"Software\\Classes\\CLSID\\{00000001-3DCC-4B48-A82E-E2071FE58E05}",
      L"Software\\Microsoft\\AMSI\\Providers\\{00000001-3DCC-4B48-A82E-E2071FE58E05}"};
  EXPECT_TRUE(AmsiProviderKeyIn(amsiTrees[1], KEY_WOW64_32KEY)) << "the running service registered the provider";
  // While this file exists the uninstaller keeps running, so it can be seen alive after the
  // service has stopped.
  WriteFileNow(Hold(), "");

  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  Json::Value parameters;
  parameters["yocParameter"] = "abc123";
  const auto answer = Ask(client, "InvokeUninstallWithYocParameter", parameters);
  ASSERT_EQ(answer.first, 0) << answer.second;
  // The reply is the uninstaller's pid.
  const auto uninstallerPid = static_cast<DWORD>(std::stoul(answer.second));

  // The service stops by itself; the uninstaller runs on after it.
  const auto status = WaitUntilGone(m_service.get());
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  // Waits up to 60 s for the service process itself to exit, not only for its state to change.
  for (int i = 0; i < 1200 && ProcessAlive(m_pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(ProcessAlive(m_pid));
  EXPECT_TRUE(ProcessAlive(uninstallerPid)) << "the uninstaller ended with the service";
  // Releasing the hold lets the uninstaller write its "done" line.
  fs::remove(Hold());
  const std::string pid = std::to_string(uninstallerPid);
  std::vector<std::string> lines;
  // Polls up to 60 s for the two uninstaller lines.
  for (int i = 0; i < 1200; ++i) {
    lines = LogMessages(UninstallerLog());
    if (lines.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The uninstaller logs its own pid, which must match the one returned over the pipe.
  EXPECT_EQ(lines, (std::vector<std::string>{pid + " /VERYSILENT /SUPPRESSMSGBOXES /LOG", pid + " done"}));

  for (const wchar_t* name : {L"TarvexService", L"TarvexService2"}) {
    EXPECT_EQ(RestartActions(name), 0u) << Platform::ToUtf8(name);
    EXPECT_EQ(LaunchProtection(name), SERVICE_LAUNCH_PROTECTED_NONE) << Platform::ToUtf8(name);
  }
  EXPECT_EQ(RootSubjects(), std::set<std::string>{"Another Root CA"});
  // Both provider trees must be gone from both registry views.
  for (const wchar_t* tree : amsiTrees)
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) EXPECT_FALSE(AmsiProviderKeyIn(tree, view)) << view;

  // Self protection is gone: every static item, the process and the pipe.
  EXPECT_EQ(Calls("RtpUnprotectPathFromModificationV3").size(), protectedItems);
  const auto processes = Calls("RtpRemoveProcessFromProtectionV3");
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes[0][0].asUInt(), m_pid);
  const auto pipes = Calls("RtpRemoveNamedPipeFromProtectionV3");
  ASSERT_EQ(pipes.size(), 1u);
  EXPECT_EQ(pipes[0][0].asString(), "CA8C1960-9524-4BE8-8561-69275A2A7AB5");

  // The uninstall steps must appear in this order, from taking the lock to starting the
  // uninstaller.
  EXPECT_TRUE(InOrder(LogMessages(Log()),
                      {"Invoked uninstallation", "Trying to acquire the uninstall lock \\.\\.\\.\\.",
                       "Uninstall lock acquired \\.\\.\\.", "Stop self protection", "Uninstall AMSI",
                       "Uninstall RealtimeProtection", "Uninstall NetProtection", "Cleanup certificates",
                       "Uninstall Firewall", "Uninstall HealthMonitor",
                       "The service protection antimalware light for service <TarvexService> was changed to <disabled>",
                       "The service protection antimalware light for service <TarvexService2> was changed to <disabled>",
                       "Running uninstaller <C:\\\\Program Files\\\\Tarvex SDK\\\\unins000\\.exe /VERYSILENT "
                       "/SUPPRESSMSGBOXES /LOG>",
                       "Uninstaller process created with PID: " + pid}));
  EXPECT_EQ(CountMatching(LogMessages(Log()), "Rtp is not loaded.*"), 0u);
  EXPECT_EQ(CountMatching(LogMessages(Log()), "Windows Security Service is not started"), 0u)
      << "no security centre installed, nothing to wait for";

  // The firewall module stopped for good, then its driver removed.
  std::vector<std::string> firewall;
  // Each journal line is parsed on its own; the logged text is "params" when that is a string and
  // "text" otherwise, and lines without "call" are skipped.
  std::istringstream journal(ReadText(m_root.DriveC() / "ProgramData" / "Firewall" / "journal.jsonl"));
  for (std::string line; std::getline(journal, line);) {
    const Json::Value entry = ParseJson(line);
    const Json::Value& text = entry["params"].isString() ? entry["params"] : entry["text"];
    if (entry.isMember("call")) firewall.push_back(entry["call"].asString() + " " + text.asString());
  }
  // Stop, then Uninitialize, then the driver uninstall, in that order.
  EXPECT_TRUE(InOrder(firewall, {"method_stop \\{\"stopFlags\":1\\}", "Uninitialize ", "Invoke uninstall --return=hwnd"}))
      << ::testing::PrintToString(firewall);
}

// The first request waits for a security centre that never runs (its 240 s
// shrunk); meanwhile a second one is refused, and a blank subject keeps every
// root certificate.
TEST_F(UninstallerPipeTest, ASecondRequestIsRefusedWhileTheFirstRunsAndABlankSubjectKeepsEveryCertificate) {
  AddRoot(kOurRoot);
  fs::create_directories(Settings().parent_path());
  // One blank: every subject with a blank in it would match.
  WriteFileNow(Settings(), R"({"RootCertificateSubject": " "})");
  // Registers the security centre service without starting it, so the uninstall waits for it.
  ASSERT_EQ(Sc({"create", "wscsvc", "binPath=", "C:\\Windows\\System32\\svchost.exe -k LocalServiceNetworkRestricted"})
                .first,
            0);
  // The scale shortens the wait for the stopped security center (24 s) and the service's
  // handshake time-outs alike.
  ASSERT_TRUE(Start("0.1"));

  auto first = ConnectToScaledService();
  // Sent on another thread so the test can make a second request while the first is waiting.
  auto firstAnswer = std::async(std::launch::async, [&] { return Ask(first, "InvokeUninstall"); });
  // Waiting for this line ensures the second request arrives while the first holds the lock.
  ASSERT_TRUE(WaitForLogLine(Log(), "Uninstall lock acquired \\.\\.\\."));
  auto second = ConnectToScaledService();
  const auto refused = Ask(second, "InvokeUninstall");
  // Refused with code 33 and a message about a pending uninstall.
  EXPECT_EQ(refused.first, 33);
  EXPECT_TRUE(refused.second.starts_with("Failed to mark uninstall as pending, most probably another request was made."))
      << refused.second;
  // The first reply must not be ready yet, showing the refusal did not wait for it.
  EXPECT_NE(firstAnswer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the first still waits";

  const auto answer = firstAnswer.get();
  ASSERT_EQ(answer.first, 0) << answer.second;
  EXPECT_GT(std::stoul(answer.second), 0u);
  WaitUntilGone(m_service.get());
  const auto lines = LogMessages(Log());
  EXPECT_TRUE(InOrder(lines, {"Uninstall lock acquired \\.\\.\\.", "Windows Security Service is not started",
                              "Stop self protection", "Cleanup certificates",
                              "The root certificate subject is empty; no certificate is removed",
                              "Uninstall Firewall"}));
  // Both requests log "Invoked uninstallation", though only the first takes the lock.
  EXPECT_EQ(CountMatching(lines, "Invoked uninstallation"), 2u);
  // The running web filter added its root under the blank subject; it stays too.
  EXPECT_EQ(RootSubjects(), (std::set<std::string>{" ", kOurRoot}));
}

TEST_F(UninstallerPipeTest, DumpsLandInTheVersionFolderReadableByTheOwnerOnly) {
  ASSERT_TRUE(Start());
  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  const fs::path wer = m_root.DriveC() / "ProgramData" / "Tarvex SDK WER";
  const fs::path folder = wer / "1.0.0.0" / "tarvex.exe";
  const struct {
    const char* method;
    const char* file;
  } dumps[] = {{"SaveDump", "TarvexService.Manual"}, {"SaveFullDump", "TarvexService.Full.Manual"}};
  for (const auto& dump : dumps) {
    // Each dump method replies with 0, and its file must exist, be non-empty and have mode 0600.
    EXPECT_EQ(Ask(client, dump.method), std::make_pair(0, std::string("0\n"))) << dump.method;
    EXPECT_TRUE(fs::is_regular_file(folder / dump.file)) << dump.method;
    EXPECT_GT(fs::file_size(folder / dump.file), 0u) << dump.method;
    EXPECT_EQ(Mode(folder / dump.file), 0600u) << dump.method;
  }
  // Both folders created for the dumps get mode 0700.
  for (const fs::path& each : {wer / "1.0.0.0", folder}) EXPECT_EQ(Mode(each), 0700u) << each;
  EXPECT_TRUE(WaitForLogLine(Log(), "Saving dump file to .*TarvexService\\.Full\\.Manual"));

  const auto unknown = Ask(client, "Foo");
  // An unknown method gets error 127 with its name in the text.
  EXPECT_EQ(unknown.first, 127);
  EXPECT_TRUE(unknown.second.starts_with("Method not found (Foo).")) << unknown.second;
  client->Stop();
}

TEST_F(UninstallerPipeTest, AnotherUsersRequestsAreRefusedBeforeAnythingHappens) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account's client";
  // Lets the other account traverse the temporary root so its client can reach the pipe.
  fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  ASSERT_TRUE(Start());
  std::vector<std::string> requests;
  // Each request is three strings: service, method and JSON parameters.
  for (const char* method : {"SaveDump", "SaveFullDump", "InvokeUninstall", "InvokeUninstallWithYocParameter"})
    requests.insert(requests.end(), {"uninstaller", method, "{}"});
  const auto lines = RequestsAs(65534, requests);
  ASSERT_EQ(lines.size(), 4u);
  // Every request is refused with error 5, and no dump folder, uninstaller log or uninstall log
  // line appears.
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("error 5 Administrator rights required")) << line;
  EXPECT_FALSE(fs::exists(m_root.DriveC() / "ProgramData" / "Tarvex SDK WER"));
  EXPECT_FALSE(fs::exists(UninstallerLog()));
  EXPECT_EQ(CountMatching(LogMessages(Log()), "Invoked uninstallation"), 0u);
}

}  // namespace
