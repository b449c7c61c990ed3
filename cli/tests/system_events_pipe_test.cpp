// The "systemevents" service of the installed, running service, driven over
// the pipe: its notifier switches, and a USB volume plugged into the machine
// reaching subscribers as "DeviceArrival".
#include "cli/tests/tarvex_exe_fixture.h"

#include "platform/devices/arrival.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

// The service name given to every request, refusal and subscription in these tests.
const char* const kSystemEvents = "systemevents";

class SystemEventsPipeTest : public TarvexExeTest {
 protected:
  void Start() {
    // Created only on the first Start, so a second Start after EndProcess reuses the same entry
    // instead of running sc create again.
    if (!m_service) m_service = CreateTarvexService();
    ASSERT_TRUE(m_service);
    m_pid = StartRunning(m_service.get());
    ASSERT_NE(m_pid, 0u);
    m_client = Messaging::ConnectToServer(kPipe, "1.0");
    ASSERT_TRUE(m_client);
  }
  void TearDown() override {
    if (m_client) m_client->Stop();
    // m_pid is 0 after EndProcess, so an instance the test already ended is not killed twice.
    if (m_pid) ::kill(static_cast<pid_t>(m_pid), SIGKILL);
    if (m_service) WaitUntilGone(m_service.get());
  }
  fs::path Log() const { return LogsFolder() / "TarvexService.log"; }
  // With the default "null" payload the request carries a JSON null; a refused request throws
  // std::system_error, as the test below relies on.
  Json::Value Send(const char* method, const std::string& payload = "null") {
    return m_client->SendRequest(kSystemEvents, method, ParseJson(payload));
  }

  ScPtr m_service;
  DWORD m_pid = 0;
  std::shared_ptr<Messaging::Messenger> m_client;
};

// Covers the defaults (USB on, process start and exit off), 1 converting to true, a missing
// "value" reading as false, a string being refused without a change, case-sensitive method names,
// and the USB switch lasting across a restart.
TEST_F(SystemEventsPipeTest, SwitchesAnswerConvertRefuseAndLastAcrossARestart) {
  Start();
  EXPECT_EQ(Send("GetUsbNotifierActive"), ParseJson(R"({"result":true})"));
  EXPECT_EQ(Send("GetProcessStartNotifierActive"), ParseJson(R"({"result":false})"));
  EXPECT_EQ(Send("GetProcessExitNotifierActive"), ParseJson(R"({"result":false})"));
  Send("SetProcessExitNotifierActive", R"({"value":1})");
  EXPECT_EQ(Send("GetProcessExitNotifierActive"), ParseJson(R"({"result":true})"));
  Send("SetProcessExitNotifierActive", "{}");
  EXPECT_EQ(Send("GetProcessExitNotifierActive"), ParseJson(R"({"result":false})"));
  try {
    Send("SetProcessExitNotifierActive", R"({"value":"true"})");
    ADD_FAILURE() << "a text is not a truth value";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("Value is not convertible to bool."), std::string::npos) << e.what();
  }
  EXPECT_EQ(Send("GetProcessExitNotifierActive"), ParseJson(R"({"result":false})"));
  // Lower-case "get" is not a known method: the refusal carries code 127.
  const auto unknown = Refusal(m_client, kSystemEvents, "getUsbNotifierActive");
  EXPECT_EQ(unknown.first, 127);
  EXPECT_NE(unknown.second.find("Method not found (getUsbNotifierActive)."), std::string::npos) << unknown.second;

  // Switched off before the process ends, so the restarted instance must take the value from what
  // the first one kept.
  Send("SetUsbNotifierActive", R"({"value":false})");
  m_client->Stop();
  m_client.reset();
  // EndProcess turns restart actions off first, so the service manager does not start the instance
  // again and race the Start below.
  EndProcess(m_service.get(), m_pid);
  m_pid = 0;
  // The next start's line, not this one's, tells that the pipe is up again.
  fs::remove(Log());
  Start();
  EXPECT_EQ(Send("GetUsbNotifierActive"), ParseJson(R"({"result":false})"));
}

TEST_F(SystemEventsPipeTest, AnotherAccountsClientReadsButCannotSwitch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account's client";
  // Lets other accounts traverse the temporary root, so the client running as uid 65534 can get
  // through it.
  fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  Start();
  const auto answers = RequestsAs(65534, {kSystemEvents, "SetProcessStartNotifierActive", R"({"value": true})",
                                          kSystemEvents, "GetProcessStartNotifierActive", "null"});
  ASSERT_EQ(answers.size(), 2u);
  // The set is refused with code 5, while the get still answers, and false shows the set had no
  // effect.
  EXPECT_TRUE(answers[0].starts_with("error 5 ")) << answers[0];
  EXPECT_EQ(answers[1], "ok {\"result\":false}");
}

Platform::Drive UsbStick(wchar_t letter, const wchar_t* volume) {
  // The serial 0x1A2B3C4 is 27440068 in decimal and is logged as "01a2-b3c4", as the arrival test
  // checks.
  Platform::Drive drive{letter, DRIVE_REMOVABLE, L"\\Device\\HarddiskVolume9", volume, 0x1A2B3C4};
  drive.label = L"STICK";
  drive.fileSystem = L"FAT32";
  drive.storage = Platform::Drive::Storage{7, "Generic", "Flash Disk", "8.07", "0123456789"};
  return drive;
}

// A disk node and a USB node sharing one container id; the USB instance id carries the VID 1234
// and PID ABCD that the arrival reports.
std::vector<Platform::DeviceNode> StickNodes(std::uint32_t container) {
  Platform::DeviceNode disk;
  disk.instanceId = L"USBSTOR\\DISK&VEN_GENERIC&PROD_FLASH_DISK&REV_8.07\\0123456789&0";
  disk.classGuid = GUID_DEVCLASS_DISKDRIVE;
  disk.containerId = GUID{container, 7, 7, {}};
  Platform::DeviceNode usb;
  usb.instanceId = L"USB\\VID_1234&PID_ABCD\\0123456789";
  usb.classGuid = GUID{0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
  usb.containerId = disk.containerId;
  usb.friendlyName = L"USB Flash Disk";
  return {disk, usb};
}

TEST_F(SystemEventsPipeTest, APluggedInUsbStickIsAnnouncedAndAReadOnlyOneIsNot) {
  // The usage event of an arrival goes to the track endpoint.
  LoopbackHttpServer endpoint;
  endpoint.AnswerStatus(200);
  // TrackAt writes Mixpanel.Host into Tarvex.json, so it comes before Start.
  ASSERT_TRUE(TrackAt(endpoint));
  Start();
  // Subscribed before any volume is plugged in, so no arrival can be missed.
  Subscriber subscriber(m_client, {"DeviceArrival"}, kSystemEvents);
  auto readOnly = UsbStick(L'F', L"{f0000000-0000-0000-0000-00000000000f}");
  readOnly.flags = FILE_READ_ONLY_VOLUME;
  EXPECT_EQ(Platform::PlugInVolume(readOnly, {}), 1);
  // The doubled escapes leave the regex \[F:\\\], which matches the literal text "[F:\]".
  ASSERT_TRUE(WaitForLogLine(Log(), "Device notification is \\[NOT SENT\\] for Device info \\[F:\\\\\\]: .*"))
      << ReadText(Log());

  EXPECT_EQ(Platform::PlugInVolume(UsbStick(L'E', L"{e0000000-0000-0000-0000-00000000000e}"), StickNodes(5)), 1);
  // The first event is E's, since the read-only F produced none.
  const Json::Value data = subscriber.Wait("DeviceArrival")["data"];
  EXPECT_EQ(data["rootPath"], "E:\\");
  EXPECT_EQ(data["fileSystem"], "FAT32");
  EXPECT_EQ(data["serialNumber"].asUInt(), 27440068u);
  EXPECT_EQ(data["deviceVendorId"], "1234");
  EXPECT_EQ(data["deviceProductId"], "ABCD");
  EXPECT_EQ(data["friendlyName"], "USB Flash Disk");
  EXPECT_TRUE(WaitForLogLine(Log(), "Device notification is \\[SENT\\] for Device info \\[E:\\\\\\]: .*"));
  EXPECT_NE(ReadText(Log()).find("VolumeSerial: 01a2-b3c4"), std::string::npos);
  ASSERT_TRUE(WaitForPostedEvent(endpoint, "TVX Device Arrival")) << ReadText(Log());
  std::string posted;
  for (const auto& request : endpoint.Requests())
    if (request.body.find("TVX Device Arrival") != std::string::npos) posted = request.body;
  EXPECT_NE(posted.find(R"("USB - Device Vendor Id":"1234")"), std::string::npos) << posted;

  // The volume broadcast names its drives by their letters.
  EXPECT_EQ(Platform::PlugInVolume(UsbStick(L'G', L"{90000000-0000-0000-0000-000000000009}"), {}, true), 1);
  // Two events in all: E and G, never F.
  EXPECT_TRUE(subscriber.Wait("DeviceArrival", 2)["data"]["rootPath"] == "G:\\");
  EXPECT_EQ(subscriber.Count("DeviceArrival"), 2u);
}

TEST_F(SystemEventsPipeTest, WithTheUsbNotifierOffAnArrivalIsIgnored) {
  Start();
  Send("SetUsbNotifierActive", R"({"value":false})");
  // Subscribed after the switch is off, so an arrival while it is off has a subscriber that could
  // see it.
  Subscriber subscriber(m_client, {"DeviceArrival"}, kSystemEvents);
  EXPECT_EQ(Platform::PlugInVolume(UsbStick(L'E', L"{e0000000-0000-0000-0000-00000000000e}"), StickNodes(5)), 1);
  // The control returns once the handler has read the switch.
  Send("SetUsbNotifierActive", R"({"value":true})");
  EXPECT_EQ(Platform::PlugInVolume(UsbStick(L'H', L"{80000000-0000-0000-0000-000000000008}"), {}), 1);
  EXPECT_EQ(subscriber.Wait("DeviceArrival")["data"]["rootPath"], "H:\\");
  // One event only, H's: E, plugged in while the switch was off, was never delivered.
  EXPECT_EQ(subscriber.Count("DeviceArrival"), 1u);
  // No "Device info [E:" line either, so the arrival of E was not logged at all.
  EXPECT_EQ(ReadText(Log()).find("Device info [E:"), std::string::npos);
}

}  // namespace
