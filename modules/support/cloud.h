#pragma once
// What the three cloud plugin stand-ins share: they talk to no server. A plugin
// answers connectionError to Initialize until a server is configured, so an
// empty endpoint keeps the feature off; checks are answered from tables beside
// the library.

#include <cstdint>
#include <mutex>
#include <string>

#include "modules/support/call.h"
#include "modules/support/engine.h"

namespace Standin {

// The plugin's life as Initialize, Uninitialize and the commands see it.
// Status is the plugin's status enumeration (the three share their numbers).
template <typename Status>
class CloudPluginState {
 public:
  void SetServer(const char* server) {
    std::lock_guard lock(m_mutex);
    m_server = server ? server : "";
  }
  bool Initialized() {
    std::lock_guard lock(m_mutex);
    return m_initialized;
  }
  Status Initialize() {
    std::lock_guard lock(m_mutex);
    if (m_server.empty()) return Status::connectionError;
    if (m_initialized) return Status::alreadyInitialized;
    m_initialized = true;
    return Status::ok;
  }
  Status Uninitialize() {
    std::lock_guard lock(m_mutex);
    m_initialized = false;
    return Status::ok;
  }
  // Saving the cache (0) and the thread clean-up (2) have nothing to do here.
  static Status Command(std::uint32_t id) {
    return id == qirm::kPluginCommandSaveCache || id == qirm::kPluginCommandCleanupThread ? Status::ok
                                                                                         : Status::notSupported;
  }

 private:
  std::mutex m_mutex;
  std::string m_server;
  bool m_initialized = false;
};

// The engine plugin object of a cloud plugin, all but its configuration.
template <typename Interface, typename Status, typename InstanceInterface, typename Instance>
class CloudPlugin : public Released<Interface> {
 public:
  CloudPlugin(const char* module, qirm::LogComponent component, qirm::LogInterfaceV1* log)
      : Released<Interface>(module, "PluginV1.0"), m_component(component), m_log(log) {}
  Status Initialize() override {
    return Guard(Status::invalidParam, [&] {
      Call call(this->Module(), "PluginV1.2");
      const Status status = Answer(call, m_state.Initialize());
      if (status == Status::connectionError) {
        Log(m_log, qirm::LogLevel::warning, m_component, std::string(this->Module()) + ": no server is configured");
      }
      return status;
    });
  }
  Status Command(const qirm::PluginCommand* command) override {
    return Guard(Status::invalidParam, [&] {
      Call call(this->Module(), "PluginV1.4", {Arg(command ? command->id : 0)});
      return Answer(call, command ? CloudPluginState<Status>::Command(command->id) : Status::invalidParam);
    });
  }
  Status CreateInstance(InstanceInterface** instance) override {
    return Guard(Status::invalidParam, [&] {
      Call call(this->Module(), "PluginV1.5", {ArgPointer(instance)});
      if (!instance) return Answer(call, Status::invalidParam);
      *instance = nullptr;
      if (!m_state.Initialized()) return Answer(call, Status::notInitialized);
      if (!call.Missing()) *instance = new Instance(m_log);
      return Answer(call, Status::ok);
    });
  }
  Status Uninitialize() override {
    return Guard(Status::invalidParam, [&] {
      Call call(this->Module(), "PluginV1.6");
      return Answer(call, m_state.Uninitialize());
    });
  }

 protected:
  CloudPluginState<Status> m_state;

 private:
  qirm::LogComponent m_component;
  qirm::LogInterfaceV1* m_log;
};

// An option record as the journal shows it: id and value; a proxy's password masked.
std::string ArgOption(const qirm::OptionRecord* option, std::uint32_t proxyId);
// An input property as the journal shows it: id, then the text or the named
// value (name, value, tag). A named value is a text with tag 0, or always with
// `namedTexts` (the false-positive checker's private data).
std::string ArgProperty(const qirm::InputProperty* property, bool namedTexts);

// A checker's SetOption: the server option configures the endpoint that Initialize needs.
template <typename Status>
Status SetCheckerOption(const char* module, const char* slot, const qirm::OptionRecord* option,
                        std::uint32_t serverId, std::uint32_t proxyId, CloudPluginState<Status>& state) {
  return Guard(Status::invalidParam, [&] {
    Call call(module, slot, {ArgOption(option, proxyId)});
    if (!option) return Answer(call, Status::invalidParam);
    const auto status = StatusOf<Status>(call.OptionStatus(0, option->id));
    if (status == Status::ok && option->id == serverId) {
      state.SetServer(option->type == qirm::OptionValueType::string ? option->value.text : nullptr);
    }
    return status;
  });
}

}  // namespace Standin
