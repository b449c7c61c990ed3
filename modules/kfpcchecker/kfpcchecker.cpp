// Stand-in for the false-positive checker "kfpcchecker.dll": a detection name
// listed in "fp-names.txt" beside it (one name a line) is a false positive.

#include <mutex>
#include <string>

#include "modules/support/cloud.h"
#include "modules/support/tables.h"

namespace {

namespace fp = qirm::plugins::fpchecker;
using Status = qirm::FpCheckerStatus;
using Standin::Answer;
using Standin::Arg;
using Standin::ArgPointer;
using Standin::ArgText;
using Standin::Call;

// Every Call, Released base and Report below is created with this module name together with a call
// label such as "ConfigV1.2".
constexpr char kModule[] = "kfpcchecker.dll";
constexpr auto kComponent = qirm::LogComponent::falsePositiveCloud;
// These two option ids are handed to Standin::SetCheckerOption so it can tell a server option from
// a proxy option.
constexpr std::uint32_t kServerOption = static_cast<std::uint32_t>(qirm::FpCheckerOption::server);
constexpr std::uint32_t kProxyOption = static_cast<std::uint32_t>(qirm::FpCheckerOption::proxy);

using PluginState = Standin::CloudPluginState<Status>;

// The object handed out by Plugin::GetConfig. It holds a reference to the plugin's state, so Reset
// and SetOption act on the same state the plugin owns.
class Config final : public fp::ConfigV1 {
 public:
  explicit Config(PluginState& state) : m_state(state) {}
  // Nothing here checks major or minor: the code offers Status::ok for any pair and only passes
  // the numbers on as call arguments.
  Status SetApiVersion(std::uint32_t major, std::uint32_t minor) override {
    return Standin::Guard(Status::invalidParam,
                          [&] { return Answer(Call(kModule, "ConfigV1.0", {Arg(major), Arg(minor)}), Status::ok); });
  }
  // The path is only passed on as a text argument; it is neither stored nor opened.
  Status SetBaseDirectory(const char* path) override {
    return Standin::Guard(Status::invalidParam,
                          [&] { return Answer(Call(kModule, "ConfigV1.1", {ArgText(path)}), Status::ok); });
  }
  Status SetOption(const qirm::OptionRecord* option) override {
    // m_state is passed along, the same state Reset clears, so option handling and reset meet in
    // one place.
    return Standin::SetCheckerOption(kModule, "ConfigV1.2", option, kServerOption, kProxyOption, m_state);
  }
  Status Reset() override {
    return Standin::Guard(Status::invalidParam, [&] {
      Call call(kModule, "ConfigV1.3");
      // Only the server is cleared, by setting it to null; nothing here touches the proxy.
      m_state.SetServer(nullptr);
      return Answer(call, Status::ok);
    });
  }

 private:
  // A reference, not a copy, so a Config must not outlive the Plugin whose base state it was built
  // from.
  PluginState& m_state;
};

// The data Check reads from an input. It is a plain base shared by every Input<Base>, so Check can
// reach it with one dynamic_cast whatever the concrete input type is.
struct InputState {
  qirm::LocalInputType kind = qirm::LocalInputType::file;
  std::string detectionName;
  std::string path;
};

// Behaviour shared by the file and memory-file inputs: Base selects the interface, and the
// detection name and path are copied into InputState strings.
template <typename Base>
class Input : public Standin::Released<Base>, public InputState {
 public:
  // kind belongs to the InputState base, so a derived constructor cannot name it in its
  // initializer list and assigns it in the body instead.
  explicit Input(qirm::LocalInputType type) : Standin::Released<Base>(kModule, "InputV1.0") { kind = type; }
  Status SetDetectionName(const char* name) override {
    // Check compares this stored name with fp-names.txt, so it has to be set before Check; an
    // input whose name was never set is checked with an empty name.
    return Standin::StoreText<Status>(kModule, "InputV1.2", name, detectionName);
  }
  Status SetProperty(const qirm::InputProperty* property) override {
    return Standin::Guard(Status::invalidParam, [&] {
      Call call(kModule, "InputV1.3", {Standin::ArgProperty(property, true)});
      // A null property yields invalidParam and any non-null one yields ok; the property's
      // contents are not kept.
      return Answer(call, property ? Status::ok : Status::invalidParam);
    });
  }
  Status SetContext(std::uint64_t value) override {
    // The context value is only passed on as a call argument and is not stored.
    return Standin::Guard(Status::invalidParam,
                          [&] { return Answer(Call(kModule, "InputV1.4", {Arg(value)}), Status::ok); });
  }
  virtual ~Input() = default;

 protected:
  // Both SetPath overrides come through here, and only the call label differs, so each input type
  // reports under its own label.
  Status StorePath(const char* name, const char* callName) {
    return Standin::StoreText<Status>(kModule, callName, name, path);
  }
};

class FileInput final : public Input<fp::FileInputV1> {
 public:
  FileInput() : Input(qirm::LocalInputType::file) {}
  Status SetPath(const char* name) override { return StorePath(name, "FileInputV1.5"); }
};

class MemoryFileInput final : public Input<fp::MemoryFileInputV1> {
 public:
  MemoryFileInput() : Input(qirm::LocalInputType::memoryFile) {}
  Status SetPath(const char* name) override { return StorePath(name, "MemoryFileInputV1.5"); }
  // A null data pointer is accepted only with size 0: (nullptr, 0) gives ok and (nullptr, 16)
  // gives invalidParam. The bytes themselves are not copied.
  Status SetData(const void* data, std::uint64_t size) override {
    return Standin::Guard(Status::invalidParam, [&] {
      Call call(kModule, "MemoryFileInputV1.6", {ArgPointer(data), Arg(size)});
      return Answer(call, data || !size ? Status::ok : Status::invalidParam);
    });
  }
};

using Report = Standin::StateReport<fp::ReportV1, std::uint8_t>;

// The table is read again on every call, so edits to fp-names.txt apply to the next Check. Each
// line is rebuilt as its word, or its word, one space and the rest, and compared exactly: word
// "Foo" with rest "Bar" matches only "Foo Bar", and with an empty rest only "Foo".
bool ListedAsFalsePositive(const std::string& name) {
  for (const auto& line : Standin::ReadTable(L"fp-names.txt")) {
    if ((line.rest.empty() ? line.word : line.word + " " + line.rest) == name) return true;
  }
  return false;
}

class Instance final : public Standin::Released<fp::InstanceV1> {
 public:
  // m_log is kept only for the debug line Check writes.
  explicit Instance(qirm::LogInterfaceV1* log) : Released(kModule, "InstanceV1.0"), m_log(log) {}
  // The files are never read: the verdict depends on the detection name alone.
  Status SetFileOperations(qirm::FopsFactoryV1* fops) override {
    return Standin::Guard(Status::invalidParam,
                          [&] { return Answer(Call(kModule, "InstanceV1.2", {ArgPointer(fops)}), Status::ok); });
  }
  // A missing call yields null. A kind in the call's answer overrides the requested type, and any
  // kind other than file or memoryFile falls past the switch and also yields null.
  fp::InputV1* CreateInput(qirm::LocalInputType type) override {
    return Standin::Guard<fp::InputV1*>(nullptr, [&]() -> fp::InputV1* {
      Call call(kModule, "InstanceV1.3", {Arg(static_cast<std::uint32_t>(type))});
      if (call.Missing()) return nullptr;
      const auto kind = call.Get() && call.Get()->kind ? static_cast<qirm::LocalInputType>(*call.Get()->kind) : type;
      switch (kind) {
        case qirm::LocalInputType::file: return new FileInput;
        case qirm::LocalInputType::memoryFile: return new MemoryFileInput;
      }
      return nullptr;
    });
  }
  Status Check(fp::InputV1* input, fp::ReportV1** report) override {
    return Standin::Guard(Status::requestError, [&] {
      Call call(kModule, "InstanceV1.4", {ArgPointer(input)});
      // The out pointer is cleared first, so every early return leaves *report null rather than
      // holding an old value.
      if (report) *report = nullptr;
      // A null input, or one that does not derive from InputState, casts to null and gives
      // invalidParam.
      const auto* state = dynamic_cast<InputState*>(input);
      if (!report || !state) return Answer(call, Status::invalidParam);
      // The verdict depends on the detection name alone; path and kind are not consulted.
      const bool listed = ListedAsFalsePositive(state->detectionName);
      Standin::Log(m_log, qirm::LogLevel::debug, kComponent,
                   state->detectionName + (listed ? ": false positive" : ": confirmed"));
      // When the call is missing no report is created and *report stays null. Otherwise the forced
      // state defaults to 1 for a listed name and 0 for a confirmed one.
      if (!call.Missing()) {
        *report = new Report(kModule, Standin::ForcedState<std::uint8_t>(call, listed ? 1 : 0));
      }
      return Answer(call, Status::ok);
    });
  }

 private:
  qirm::LogInterfaceV1* m_log;
};

// m_state lives in the CloudPlugin base, which is constructed before m_config, so binding Config
// to it in the initializer list is well defined.
class Plugin final : public Standin::CloudPlugin<fp::PluginV1, Status, fp::InstanceV1, Instance> {
 public:
  explicit Plugin(qirm::LogInterfaceV1* log) : CloudPlugin(kModule, kComponent, log), m_config(m_state) {}
  // Every successful call returns the same m_config, which lives as long as the plugin; a missing
  // call yields null.
  fp::ConfigV1* GetConfig() override {
    return Standin::Guard<fp::ConfigV1*>(nullptr, [&]() -> fp::ConfigV1* {
      Call call(kModule, "PluginV1.1");
      return call.Missing() ? nullptr : &m_config;
    });
  }

 private:
  Config m_config;
};

// A namespace-scope constant, so the address QIRMPluginDescribe returns stays valid while the
// module is loaded.
constexpr Standin::PluginDescription kDescription{"kfpcchecker", qirm::PluginType::fpChecker, {1, 0, 0, 0}};

}  // namespace

QIRM_EXPORT const Standin::PluginDescription* QIRMPluginDescribe() { return &kDescription; }

QIRM_EXPORT qirm::PluginV1* QIRMPluginCreate(qirm::LogInterfaceV1* log) {
  // Each call creates a separate Plugin and passes log on to its CloudPlugin base.
  return Standin::Guard<qirm::PluginV1*>(nullptr, [&] { return new Plugin(log); });
}
