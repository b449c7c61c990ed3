#pragma once
// "systemevents": tells subscribed pipe clients about process starts and ends
// and about arrived storage volumes, each behind a notifier switch kept in
// "AppSettings.json".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "health/volumes.h"
#include "messaging/service.h"
#include "service/host_services.h"

namespace Velqa::Tarvex {

class SystemEventsStub : public ISystemEventsService {
 public:
  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override;
  void OnSubscribe(std::uint32_t /*clientPid*/, const std::string& /*eventName*/) override {}

  virtual bool GetUsbNotifierActive() = 0;
  virtual void SetUsbNotifierActive(bool active) = 0;
  virtual bool GetProcessStartNotifierActive() = 0;
  virtual void SetProcessStartNotifierActive(bool active) = 0;
  virtual bool GetProcessExitNotifierActive() = 0;
  virtual void SetProcessExitNotifierActive(bool active) = 0;
};

// Where an arrival's volumes come from; tests put in their own.
struct VolumeSources {
  std::function<std::vector<VolumeData>(std::uint32_t)> fromUnitMask = &Velqa::GetVolumesFromUnitMask;
  std::function<std::vector<VolumeData>(const std::wstring&)> fromDeviceInterface =
      &Velqa::GetVolumesFromDeviceInterface;
};

class SystemEventsService : public SystemEventsStub {
 public:
  explicit SystemEventsService(VolumeSources sources = {});
  // Waits at most 10 s for running arrival workers.
  ~SystemEventsService() override;
  SystemEventsService(const SystemEventsService&) = delete;
  SystemEventsService& operator=(const SystemEventsService&) = delete;

  void SetEventCallback(Messaging::EventSink sink) override;

  bool GetUsbNotifierActive() override;
  void SetUsbNotifierActive(bool active) override;
  bool GetProcessStartNotifierActive() override;
  void SetProcessStartNotifierActive(bool active) override;
  bool GetProcessExitNotifierActive() override;
  void SetProcessExitNotifierActive(bool active) override;
  virtual std::vector<VolumeData> GetVolumesFromUnitMask(std::uint32_t unitMask);
  virtual std::vector<VolumeData> GetVolumesFromDeviceInterface(const std::wstring& interfaceName);

  // Returns at once; the volumes are looked up and announced on a worker thread.
  void ProcessVolumesData(LPVOID data) override;
  void SendProcessStartNotification(const ProcessStartNotification& process) override;
  void SendProcessExitNotification(std::uint32_t processId) override;

  // Shared with the workers, so a worker that outlives the destructor's wait
  // touches nothing freed.
  struct State {
    std::shared_mutex sinkLock;  // shared while the sink is called, exclusive to replace it
    Messaging::EventSink sink;
    std::atomic<bool> usb{false};
    std::atomic<bool> processStart{false};
    std::atomic<bool> processExit{false};
    std::atomic<int> workers{0};
    VolumeSources sources;

    // False without a sink.
    bool Publish(const std::string& event, const Json::Value& payload);
  };

  static void PublishVolumesData(State& state, const std::vector<VolumeData>& volumes);

 private:
  void StartWorker(std::function<std::vector<VolumeData>(State&)> job);

  std::shared_ptr<State> m_state;
};

}  // namespace Velqa::Tarvex
