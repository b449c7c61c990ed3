/*
 * Turns changes of the "Suspended" value in the machine power file into suspend and resume
 * callbacks. One PowerWatcher, made on first use, holds the registrations and runs a polling
 * thread only while any exist. That thread rereads the file each interval and, when the value
 * changes, calls the callbacks with the lock released. Remove and the thread coordinate through
 * m_calling, m_called and m_generation. SetMachineSuspended only writes the file; watchers pick up
 * the change on their next poll.
 */
#include "platform/processes/power.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"

namespace Platform {
namespace {

// A written change reaches callbacks after about one interval plus the time it takes to read the
// file.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

std::filesystem::path PowerFile() { return MachineFolder("os") / "power.json"; }

struct Registration {
  DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS subscriber;
};

// One thread per process watches the file while anything is registered.
class PowerWatcher {
 public:
  static PowerWatcher& Instance() {
    static PowerWatcher* watcher = new PowerWatcher;  // its thread outlives static destruction
    return *watcher;
  }

  // The handle is the address of the heap record, so it stays unique while the registration lives.
  // The state is read before the thread starts, so a state that already holds at registration
  // produces no callback.
  HPOWERNOTIFY Add(const DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS& subscriber) {
    std::lock_guard lock(m_mutex);
    auto registration = std::make_unique<Registration>(Registration{subscriber});
    HPOWERNOTIFY handle = registration.get();
    m_registrations.emplace(handle, std::move(registration));
    if (!m_thread.joinable()) {
      m_suspended = MachineSuspended();
      // The thread keeps the generation it was started with. A watcher that Remove detached
      // earlier sees a newer generation and returns, so it does not run beside this one.
      m_thread = std::thread([this, generation = m_generation] { Watch(generation); });
    }
    return handle;
  }

  bool Remove(HPOWERNOTIFY handle) {
    std::unique_lock lock(m_mutex);
    const auto found = m_registrations.find(handle);
    if (found == m_registrations.end()) return false;
    // Waiting here lets the caller free the callback's context once Remove returns. On the watcher
    // thread itself, that is from inside the callback, the wait would never end.
    if (m_calling == handle && m_caller != std::this_thread::get_id())
      m_called.wait(lock, [&] { return m_calling != handle; });
    m_registrations.erase(handle);
    // The last one out ends the watcher, so no thread reads the machine past the caller's stop.
    if (m_registrations.empty() && m_thread.joinable()) {
      ++m_generation;
      m_wake.notify_all();
      std::thread watcher = std::move(m_thread);
      // The lock is released before joining, because Watch needs it to see the new generation. A
      // thread cannot join itself, hence the detach.
      lock.unlock();
      if (watcher.get_id() == std::this_thread::get_id())
        watcher.detach();
      else
        watcher.join();
    }
    return true;
  }

 private:
  void Watch(std::uint64_t generation) {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait_for(lock, kPollInterval);
      if (generation != m_generation) return;
      lock.unlock();
      const bool suspended = MachineSuspended();
      lock.lock();
      // Checked again because the file was read without the lock, and the last registration may
      // have gone meanwhile.
      if (generation != m_generation) return;
      if (suspended == m_suspended) continue;
      m_suspended = suspended;
      // For example, a change from false to true gives PBT_APMSUSPEND to each callback still
      // registered; a change back to false gives PBT_APMRESUMEAUTOMATIC.
      const ULONG type = suspended ? PBT_APMSUSPEND : PBT_APMRESUMEAUTOMATIC;
      // Handles are copied first and each is looked up again, because callbacks run unlocked and
      // may register or unregister.
      std::vector<HPOWERNOTIFY> handles;
      for (const auto& [handle, registration] : m_registrations) handles.push_back(handle);
      for (HPOWERNOTIFY handle : handles) {
        const auto found = m_registrations.find(handle);
        if (found == m_registrations.end()) continue;
        // Copied so the call needs nothing from the map while the lock is released.
        const DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS subscriber = found->second->subscriber;
        m_calling = handle;
        m_caller = std::this_thread::get_id();
        lock.unlock();
        subscriber.Callback(subscriber.Context, type, nullptr);
        lock.lock();
        m_calling = nullptr;
        m_called.notify_all();
      }
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_called;
  std::condition_variable m_wake;
  std::thread m_thread;
  std::map<HPOWERNOTIFY, std::unique_ptr<Registration>> m_registrations;
  HPOWERNOTIFY m_calling = nullptr;
  std::thread::id m_caller;
  bool m_suspended = false;
  std::uint64_t m_generation = 0;  // bumped when the last registration goes: that watcher ends
};

}  // namespace

bool MachineSuspended() {
  Json::Value root;
  // Any result other than a successful read, such as a missing or damaged file, gives false.
  if (ReadMachineJson(PowerFile(), root) != MachineFileRead::Read) return false;
  return BoolMember(root, "Suspended");
}

bool SetMachineSuspended(bool suspended) {
  Json::Value root(Json::objectValue);
  root["Suspended"] = suspended;
  return WriteMachineJson(PowerFile(), root);
}

DWORD RegisterSuspendResume(DWORD flags, HANDLE recipient, PHPOWERNOTIFY registration) {
  // The parameters are copied into the registration, so the caller's structure need not outlive
  // this call.
  const auto* subscriber = static_cast<const DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS*>(recipient);
  if (flags != DEVICE_NOTIFY_CALLBACK || !subscriber || !subscriber->Callback || !registration)
    return ERROR_INVALID_PARAMETER;
  *registration = PowerWatcher::Instance().Add(*subscriber);
  return ERROR_SUCCESS;
}

DWORD UnregisterSuspendResume(HPOWERNOTIFY registration) {
  return registration && PowerWatcher::Instance().Remove(registration) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace Platform
