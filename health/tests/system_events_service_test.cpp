/*
 * Tests SystemEventsService: its notifier switches through HandleMessage, their persistence in the
 * app settings storage, process event publication, and volume arrivals. AdminChecker records each
 * admin check and can refuse it. EventLog collects published events under a mutex and lets a test
 * wait for a count. The service is built with VolumeSources, a lookup by unit mask and a lookup by
 * interface name. ProcessVolumesData calls these on worker threads, which the service's
 * destruction waits for. Tests compare published events and log lines by exact text.
 */
#include "health/system_events_service.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/json_storage.h"
#include "common/testing/error_of.h"
#include "common/testing/log_capture.h"
#include "platform/services/device_notification.h"
#include "platform/testing/temp_root.h"

namespace Velqa::Tarvex {
namespace {

using Logging::Testing::LogCapture;

// Only CheckAdminAction records or refuses anything. The other checks accept every call.
class AdminChecker : public Messaging::IRequestSecurityChecker {
 public:
  void CheckSecureAction(std::uint32_t, const std::string&) override {}
  void CheckUninstallRequest(std::uint32_t, const std::string&, const std::string&) override {}
  void CheckAdminAction(std::uint32_t pid, const std::string& operation) override {
    seen.push_back(operation);
    // Code 5 with this message mimics a Windows access-denied failure.
    if (refuse) throw std::system_error(std::error_code(5, std::system_category()), "Access is denied.");
    (void)pid;
  }
  void RequireAdministrator(std::uint32_t, const std::string&) override {}
  void RequireTrustedProcess(std::uint32_t, const std::string&) override {}
  bool refuse = false;
  std::vector<std::string> seen;
};

// With no indentation the output is one line. jsoncpp keeps object members sorted by key, which
// fixes the order in the expected strings.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Parse errors are ignored; "null" and "{}" give a null and an empty object.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

// Events the service published, from any thread.
struct EventLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;

  // Each publication is stored and waiters are woken while the lock is held. The sink returns 1
  // for every call.
  Messaging::EventSink Sink() {
    return [this](const std::string& service, const std::string& event, const Json::Value& data) {
      std::lock_guard lock(mutex);
      events.push_back(service + " " + event + " " + Compact(data));
      changed.notify_all();
      return 1;
    };
  }
  // Returns after 30 seconds even if fewer events arrived, so callers check the size.
  std::vector<std::string> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= count; });
    return events;
  }
};

class SystemEvents : public ::testing::Test {
 protected:
  Platform::Testing::TempSystemRoot root;
  std::shared_ptr<AdminChecker> checker = std::make_shared<AdminChecker>();

  // The checker is set after construction; a test may later clear it.
  std::unique_ptr<SystemEventsService> Make(VolumeSources sources = {}) {
    auto service = std::make_unique<SystemEventsService>(std::move(sources));
    service->securityChecker = checker;
    return service;
  }
  // Passes pid 42 and false for the last argument.
  static std::string Call(SystemEventsService& service, const std::string& method, const std::string& parameters) {
    return Compact(service.HandleMessage(method, Parse(parameters), 42, false));
  }
};

// The defaults are USB on and both process notifiers off. jsoncpp's bool conversion decides each
// value: a missing or null value is false, and any nonzero number, 2.5 included, is true.
TEST_F(SystemEvents, SwitchesAnswerTheirDefaultsAndConvertValuesByTheJsonRules) {
  auto service = Make();
  EXPECT_EQ(Call(*service, "GetUsbNotifierActive", "null"), R"({"result":true})");
  EXPECT_EQ(Call(*service, "GetProcessStartNotifierActive", "null"), R"({"result":false})");
  EXPECT_EQ(Call(*service, "GetProcessExitNotifierActive", "null"), R"({"result":false})");

  const struct {
    const char* parameters;
    bool expected;
  } cases[] = {{R"({"value":1})", true}, {"{}", false}, {R"({"value":true})", true},
               {R"({"value":null})", false}, {R"({"value":2.5})", true}, {R"({"value":0})", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Call(*service, "SetProcessExitNotifierActive", c.parameters), "null") << c.parameters;
    EXPECT_EQ(service->GetProcessExitNotifierActive(), c.expected) << c.parameters;
    // The default is the opposite of the expected value, so a value that was never stored fails
    // the check.
    EXPECT_EQ(GetAppSettingsStorage().Get("ProcessExitNotifierActive", !c.expected), c.expected) << c.parameters;
  }
  Call(*service, "SetProcessExitNotifierActive", R"({"value":1})");
  // Strings, arrays and objects fail conversion with jsoncpp's message and leave the stored true
  // in place.
  for (const char* bad : {R"({"value":"true"})", R"({"value":[1]})", R"({"value":{}})"}) {
    EXPECT_EQ(Testing::ErrorOf([&] { Call(*service, "SetProcessExitNotifierActive", bad); }),
              "Value is not convertible to bool.")
        << bad;
    EXPECT_TRUE(service->GetProcessExitNotifierActive()) << bad;
    EXPECT_TRUE(GetAppSettingsStorage().Get("ProcessExitNotifierActive", false)) << bad;
  }
  // 6 cases + 1 + 3 bad values = 10 checks. The admin check runs even for calls whose conversion
  // then fails.
  EXPECT_EQ(checker->seen.size(), 10u);
  for (const auto& operation : checker->seen) EXPECT_EQ(operation, "configuration.change");
}

TEST_F(SystemEvents, MethodNamesAreExactAndSettersAreChecked) {
  auto service = Make();
  try {
    // Method names compare case-sensitively; an unknown one throws code 127 with a message that
    // starts with its name.
    Call(*service, "getUsbNotifierActive", "null");
    FAIL() << "a name in another case is unknown";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 127);
    EXPECT_EQ(std::string(e.what()).rfind("Method not found (getUsbNotifierActive).", 0), 0u) << e.what();
  }
  // A refused setter throws and changes nothing, while getters skip the checker.
  checker->refuse = true;
  EXPECT_THROW(Call(*service, "SetUsbNotifierActive", R"({"value":false})"), std::system_error);
  EXPECT_TRUE(service->GetUsbNotifierActive());
  EXPECT_EQ(Call(*service, "GetUsbNotifierActive", "null"), R"({"result":true})") << "reading stays open";
  // With no checker at all, setters fail with code 5 and nothing reaches the storage.
  service->securityChecker = nullptr;
  try {
    Call(*service, "SetProcessStartNotifierActive", R"({"value":true})");
    FAIL() << "without a checker a setter is refused";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 5);
  }
  EXPECT_FALSE(service->GetProcessStartNotifierActive());
  EXPECT_FALSE(GetAppSettingsStorage().HasKey("ProcessStartNotifierActive"));
}

TEST_F(SystemEvents, ASwitchLastsIntoTheNextInstance) {
  Call(*Make(), "SetUsbNotifierActive", R"({"value":false})");
  Call(*Make(), "SetProcessStartNotifierActive", R"({"value":true})");
  // Both switches come from storage written by the earlier instances. This lookup fails the test
  // if it is ever called.
  auto next = Make({[](std::uint32_t) -> std::vector<VolumeData> {
                      ADD_FAILURE() << "an arrival with the USB notifier off is ignored";
                      return {};
                    },
                    nullptr});
  EXPECT_FALSE(next->GetUsbNotifierActive());
  EXPECT_TRUE(next->GetProcessStartNotifierActive());
  // Unit mask 0x10 announces one volume arrival. With the USB notifier off, the lookup must not
  // run.
  DEV_BROADCAST_VOLUME volume{sizeof(volume), DBT_DEVTYP_VOLUME, 0, 0x10, 0};
  next->ProcessVolumesData(&volume);
}

// With a notifier off, sends are dropped without logging. With it on but no sink installed, one
// send logs once and does not throw. After the sink is installed, exactly the start and exit
// events are published, and the start after switching off is dropped.
TEST_F(SystemEvents, ProcessEventsGoOutOnlyWhileTheirNotifierIsOn) {
  LogCapture log;
  EventLog events;
  auto service = Make();
  const ProcessStartNotification started{4242, 1, "C:\\Windows\\notepad.exe", "S-1-5-18"};
  service->SendProcessStartNotification(started);
  service->SendProcessExitNotification(4242);
  service->SetProcessStartNotifierActive(true);
  service->SetProcessExitNotifierActive(true);
  EXPECT_NO_THROW(service->SendProcessStartNotification(started)) << "before the sink is installed";
  EXPECT_EQ(log.Count("Send process"), 1u);
  log.Clear();
  service->SetEventCallback(events.Sink());
  service->SendProcessStartNotification(started);
  service->SendProcessExitNotification(4242);
  service->SetProcessStartNotifierActive(false);
  service->SendProcessStartNotification(started);
  EXPECT_EQ(events.WaitFor(2),
            (std::vector<std::string>{
                R"(systemevents ProcessStart {"data":{"parentPid":1,"pid":4242,"processPath":"C:\\Windows\\notepad.exe","sid":"S-1-5-18"}})",
                R"(systemevents ProcessExit {"data":{"pid":4242}})"}));
  EXPECT_EQ(log.Count("Send process start notification. Data: Path 'C:\\Windows\\notepad.exe', Pid '4242', Sid "
                      "'S-1-5-18', Parent pid '1'"),
            1u);
  EXPECT_EQ(log.Count("Send process exit notification. Data: Pid '4242'"), 1u);
}

// Busy type 7 with drive type 2 is the volume kind that gets announced. Serial 0x1A2B3C4 is
// 27440068 in decimal and is logged as 01a2-b3c4.
VolumeData UsbStick(const wchar_t* root) {
  VolumeData volume;
  volume.rootPath = root;
  volume.volumeName = L"STICK";
  volume.fileSystemName = L"FAT32";
  volume.volumeSerialNumber = 0x1A2B3C4;
  volume.busType = 7;
  volume.driveType = 2;
  volume.deviceVendorId = L"1234";
  volume.deviceProductId = L"ABCD";
  return volume;
}

TEST_F(SystemEvents, ArrivalsReachTheirLookupOnAWorkerAndOnlyUsbVolumesAreAnnounced) {
  LogCapture log;
  EventLog events;
  std::promise<std::wstring> name;
  std::promise<std::uint32_t> mask;
  // Mask 0x14 has bits 2 and 4 set. Both lookups run on workers, so the promises carry their
  // arguments back. Of the returned volumes, only E: is expected to be announced. C: is read-only,
  // F: has drive type 5, G: has file system "ntfs" and H: has drive type 4, so each is rejected.
  auto service = Make({[&](std::uint32_t unitMask) {
                         mask.set_value(unitMask);
                         auto readOnly = UsbStick(L"C:\\");
                         readOnly.readOnly = true;
                         return std::vector<VolumeData>{readOnly, UsbStick(L"E:\\")};
                       },
                       [&](const std::wstring& interfaceName) {
                         name.set_value(interfaceName);
                         auto cdrom = UsbStick(L"F:\\"), lower = UsbStick(L"G:\\"), remote = UsbStick(L"H:\\");
                         cdrom.driveType = 5;
                         lower.fileSystemName = L"ntfs";
                         remote.driveType = 4;
                         return std::vector<VolumeData>{cdrom, lower, remote};
                       }});
  service->SetEventCallback(events.Sink());

  DEV_BROADCAST_VOLUME volume{sizeof(volume), DBT_DEVTYP_VOLUME, 0, 0x14, 0};
  service->ProcessVolumesData(&volume);
  EXPECT_EQ(mask.get_future().get(), 0x14u);
  const auto published = events.WaitFor(1);
  ASSERT_EQ(published.size(), 1u);
  const Json::Value data = Parse(published[0].substr(std::strlen("systemevents DeviceArrival ")))["data"];
  EXPECT_EQ(data["rootPath"].asString(), "E:\\");
  EXPECT_EQ(data["serialNumber"].asUInt(), 27440068u);

  const std::wstring interfaceName = L"\\\\?\\STORAGE#Volume#{x}#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";
  std::vector<unsigned char> bytes(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                                   (interfaceName.size() + 1) * sizeof(WCHAR));
  DEV_BROADCAST_DEVICEINTERFACE_W head{static_cast<DWORD>(bytes.size()), DBT_DEVTYP_DEVICEINTERFACE, 0,
                                       GUID_DEVINTERFACE_VOLUME, {0}};
  std::memcpy(bytes.data(), &head, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name));
  std::memcpy(bytes.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name), interfaceName.c_str(),
              (interfaceName.size() + 1) * sizeof(WCHAR));
  service->ProcessVolumesData(bytes.data());
  EXPECT_EQ(name.get_future().get(), interfaceName);
  // Header type 3 is neither a volume nor a device interface, and it is ignored like nullptr.
  DEV_BROADCAST_HDR other{sizeof(other), 3, 0};
  service->ProcessVolumesData(&other);
  service->ProcessVolumesData(nullptr);
  // Destruction waits for the workers, so afterwards all logging is done and still just one event
  // was published.
  service.reset();  // waits for the workers

  EXPECT_EQ(events.WaitFor(1).size(), 1u);
  for (const char* root : {"C:\\", "F:\\", "G:\\", "H:\\"})
    EXPECT_EQ(log.Count(std::string("Device notification is [NOT SENT] for Device info [") + root + "]"), 1u) << root;
  EXPECT_EQ(log.Count("Device notification is [SENT] for Device info [E:\\]: \n       VolumeName: STICK, VolumeSerial: "
                      "01a2-b3c4, FileSystem: FAT32, "),
            1u);
}

TEST_F(SystemEvents, AFailedPublicationLeavesTheNextVolumeToBePublished) {
  LogCapture log;
  EventLog events;
  std::promise<void> done;
  // Both volumes come from one arrival. The first publication throws, and the failure must be
  // logged without stopping F: from being published.
  auto service = Make({[&](std::uint32_t) {
                         return std::vector<VolumeData>{UsbStick(L"E:\\"), UsbStick(L"F:\\")};
                       },
                       nullptr});
  auto sink = events.Sink();
  bool first = true;
  service->SetEventCallback([&](const std::string& s, const std::string& e, const Json::Value& d) {
    if (std::exchange(first, false)) throw std::runtime_error("client gone");
    return sink(s, e, d);
  });
  DEV_BROADCAST_VOLUME volume{sizeof(volume), DBT_DEVTYP_VOLUME, 0, 0x30, 0};
  service->ProcessVolumesData(&volume);
  const auto published = events.WaitFor(1);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_NE(published[0].find(R"("rootPath":"F:\\")"), std::string::npos);
  service.reset();
  EXPECT_EQ(log.Count("Failed to send volume notification: client gone"), 1u);
}

TEST_F(SystemEvents, AStopWaitsAboutTenSecondsForABusyWorkerThatThenTouchesNothingFreed) {
  LogCapture log;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  // The lookup blocks until release, keeping its worker busy through the service's destruction.
  auto service = Make({[&, released](std::uint32_t) {
                         released.wait();
                         return std::vector<VolumeData>{UsbStick(L"E:\\")};
                       },
                       nullptr});
  EventLog events;
  service->SetEventCallback(events.Sink());
  DEV_BROADCAST_VOLUME volume{sizeof(volume), DBT_DEVTYP_VOLUME, 0, 0x10, 0};
  service->ProcessVolumesData(&volume);
  const auto start = std::chrono::steady_clock::now();
  service.reset();
  // Destruction gives up after about ten seconds, logs the timeout and returns while the worker is
  // still blocked.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(log.Count("SystemEventsService: timeout reached while waiting for all threads to finish."), 1u);
  release.set_value();
  // The worker now finds the sink released and says so.
  for (int i = 0; i < 300 && log.Count("Failed to send volume notification") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log.Count("Failed to send volume notification: no event sink"), 1u);
  EXPECT_TRUE(events.events.empty());
}

}  // namespace
}  // namespace Velqa::Tarvex
