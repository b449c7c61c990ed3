/*
 * Records what a behaviour-protection service is handed, so tests can read it back. The service
 * hands out its public module through GetProtectionCpp. The module counts each AddSensorInfo call
 * and, while keep is set, stores its kind and text. GetInfo stores each question and returns the
 * preset answer. The module's state is read through copies taken under its mutex, and the
 * remaining overrides return fixed values or do nothing.
 */
#pragma once
// A behaviour-protection service that records what the firewall hands it:
// sensor information through its module and the module's questions.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/host_services.h"

namespace Velqa::Tarvex::Testing {

class RecordingWardelModule : public IWardelProtectionCpp {
 public:
  DWORD GetAlertDetails(std::uint32_t, WardelAlertDetails*&) override { return kWardelNotInitialized; }
  void FreeAlertDetails(WardelAlertDetails*) override {}
  // Counts every call even when keep is false, stores a null text as an empty string, and always
  // returns 0.
  DWORD AddSensorInfo(std::uint32_t kind, const char* text) override {
    std::lock_guard guard(m_lock);
    ++m_calls;
    if (keep) m_sensorInfo.emplace_back(kind, text ? text : "");
    return 0;
  }
  std::uint64_t Calls() const {
    std::lock_guard guard(m_lock);
    return m_calls;
  }
  // Returns a copy made under the lock, so a caller can compare it while feeding goes on.
  std::vector<std::pair<std::uint32_t, std::string>> SensorInfo() const {
    std::lock_guard guard(m_lock);
    return m_sensorInfo;
  }

 private:
  mutable std::mutex m_lock;
  std::vector<std::pair<std::uint32_t, std::string>> m_sensorInfo;
  std::uint64_t m_calls = 0;

 public:
  // False: only counted, for a caller that sends many.
  bool keep = true;
};

class RecordingWardelService : public IWardelProtectionService {
 public:
  Json::Value HandleMessage(const std::string&, const Json::Value&, std::uint32_t, bool) override { return {}; }
  const std::string& GetName() const override { return m_name; }
  bool IsProtectionPermanentlyDisabled() override { return false; }
  bool InitUpdate() override { return true; }
  bool DoUpdate() override { return true; }
  bool Resume() override { return true; }
  void Start() override {}
  bool IsActive() override { return true; }
  void SignalStopEvent() override {}
  void Stop() override {}
  std::shared_ptr<IWardelProtectionCpp> GetProtectionCpp() override { return module; }
  // Returns whatever answer holds at the time, which is empty until a test sets it.
  std::string GetInfo(const std::string& request) override {
    std::lock_guard guard(m_lock);
    questions.push_back(request);
    return answer;
  }

  // Null: the module is not loaded.
  std::shared_ptr<RecordingWardelModule> module = std::make_shared<RecordingWardelModule>();
  std::string answer;
  std::vector<std::string> questions;

 private:
  std::mutex m_lock;
  std::string m_name = "wardelprotection";
};

}  // namespace Velqa::Tarvex::Testing
