// Stand-in for the engine core platform "qirm.dll": the core input, the core
// with its configuration (unique id) and its plugin registry, which loads plugin
// libraries by full path and hands out their plugin objects by id.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/qirm/unique_id.h"
#include "modules/support/call.h"
#include "modules/support/engine.h"
#include "modules/support/files.h"
#include "platform/core/text.h"
#include "platform/windows.h"

namespace {

using Standin::Answer;
using Standin::Arg;
using Standin::ArgPointer;
using Standin::ArgText;
using Standin::Call;
using qirm::CoreStatus;

constexpr char kModule[] = "qirm.dll";
constexpr auto kCore = qirm::LogComponent::core;

// Keeps the log interface the caller sets; QIRMCreateCore copies that pointer into the core, so a
// later change never reaches an existing core.
class CoreInput final : public Standin::Released<qirm::CoreInputV1> {
 public:
  CoreInput() : Released(kModule, "CoreInputV1.0") {}
  CoreStatus SetApiVersion(std::uint32_t major, std::uint32_t minor) override {
    return Standin::Guard(CoreStatus::invalidParam, [&] {
      Call call(kModule, "CoreInputV1.1", {Arg(major), Arg(minor)});
      return Answer(call, CoreStatus::ok);
    });
  }
  CoreStatus SetLogInterface(qirm::LogInterfaceV1* log) override {
    return Standin::Guard(CoreStatus::invalidParam, [&] {
      Call call(kModule, "CoreInputV1.2", {ArgPointer(log)});
      m_log = log;
      return Answer(call, CoreStatus::ok);
    });
  }
  qirm::LogInterfaceV1* Log() const { return m_log; }

 private:
  qirm::LogInterfaceV1* m_log = nullptr;
};

// One registry entry; the module handle stays loaded until the registry is destroyed.
struct LoadedPlugin {
  std::uint32_t id;
  std::wstring path;
  HMODULE module;
  const Standin::PluginDescription* description;
};

// Copies the entry's id and description, so it stays usable after later loads grow the registry's
// vector and move its entries.
class PluginInfo final : public Standin::Released<qirm::PluginInfoV1> {
 public:
  explicit PluginInfo(const LoadedPlugin& plugin)
      : Released(kModule, "PluginInfoV1.0"), m_id(plugin.id), m_description(*plugin.description) {}
  std::uint32_t GetId() override { return m_id; }
  const char* GetInternalName() override { return m_description.internalName; }
  qirm::PluginType GetType() override { return m_description.type; }
  void GetVersion(std::uint32_t version[4]) override {
    if (version) std::copy(m_description.version, m_description.version + 4, version);
  }

 private:
  std::uint32_t m_id;
  Standin::PluginDescription m_description;
};

class Core;

class Config final : public qirm::ConfigV1 {
 public:
  explicit Config(Core& core) : m_core(core) {}
  CoreStatus SetUniqueIdFile(const char* path) override;
  CoreStatus SetTemporaryDirectory(const char* path) override;
  CoreStatus GetUniqueId(char* buffer, std::size_t* length) override;

 private:
  Core& m_core;
  std::mutex m_mutex;
  std::string m_uniqueIdFile;
  std::string m_temporaryDirectory;
  std::string m_uniqueId;  // read once, then kept for the core's life
};

class Plugins final : public qirm::PluginsV1 {
 public:
  explicit Plugins(Core& core) : m_core(core) {}
  ~Plugins() {
    for (auto it = m_plugins.rbegin(); it != m_plugins.rend(); ++it) FreeLibrary(it->module);
  }
  CoreStatus LoadPlugin(const char* path, qirm::PluginInfoV1** info) override;
  CoreStatus GetPlugin(qirm::PluginV1** plugin, std::uint32_t id) override;

 private:
  CoreStatus Load(const std::wstring& path, qirm::PluginInfoV1** info);

  Core& m_core;
  std::mutex m_mutex;
  std::vector<LoadedPlugin> m_plugins;
  // Only grows, so the first plugin gets id 1, 0 is never handed out and no id is reused.
  std::uint32_t m_lastId = 0;
};

// Config and Plugins keep a reference to the core to reach its log; m_log is declared first, so it
// is set before they are built, and m_plugins is destroyed before m_config.
class Core final : public qirm::CoreV1 {
 public:
  explicit Core(qirm::LogInterfaceV1* log) : m_log(log), m_config(*this), m_plugins(*this) {}
  // Deleting the core destroys its Plugins member, which frees every plugin library; config and
  // registry pointers handed out earlier are no longer valid.
  void Release() override {
    Standin::Guard(0, [&] {
      Call call(kModule, "CoreV1.0");
      // The plugin libraries are freed with the registry.
      delete this;
      return 0;
    });
  }
  qirm::ConfigV1* GetConfig() override {
    return Standin::Guard<qirm::ConfigV1*>(nullptr, [&]() -> qirm::ConfigV1* {
      Call call(kModule, "CoreV1.1");
      // The config is a member of the core, so the pointer is valid until Release; none is given
      // when call.Missing() holds.
      return call.Missing() ? nullptr : &m_config;
    });
  }
  qirm::PluginsV1* GetPlugins() override {
    return Standin::Guard<qirm::PluginsV1*>(nullptr, [&]() -> qirm::PluginsV1* {
      Call call(kModule, "CoreV1.4");
      return call.Missing() ? nullptr : &m_plugins;
    });
  }
  qirm::LogInterfaceV1* Log() const { return m_log; }

 private:
  qirm::LogInterfaceV1* m_log;
  Config m_config;
  Plugins m_plugins;
};

CoreStatus Config::SetUniqueIdFile(const char* path) {
  return Standin::Guard(CoreStatus::invalidParam, [&] {
    Call call(kModule, "ConfigV1.0", {ArgText(path)});
    if (!path) return Answer(call, CoreStatus::invalidParam);
    std::lock_guard lock(m_mutex);
    m_uniqueIdFile = path;
    // Dropping the cached id makes the next GetUniqueId read the newly named file.
    m_uniqueId.clear();
    return Answer(call, CoreStatus::ok);
  });
}

CoreStatus Config::SetTemporaryDirectory(const char* path) {
  return Standin::Guard(CoreStatus::invalidParam, [&] {
    Call call(kModule, "ConfigV1.1", {ArgText(path)});
    if (!path) return Answer(call, CoreStatus::invalidParam);
    std::lock_guard lock(m_mutex);
    m_temporaryDirectory = path;
    return Answer(call, CoreStatus::ok);
  });
}

CoreStatus Config::GetUniqueId(char* buffer, std::size_t* length) {
  return Standin::Guard(CoreStatus::invalidParam, [&] {
    Call call(kModule, "ConfigV1.2", {Arg(length ? *length : 0)});
    if (!buffer || !length) return Answer(call, CoreStatus::invalidParam);
    std::lock_guard lock(m_mutex);
    // No id can be read before SetUniqueIdFile has named a file.
    if (m_uniqueIdFile.empty()) return Answer(call, CoreStatus::notInitialized);
    if (m_uniqueId.empty()) {
      m_uniqueId = Standin::ReadOrCreateUniqueId(Standin::Widen(m_uniqueIdFile));
      Standin::Log(m_core.Log(), qirm::LogLevel::debug, kCore, "unique id read from " + m_uniqueIdFile);
    }
    // From here *length reports the id's size, so a caller told outOfMemory can retry: with a
    // 40-digit id, capacity 32 gives outOfMemory, *length 40 and an untouched buffer; 40 copies
    // the digits with no terminator; 41 or more also writes '\0'.
    const std::size_t capacity = *length;
    *length = m_uniqueId.size();
    const CoreStatus status = Answer(call, capacity < m_uniqueId.size() ? CoreStatus::outOfMemory : CoreStatus::ok);
    // Nothing is copied unless the answered status is ok and the id fits.
    if (status != CoreStatus::ok || capacity < m_uniqueId.size()) return status;
    std::copy(m_uniqueId.begin(), m_uniqueId.end(), buffer);
    if (capacity > m_uniqueId.size()) buffer[m_uniqueId.size()] = '\0';
    return status;
  });
}

CoreStatus Plugins::LoadPlugin(const char* path, qirm::PluginInfoV1** info) {
  return Standin::Guard(CoreStatus::invalidParam, [&] {
    Call call(kModule, "PluginsV1.0", {ArgText(path)});
    // The output is cleared first, so a path that creates no info leaves it null.
    if (info) *info = nullptr;
    if (!path || !info) return Answer(call, CoreStatus::invalidParam);
    const CoreStatus status = Answer(call, Load(Standin::Widen(path), info));
    // An info made while call.Missing() holds is released, so the caller gets none whatever status
    // is returned.
    if (call.Missing() && *info) {
      (*info)->Release();
      *info = nullptr;
    }
    return status;
  });
}

CoreStatus Plugins::Load(const std::wstring& path, qirm::PluginInfoV1** info) {
  // The mutex is held across LoadLibraryExW, so loads run one at a time and a path cannot be
  // registered twice.
  std::lock_guard lock(m_mutex);
  for (const auto& plugin : m_plugins) {
    // Paths match case-insensitively; a repeated load makes a fresh info for the existing entry
    // and answers alreadyInitialized without loading the library again or taking a new id.
    if (Platform::EqualsNoCase(plugin.path, path)) {
      *info = new PluginInfo(plugin);
      return CoreStatus::alreadyInitialized;
    }
  }
  const std::string name = Standin::Narrow(path);
  // With LOAD_LIBRARY_SEARCH_DEFAULT_DIRS dependencies are looked up in the application folder,
  // System32 and added directories, not the current directory or PATH.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!module) {
    const DWORD error = GetLastError();
    Standin::Log(m_core.Log(), qirm::LogLevel::error, kCore,
                 "cannot load plugin " + name + ", system error " + std::to_string(error));
    // A missing module file maps to diskReadError; any other load failure to pluginError.
    return error == ERROR_MOD_NOT_FOUND ? CoreStatus::diskReadError : CoreStatus::pluginError;
  }
  const auto describe =
      reinterpret_cast<Standin::DescribePluginFunction>(GetProcAddress(module, Standin::kDescribePluginExport));
  const Standin::PluginDescription* description = describe ? describe() : nullptr;
  // A library without the describe export, or whose describe returns null, is unloaded and never
  // registered.
  if (!description) {
    FreeLibrary(module);
    Standin::Log(m_core.Log(), qirm::LogLevel::error, kCore, name + " is not an engine plugin");
    return CoreStatus::pluginError;
  }
  // The id is advanced before the entry is stored, so the first load registers id 1.
  m_plugins.push_back({++m_lastId, path, module, description});
  *info = new PluginInfo(m_plugins.back());
  Standin::Log(m_core.Log(), qirm::LogLevel::debug, kCore,
               "plugin " + name + " loaded with id " + std::to_string(m_lastId));
  return CoreStatus::ok;
}

// Each successful call makes a new plugin object through the library's create export, handing it
// the core's log; the registry does not keep it.
CoreStatus Plugins::GetPlugin(qirm::PluginV1** plugin, std::uint32_t id) {
  return Standin::Guard(CoreStatus::invalidParam, [&] {
    Call call(kModule, "PluginsV1.5", {ArgPointer(plugin), Arg(id)});
    if (!plugin) return Answer(call, CoreStatus::invalidParam);
    *plugin = nullptr;
    // An id that matches no entry leaves invalidParam and a null plugin.
    CoreStatus status = CoreStatus::invalidParam;
    {
      std::lock_guard lock(m_mutex);
      for (const auto& loaded : m_plugins) {
        if (loaded.id != id) continue;
        const auto create =
            reinterpret_cast<Standin::CreatePluginFunction>(GetProcAddress(loaded.module, Standin::kCreatePluginExport));
        *plugin = create ? create(m_core.Log()) : nullptr;
        // A library without the create export, or whose create returns null, gives pluginError.
        status = *plugin ? CoreStatus::ok : CoreStatus::pluginError;
      }
    }
    if (call.Missing() && *plugin) {
      (*plugin)->Release();
      *plugin = nullptr;
    }
    return Answer(call, status);
  });
}

}  // namespace

QIRM_EXPORT qirm::CoreInputV1* QIRMCreateCoreInput() {
  return Standin::Guard<qirm::CoreInputV1*>(nullptr, []() -> qirm::CoreInputV1* {
    Call call(kModule, "QIRMCreateCoreInput");
    return call.Missing() ? nullptr : new CoreInput;
  });
}

QIRM_EXPORT CoreStatus QIRMCreateCore(qirm::CoreInputV1* input, qirm::CoreV1** core) {
  return Standin::Guard(CoreStatus::invalidParam, [&] {
    Call call(kModule, "QIRMCreateCore", {ArgPointer(input), ArgPointer(core)});
    if (!core) return Answer(call, CoreStatus::invalidParam);
    *core = nullptr;
    // Only a CoreInput made by this library is accepted; any other CoreInputV1 implementation, or
    // null, gives invalidParam.
    const auto* coreInput = dynamic_cast<CoreInput*>(input);
    if (!coreInput) return Answer(call, CoreStatus::invalidParam);
    // When call.Missing() holds no core is made, yet the log line is still written and the answer
    // is built from ok.
    if (!call.Missing()) *core = new Core(coreInput->Log());
    Standin::Log(coreInput->Log(), qirm::LogLevel::debug, kCore, "core created");
    return Answer(call, CoreStatus::ok);
  });
}
