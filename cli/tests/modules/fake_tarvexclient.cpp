// A client library for the unit tests of the program's update: the updater
// answers as FAKE_CLIENT_UPDATE says ("refuse": the start fails with 4320;
// "silent": no result ever; "reload": result 1 and the connection stays), and
// every subscription, unsubscription and release of the updater is appended to
// the file FAKE_CLIENT_JOURNAL.

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/tarvexclient/tarvex_client_sdk.h"

using namespace Velqa::TarvexSdk;

namespace {

// A single lock shared by every source and updater, so journal lines written by concurrent calls
// never interleave within the file.
std::mutex g_journalLock;

void Journal(const std::string& line) {
  std::lock_guard lock(g_journalLock);
  // Each call opens the file, appends one line and closes it again. With FAKE_CLIENT_JOURNAL
  // unset, nothing is written.
  if (const char* path = std::getenv("FAKE_CLIENT_JOURNAL")) std::ofstream(path, std::ios::app) << line << "\n";
}

std::string Script() {
  const char* script = std::getenv("FAKE_CLIENT_UPDATE");
  // An unset variable reads as empty and matches no script word. StartUpdate then starts without
  // ever raising a result, exactly as with "silent".
  return script ? script : "";
}

class Client final : public ITvxClient {
 public:
  void Release() override { delete this; }
  // Connect succeeds whatever timeout it is given, and the connection always reports itself up.
  int Connect(std::uint32_t) override { return 0; }
  bool IsConnected() override { return true; }
};

class Source final : public IEventSource {
 public:
  explicit Source(const char* name) : m_name(name) {}
  // Duplicates are kept: subscribing the same callback and context twice adds two entries.
  void Subscribe(EventCallback callback, void* context) override {
    std::lock_guard lock(m_lock);
    m_subscribers.emplace_back(callback, context);
    Journal(std::string("subscribe ") + m_name);
  }
  void Unsubscribe(EventCallback callback, void* context) override {
    std::lock_guard lock(m_lock);
    // std::erase removes every entry equal to the pair, so one unsubscription undoes all
    // duplicates. An unknown pair changes nothing but is still journaled.
    std::erase(m_subscribers, std::make_pair(callback, context));
    Journal(std::string("unsubscribe ") + m_name);
  }
  void Raise(const void* payload) {
    std::lock_guard lock(m_lock);
    // Callbacks run while this source's lock is held, so a callback must not call back into the
    // same source.
    for (const auto& [callback, context] : m_subscribers) callback(payload, context);
  }
  size_t Count() {
    std::lock_guard lock(m_lock);
    return m_subscribers.size();
  }

 private:
  const char* m_name;
  std::mutex m_lock;
  std::vector<std::pair<EventCallback, void*>> m_subscribers;
};

class Updater final : public IUpdater {
 public:
  void Release() override {
    // Joining first lets the "reload" thread finish raising its result before the subscriber count
    // is taken and the object is deleted.
    if (m_thread.joinable()) m_thread.join();
    // The count is what callers left subscribed on both sources. For example, one status
    // subscription and one result subscription still held give "release updater with 2
    // subscribers".
    Journal("release updater with " + std::to_string(m_status.Count() + m_result.Count()) + " subscribers");
    delete this;
  }
  int IsUpdateRunning(bool* running) override {
    *running = false;
    return 0;
  }
  // Only started is used. On refusal it is left untouched.
  int StartUpdate(const char*, bool, bool* started) override {
    const std::string script = Script();
    if (script == "refuse") return 4320;
    *started = true;
    if (script == "reload")
      m_thread = std::thread([this] {
        // The value lives on the thread's stack and is valid only for the duration of the Raise
        // call.
        const UpdateResult result = UpdateResult::SuccessReloadNeeded;
        m_result.Raise(&result);
      });
    return 0;
  }
  IEventSource* StatusEvents() override { return &m_status; }
  IEventSource* ResultEvents() override { return &m_result; }

 private:
  // These names appear in the journal, for example as "subscribe StatusChanged".
  Source m_status{"StatusChanged"};
  Source m_result{"UpdateFinished"};
  std::thread m_thread;
};

class Factory final : public IFactory {
 public:
  int CreateClient(ITvxClient** client, int) override {
    *client = new Client;
    return 0;
  }
  // Only clients and updaters can be created; every other creation fails with 50.
  int CreateTrustedProcessLauncher(ITrustedProcessLauncher**, ITvxClient*) override { return 50; }
  int CreateUpdater(IUpdater** updater, ITvxClient*) override {
    *updater = new Updater;
    return 0;
  }
  int CreateUninstaller(IUninstaller**, ITvxClient*) override { return 50; }
  void SetLogCallback(LogCallback) override {}
};

}  // namespace

extern "C" IFactory* GetTarvexClientFactory() {
  // A function-local static: every call returns the same factory, and it is never released.
  static Factory factory;
  return &factory;
}
