/*
 * Serves the "systemevents" requests and publishes process starts, process exits and arrived
 * storage volumes to a host-installed event sink. The stub turns request names into getter or
 * setter calls on three notifier switches, and only the setters pass an admin check. The service
 * keeps each switch in an atomic that is seeded from, and written back to, the app settings
 * storage. Process notifications are published on the caller's thread. Volume broadcasts are
 * handed to detached worker threads that look up the volumes and announce each writable, supported
 * one. All mutable data sits in a shared State, so a worker that outlives the service still finds
 * it alive.
 */
#include "health/system_events_service.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "common/json_storage.h"
#include "common/logging.h"
#include "common/usage_event_tracker.h"
#include "health/device_broadcast.h"
#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "platform/core/win_errors.h"
#include "service/request_check.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");
// kName is both what GetName reports and the source name passed to the sink on every publish.
const std::string kName = "systemevents";
const char* const kUsbKey = "UsbNotifierActive";
const char* const kProcessStartKey = "ProcessStartNotifierActive";
const char* const kProcessExitKey = "ProcessExitNotifierActive";
// Upper bound for the destructor's polling loop.
constexpr auto kWorkerWait = std::chrono::seconds(10);

// The reply shape for the three getters is {"result": value}.
Json::Value Result(bool value) {
  Json::Value answer(Json::objectValue);
  answer["result"] = value;
  return answer;
}

// The setting is persisted before the atomic changes. exchange is used only as a store, and the
// previous value is discarded.
void Store(const char* key, bool value, std::atomic<bool>& flag) {
  GetAppSettingsStorage().Set(key, value);
  flag.exchange(value);
}

// The textual fields come from the volume's JSON form. The serial number, read-only flag, vendor,
// product and device serial number are read straight from the VolumeData.
UsageEventProperties ArrivalProperties(const VolumeData& volume, const Json::Value& object) {
  return {
      {"USB - Volume Name", object["volumeName"].asString()},
      {"USB - Volume File System", object["fileSystem"].asString()},
      {"USB - Volume Serial Number", std::to_string(volume.volumeSerialNumber)},
      {"USB - Volume Creation Time", object["volumeCreationTime"].asString()},
      {"USB - Volume ReadOnly", volume.readOnly ? "true" : "false"},
      {"USB - Friendly Name", object["friendlyName"].asString()},
      {"USB - Vendor Name", volume.vendor},
      {"USB - Product Name", volume.product},
      {"USB - Device Serial Number", volume.deviceSerialNumber},
      {"USB - Device Vendor Id", object["deviceVendorId"].asString()},
      {"USB - Device Product Id", object["deviceProductId"].asString()},
      {"USB - Device Last Arrival Time", object["lastArrivalTime"].asString()},
  };
}

}  // namespace

const std::string& SystemEventsStub::GetName() const { return kName; }

Json::Value SystemEventsStub::HandleMessage(const std::string& method, const Json::Value& parameters,
                                            std::uint32_t clientPid, bool replayed) {
  // Getters answer without any security check; only the setter path below reaches RunRequestCheck.
  if (method == "GetUsbNotifierActive") return Result(GetUsbNotifierActive());
  if (method == "GetProcessStartNotifierActive") return Result(GetProcessStartNotifierActive());
  if (method == "GetProcessExitNotifierActive") return Result(GetProcessExitNotifierActive());
  using Setter = void (SystemEventsStub::*)(bool);
  // The setter stays null for any name not listed. The names are distinct, so at most one
  // assignment takes effect.
  Setter setter = nullptr;
  if (method == "SetUsbNotifierActive") setter = &SystemEventsStub::SetUsbNotifierActive;
  if (method == "SetProcessStartNotifierActive") setter = &SystemEventsStub::SetProcessStartNotifierActive;
  if (method == "SetProcessExitNotifierActive") setter = &SystemEventsStub::SetProcessExitNotifierActive;
  if (!setter) {
    // An unknown name is reported with the Win32 code ERROR_PROC_NOT_FOUND in the system_error.
    throw std::system_error(std::error_code(static_cast<int>(ERROR_PROC_NOT_FOUND), Platform::Win32Category()),
                            "Method not found (" + method + ").");
  }
  // The switches decide whether process paths and user SIDs are published.
  RunRequestCheck(securityChecker, &Messaging::IRequestSecurityChecker::CheckAdminAction, clientPid,
                  "configuration.change", replayed);
  // With jsoncpp, a missing "value" member reads as null, and asBool gives false, so such a
  // request turns the switch off.
  const bool value = parameters["value"].asBool();
  (this->*setter)(value);
  // Setters answer with a null JSON value.
  return Json::Value();
}

// The lock is held shared while the sink runs, so publishers on several threads may call it
// together. SetEventCallback and the destructor must wait for exclusive access and cannot swap the
// sink in mid-call.
bool SystemEventsService::State::Publish(const std::string& event, const Json::Value& payload) {
  std::shared_lock lock(sinkLock);
  if (!sink) return false;
  sink(kName, event, payload);
  return true;
}

// With nothing stored, the USB switch defaults to on and both process switches default to off.
SystemEventsService::SystemEventsService(VolumeSources sources) : m_state(std::make_shared<State>()) {
  m_state->sources = std::move(sources);
  auto& settings = GetAppSettingsStorage();
  m_state->usb = settings.Get(kUsbKey, true);
  m_state->processStart = settings.Get(kProcessStartKey, false);
  m_state->processExit = settings.Get(kProcessExitKey, false);
}

SystemEventsService::~SystemEventsService() {
  const auto start = std::chrono::steady_clock::now();
  // The loop polls every 100 ms. StartWorker raises the count before a thread exists, and each
  // thread lowers it when done.
  while (m_state->workers.load() != 0) {
    if (std::chrono::steady_clock::now() - start > kWorkerWait) {
      Logging::LogWarning(g_log, "SystemEventsService: timeout reached while waiting for all threads to finish.");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A worker still running after the timeout holds its own shared_ptr to State. Its later Publish
  // calls find no sink and return false, so its arrivals are logged as failures instead of being
  // sent.
  std::unique_lock lock(m_state->sinkLock);
  m_state->sink = nullptr;
}

void SystemEventsService::SetEventCallback(Messaging::EventSink sink) {
  std::unique_lock lock(m_state->sinkLock);
  m_state->sink = std::move(sink);
}

bool SystemEventsService::GetUsbNotifierActive() { return m_state->usb.load(); }
void SystemEventsService::SetUsbNotifierActive(bool active) { Store(kUsbKey, active, m_state->usb); }
bool SystemEventsService::GetProcessStartNotifierActive() { return m_state->processStart.load(); }
void SystemEventsService::SetProcessStartNotifierActive(bool active) {
  Store(kProcessStartKey, active, m_state->processStart);
}
bool SystemEventsService::GetProcessExitNotifierActive() { return m_state->processExit.load(); }
void SystemEventsService::SetProcessExitNotifierActive(bool active) {
  Store(kProcessExitKey, active, m_state->processExit);
}

// These lookups call the injected sources directly and synchronously, without checking the USB
// switch.
std::vector<VolumeData> SystemEventsService::GetVolumesFromUnitMask(std::uint32_t unitMask) {
  return m_state->sources.fromUnitMask(unitMask);
}

std::vector<VolumeData> SystemEventsService::GetVolumesFromDeviceInterface(const std::wstring& interfaceName) {
  return m_state->sources.fromDeviceInterface(interfaceName);
}

// When the switch is off, the method returns before logging or building anything. Otherwise the
// payload is {"data": {pid, parentPid, processPath, sid}}.
void SystemEventsService::SendProcessStartNotification(const ProcessStartNotification& process) {
  if (!m_state->processStart.load()) return;
  Logging::LogDebug(g_log, "Send process start notification. Data: Path '{}', Pid '{}', Sid '{}', Parent pid '{}'",
                    process.path, process.processId, process.sid, process.parentProcessId);
  Json::Value data(Json::objectValue);
  data["pid"] = Json::UInt(process.processId);
  data["parentPid"] = Json::UInt(process.parentProcessId);
  data["processPath"] = process.path;
  data["sid"] = process.sid;
  Json::Value payload(Json::objectValue);
  payload["data"] = std::move(data);
  // Before the host installs the sink the event has nowhere to go.
  m_state->Publish("ProcessStart", payload);
}

void SystemEventsService::SendProcessExitNotification(std::uint32_t processId) {
  if (!m_state->processExit.load()) return;
  Logging::LogDebug(g_log, "Send process exit notification. Data: Pid '{}'", processId);
  Json::Value payload(Json::objectValue);
  // jsoncpp's operator[] creates the nested "data" object, giving {"data": {"pid": n}}.
  payload["data"]["pid"] = Json::UInt(processId);
  m_state->Publish("ProcessExit", payload);
}

void SystemEventsService::ProcessVolumesData(LPVOID data) {
  // Besides the switch, a null broadcast pointer is ignored. Broadcast types other than Volume and
  // DeviceInterface start no worker.
  if (!m_state->usb.load() || !data) return;
  const DeviceBroadcast broadcast = ReadDeviceBroadcast(data);
  if (broadcast.type == DeviceBroadcast::Type::Volume) {
    // The jobs capture only the mask or the interface name by value, so the worker does not read
    // the broadcast after this call returns.
    StartWorker([mask = broadcast.unitMask](State& state) { return state.sources.fromUnitMask(mask); });
  } else if (broadcast.type == DeviceBroadcast::Type::DeviceInterface) {
    StartWorker([name = broadcast.interfaceName](State& state) { return state.sources.fromDeviceInterface(name); });
  }
}

void SystemEventsService::StartWorker(std::function<std::vector<VolumeData>(State&)> job) {
  // The count rises before the thread is created, so the destructor cannot miss a worker that has
  // not started yet. If creating the thread throws, the catch below restores the count.
  ++m_state->workers;
  try {
    // The lambda holds its own copy of the State pointer, keeping State alive after the service is
    // gone. Detaching lets ProcessVolumesData return at once.
    std::thread([state = m_state, job = std::move(job)] {
      try {
        // A std::exception from the lookup or from publishing is logged here. The decrement sits
        // after the try, so the count drops on both the success and the failure path.
        PublishVolumesData(*state, job(*state));
      } catch (const std::exception& e) {
        Logging::LogWarning(g_log, "Failed to handle volume notification: [{}]", e.what());
      }
      --state->workers;
    }).detach();
  } catch (const std::exception& e) {
    --m_state->workers;
    Logging::LogWarning(g_log, "Failed to handle volume notification: [{}]", e.what());
  }
}

// Each volume's decision is logged at Information level. Only a volume that is not read-only and
// passes IsSupportedUsbVolume is published.
void SystemEventsService::PublishVolumesData(State& state, const std::vector<VolumeData>& volumes) {
  for (const VolumeData& volume : volumes) {
    const std::string description = DescribeVolume(volume);
    const bool announced =
        !volume.readOnly && IsSupportedUsbVolume(volume.busType, volume.driveType, volume.fileSystemName);
    Logging::Log(g_log, Logging::LogSeverity::Information, "Device notification is [{}] for {}",
                 announced ? "SENT" : "NOT SENT", description);
    if (!announced) continue;
    try {
      Json::Value payload(Json::objectValue);
      payload["data"] = volume.ToJson();
      // A missing sink is turned into an exception, so the usage event is skipped and a warning is
      // logged. One volume's failure does not stop the others in the loop.
      if (!state.Publish("DeviceArrival", payload)) throw std::runtime_error("no event sink");
      // The usage properties are read from payload["data"], the same JSON that was just published.
      PostUsageEvent("TVX Device Arrival", ArrivalProperties(volume, payload["data"]), true, true, false);
    } catch (const std::exception& e) {
      Logging::LogWarning(g_log, "Failed to send volume notification: {}", e.what());
    }
  }
}

}  // namespace Velqa::Tarvex
