// Stand-in for the protection-cloud scanner "vivovevevo2.dll": a hash listed in
// "cloud-hashes.txt" beside it ("sha256 name" lines) is reported with its name
// through the report callback.

#include <mutex>
#include <optional>
#include <string>

#include "modules/support/cloud.h"
#include "modules/support/tables.h"

namespace {

namespace cloud = qirm::plugins::cloudscanner;
using Status = qirm::CloudScannerStatus;
using Standin::Answer;
using Standin::Arg;
using Standin::ArgPointer;
using Standin::ArgProxy;
using Standin::ArgText;
using Standin::Call;

// Every Call in this file is tagged with this module name, and Scan hands it to each report it
// builds, so journal entries are keyed by module plus a slot name such as "InstanceV1.5".
constexpr char kModule[] = "vivovevevo2.dll";
// The log component used both for the plugin base and for the debug line that Lookup writes on
// each scan.
constexpr auto kComponent = qirm::LogComponent::protectionCloud;

using PluginState = Standin::CloudPluginState<Status>;

// The configuration; `Name` is the interface the journal names ("GlobalConfigV2",
// or "GlobalConfigV1" for the first version only).
template <typename Base>
class Config : public Base {
 public:
  // Both config objects of one Plugin are built on the same shared state, so SetServer through
  // either version and ConfigV2::Reset all change one server value.
  Config(PluginState& state, const char* name) : m_state(state), m_name(name) {}
  // Setters that store nothing go through Set with a fixed slot number, which becomes the suffix
  // of the journalled name: SetApiVersion on ConfigV2 is journalled as "GlobalConfigV2.0".
  Status SetApiVersion(std::uint32_t major, std::uint32_t minor) override { return Set(0, {Arg(major), Arg(minor)}); }
  Status SetBaseDirectory(const char* path) override { return Set(1, {ArgText(path)}); }
  Status SetTemporaryDirectory(const char* path) override { return Set(2, {ArgText(path)}); }
  Status SetNumber1(std::uint16_t value) override { return Set(3, {Arg(value)}); }
  Status SetNumber2(std::uint32_t value) override { return Set(4, {Arg(value)}); }
  Status SetNumber3(std::uint32_t value) override { return Set(5, {Arg(value)}); }
  Status SetNumber4(std::uint16_t value) override { return Set(6, {Arg(value)}); }
  Status SetNumber5(std::uint32_t value) override { return Set(7, {Arg(value)}); }
  Status SetNumber6(std::uint32_t value) override { return Set(8, {Arg(value)}); }
  // The server is written to the shared state only after Answer returns ok, so a call answered
  // with any other status leaves the previous server in place.
  Status SetServer(const char* server) override {
    return Standin::Guard(Status::invalidParam, [&] {
      Call call(kModule, Slot(9), {ArgText(server)});
      const Status status = Answer(call, Status::ok);
      if (status == Status::ok) m_state.SetServer(server);
      return status;
    });
  }
  Status SetCertificatePath(const char* path) override { return Set(10, {ArgText(path)}); }
  // Accepted and unused: this stand-in opens no connection.
  Status SetProxy(const char* proxy) override { return Set(11, {ArgProxy(proxy)}); }
  // A null option is answered with invalidParam; otherwise the status comes from the call's option
  // status for that option id, converted by StatusOf, and Answer is not consulted.
  Status SetOption(const qirm::OptionRecord* option) override {
    return Standin::Guard(Status::invalidParam, [&] {
      Call call(kModule, Slot(13), {Standin::ArgOption(option, ~0u)});
      if (!option) return Answer(call, Status::invalidParam);
      return Standin::StatusOf<Status>(call.OptionStatus(0, option->id));
    });
  }

 protected:
  // Each argument is already rendered to text by Arg, ArgText or ArgProxy, which is why the list
  // holds strings.
  Status Set(int slot, std::initializer_list<std::string> args) {
    return Standin::Guard(Status::invalidParam, [&] { return Answer(Call(kModule, Slot(slot), args), Status::ok); });
  }
  // Builds the journalled name from the interface name and slot: "GlobalConfigV1" and slot 10 give
  // "GlobalConfigV1.10".
  std::string Slot(int slot) const { return std::string(m_name) + "." + std::to_string(slot); }

  // Protected so ConfigV2::Reset can clear the server.
  PluginState& m_state;

 private:
  // Kept as a raw pointer; both subclasses pass string literals, which live for the whole program.
  const char* m_name;
};

// Offers only the template's setters; GetConfig hands this object out when the call's answer sets
// notV2.
class ConfigV1Only final : public Config<cloud::GlobalConfigV1> {
 public:
  explicit ConfigV1Only(PluginState& state) : Config(state, "GlobalConfigV1") {}
};

// Adds Reset as slot 14 and SetNumber7 as slot 15 on top of the shared slots.
class ConfigV2 final : public Config<cloud::GlobalConfigV2> {
 public:
  explicit ConfigV2(PluginState& state) : Config(state, "GlobalConfigV2") {}
  Status Reset() override {
    return Standin::Guard(Status::invalidParam, [&] {
      Call call(kModule, Slot(14));
      // The server is cleared before the answer is taken, so it is cleared whatever status the
      // call is answered with.
      m_state.SetServer(nullptr);
      return Answer(call, Status::ok);
    });
  }
  Status SetNumber7(std::uint32_t value) override { return Set(15, {Arg(value)}); }
};

// The request as the inputs collect it.
struct InputState {
  // Overwritten by the Input constructor with the kind the object was created for; Lookup reads a
  // path only for file inputs.
  std::uint32_t kind = cloud::kInputFile;
  std::string path;
  // Set by SetFileHash or SetHash; a non-empty value wins over the path, so a file input that has
  // a hash is never read.
  std::string hash;
  std::uint64_t context = 0;
};

// Input also derives from InputState so Instance::Scan can recover the collected request from the
// InputV1 pointer by dynamic_cast; an input made anywhere else fails that cast.
template <typename Base>
class Input : public Standin::Released<Base>, public InputState {
 public:
  explicit Input(std::uint32_t inputKind) : Standin::Released<Base>(kModule, "InputV1.0") { kind = inputKind; }
  // The property is only journalled and nothing is kept; a null property is answered with
  // invalidParam.
  Status SetProperty(const qirm::InputProperty* property) override {
    return Standin::Guard(Status::invalidParam, [&] {
      Call call(kModule, "InputV1.2", {Standin::ArgProperty(property, false)});
      return Answer(call, property ? Status::ok : Status::invalidParam);
    });
  }
  Status SetContext(std::uint64_t value) override {
    return Standin::Guard(Status::invalidParam, [&] {
      Call call(kModule, "InputV1.3", {Arg(value)});
      context = value;
      return Answer(call, Status::ok);
    });
  }

 protected:
  // A null text leaves the field unchanged; otherwise the field is copied before Answer runs, so
  // it keeps the value even when the call is answered with an error status.
  Status Store(const char* name, const char* text, std::string& field) {
    return Standin::Guard(Status::invalidParam, [&] {
      Call call(kModule, name, {ArgText(text)});
      if (!text) return Answer(call, Status::invalidParam);
      field = text;
      return Answer(call, Status::ok);
    });
  }
};

class FileInput final : public Input<cloud::FileInputV1> {
 public:
  FileInput() : Input(cloud::kInputFile) {}
  Status SetPath(const char* text) override { return Store("FileInputV1.4", text, path); }
  // The value is journalled but not stored.
  Status SetFileValue(std::uint64_t value) override {
    return Standin::Guard(Status::invalidParam,
                          [&] { return Answer(Call(kModule, "FileInputV1.5", {Arg(value)}), Status::ok); });
  }
  Status SetFileHash(const char* text) override { return Store("FileInputV1.6", text, hash); }
};

class HashInput final : public Input<cloud::HashInputV1> {
 public:
  HashInput() : Input(cloud::kInputHash) {}
  Status SetHash(const char* text) override { return Store("HashInputV1.4", text, hash); }
};

using Report = Standin::StateReport<cloud::ReportV1>;

// Holds references to the caller's input and hash, so it is valid only while those live; Lookup
// builds it on the stack around a single ReportState call.
class EventInput final : public cloud::EventInputV1 {
 public:
  EventInput(const InputState& input, const std::string& hash) : m_input(input), m_hash(hash) {}
  // Hash inputs have no path, so they report null here.
  const char* GetPath() override { return m_input.kind == cloud::kInputFile ? m_input.path.c_str() : nullptr; }
  const char* GetHash() override { return m_hash.c_str(); }

 private:
  const InputState& m_input;
  const std::string& m_hash;
};

// A known hash: state 0 with the detection name as its value.
class StateEvent final : public cloud::StateEventV1 {
 public:
  // The option record points at the name's characters without copying, so the name must outlive
  // the event; in Lookup it lives in the optional for the whole call.
  StateEvent(EventInput& input, const std::string& name) : m_input(input) {
    m_value.id = 1;
    m_value.type = qirm::OptionValueType::string;
    m_value.value.text = name.c_str();
  }
  cloud::EventInputV1* GetInput() override { return &m_input; }
  std::uint32_t GetState() override { return 0; }
  const qirm::OptionRecord* GetValue() override { return &m_value; }

 private:
  EventInput& m_input;
  qirm::OptionRecord m_value{};
};

class InstanceOptions final : public cloud::InstanceOptionsV1 {
 public:
  Status SetOption(const qirm::OptionRecord* option) override {
    return Standin::Guard(Status::invalidParam, [&] {
      Call call(kModule, "InstanceOptionsV1.2", {Standin::ArgOption(option, ~0u)});
      if (!option) return Answer(call, Status::invalidParam);
      return Standin::StatusOf<Status>(call.OptionStatus(0, option->id));
    });
  }
};

// The table is read again on each call, so edits to cloud-hashes.txt apply to the next scan. Both
// sides are lowercased as ASCII and the first matching line wins: a line "ABC… Trojan.X" matches
// hash "abc…" and yields "Trojan.X", while a line holding only the hash yields the hash itself as
// the name.
std::optional<std::string> KnownHash(const std::string& hash) {
  const std::string wanted = Standin::ToLowerAscii(hash);
  for (const auto& line : Standin::ReadTable(L"cloud-hashes.txt")) {
    if (Standin::ToLowerAscii(line.word) == wanted) return line.rest.empty() ? line.word : line.rest;
  }
  return std::nullopt;
}

class Instance final : public Standin::Released<cloud::InstanceV1> {
 public:
  explicit Instance(qirm::LogInterfaceV1* log) : Released(kModule, "InstanceV1.0"), m_log(log) {}
  // Returns the instance's own options member, not a new object, or null when the call is missing.
  cloud::InstanceOptionsV1* GetOptions() override {
    return Standin::Guard<cloud::InstanceOptionsV1*>(nullptr, [&]() -> cloud::InstanceOptionsV1* {
      Call call(kModule, "InstanceV1.1");
      return call.Missing() ? nullptr : &m_options;
    });
  }
  // The kind and the dynamic type must agree: a report-kind callback that is not a
  // CallbackReportStateV1, an upload-kind callback of another type, or any other kind gets
  // invalidParam. A valid report callback replaces the earlier one; upload callbacks are not
  // stored.
  Status SetCallback(cloud::CallbackV1* callback) override {
    return Standin::Guard(Status::invalidParam, [&] {
      Call call(kModule, "InstanceV1.2", {ArgPointer(callback)});
      if (!callback) return Answer(call, Status::invalidParam);
      // Lookup copies m_report and m_fops under the same mutex, so it sees either the old pointer
      // or the new one.
      std::lock_guard lock(m_mutex);
      if (callback->GetKind() == cloud::kCallbackKindReport) {
        if (auto* report = dynamic_cast<cloud::CallbackReportStateV1*>(callback)) {
          m_report = report;
          return Answer(call, Status::ok);
        }
      } else if (callback->GetKind() == cloud::kCallbackKindUpload) {
        // Nothing is ever uploaded, but the callback is accepted.
        if (dynamic_cast<cloud::CallbackReportUploadV1*>(callback)) return Answer(call, Status::ok);
      }
      return Answer(call, Status::invalidParam);
    });
  }
  Status SetFileOperations(qirm::FopsFactoryV1* fops) override {
    return Standin::Guard(Status::invalidParam, [&] {
      Call call(kModule, "InstanceV1.3", {ArgPointer(fops)});
      std::lock_guard lock(m_mutex);
      // A null factory is stored as is and later passed to ReadObject.
      m_fops = fops;
      return Answer(call, Status::ok);
    });
  }
  cloud::InputV1* CreateInput(std::uint32_t kind) override {
    return Standin::Guard<cloud::InputV1*>(nullptr, [&]() -> cloud::InputV1* {
      Call call(kModule, "InstanceV1.4", {Arg(kind)});
      if (call.Missing()) return nullptr;
      // A kind given in the call's answer overrides the requested one; any kind other than file or
      // hash yields null.
      switch (call.Get() && call.Get()->kind ? *call.Get()->kind : kind) {
        case cloud::kInputFile: return new FileInput;
        case cloud::kInputHash: return new HashInput;
      }
      return nullptr;
    });
  }
  Status Scan(cloud::InputV1* input, cloud::ReportV1** report) override {
    return Standin::Guard(Status::requestError, [&] {
      Call call(kModule, "InstanceV1.5", {ArgPointer(input)});
      // Cleared first so every failing path leaves the caller's pointer null rather than stale.
      if (report) *report = nullptr;
      const auto* state = dynamic_cast<InputState*>(input);
      // A null out-pointer or an input not created by this module is refused before any lookup.
      if (!report || !state) return Answer(call, Status::invalidParam);
      std::uint32_t verdict = 0;
      const Status status = Lookup(*state, verdict);
      // A report is built only when the lookup succeeded and the call is not missing; verdict is 1
      // for a listed hash and 0 otherwise, and goes to ForcedState together with the call.
      if (status == Status::ok && !call.Missing()) {
        *report = new Report(kModule, Standin::ForcedState(call, verdict));
      }
      return Answer(call, status);
    });
  }

 private:
  // Copies both pointers under the lock and releases it before reading the file or calling back,
  // so a callback that calls SetCallback does not lock the non-recursive mutex a second time on
  // this thread.
  Status Lookup(const InputState& input, std::uint32_t& verdict) {
    cloud::CallbackReportStateV1* reportCallback;
    qirm::FopsFactoryV1* fops;
    {
      std::lock_guard lock(m_mutex);
      reportCallback = m_report;
      fops = m_fops;
    }
    std::string hash = input.hash;
    // A file input with no hash reads the object through the factory and hashes its bytes with
    // SHA-256; if the read fails the scan ends with fileError and no report.
    if (hash.empty() && input.kind == cloud::kInputFile) {
      const auto content = Standin::ReadObject(fops, input.path);
      if (!content) return Status::fileError;
      hash = Standin::Sha256Hex(content->data(), content->size());
    }
    const auto name = KnownHash(hash);
    Standin::Log(m_log, qirm::LogLevel::debug, kComponent, hash + ": " + (name ? *name : "unknown"));
    // An unlisted hash still returns ok, with verdict 0 and no callback.
    if (!name) return Status::ok;
    verdict = 1;
    // Without a report callback the verdict is still 1 and Scan still builds a report.
    if (reportCallback) {
      EventInput eventInput(input, hash);
      StateEvent event(eventInput, *name);
      reportCallback->ReportState(&event);
    }
    return Status::ok;
  }

  qirm::LogInterfaceV1* m_log;
  InstanceOptions m_options;
  std::mutex m_mutex;
  cloud::CallbackReportStateV1* m_report = nullptr;
  qirm::FopsFactoryV1* m_fops = nullptr;
};

class Plugin final : public Standin::CloudPlugin<cloud::PluginV1, Status, cloud::InstanceV1, Instance> {
 public:
  // The configs are initialised from m_state, which the base holds, so it exists before they are
  // built.
  explicit Plugin(qirm::LogInterfaceV1* log)
      : CloudPlugin(kModule, kComponent, log), m_configV1(m_state), m_configV2(m_state) {}
  cloud::GlobalConfigV1* GetConfig() override {
    return Standin::Guard<cloud::GlobalConfigV1*>(nullptr, [&]() -> cloud::GlobalConfigV1* {
      Call call(kModule, "PluginV1.1");
      if (call.Missing()) return nullptr;
      // Both config objects are members, so every call returns one of the same two addresses.
      if (call.Get() && call.Get()->notV2) return &m_configV1;
      return &m_configV2;
    });
  }

 private:
  ConfigV1Only m_configV1;
  ConfigV2 m_configV2;
};

// Name, plugin type and version {1, 0, 0, 0} handed out by QIRMPluginDescribe.
constexpr Standin::PluginDescription kDescription{"vivovevevo2", qirm::PluginType::cloudScanner, {1, 0, 0, 0}};

}  // namespace

QIRM_EXPORT const Standin::PluginDescription* QIRMPluginDescribe() { return &kDescription; }

// Each call creates a new Plugin with the given log.
QIRM_EXPORT qirm::PluginV1* QIRMPluginCreate(qirm::LogInterfaceV1* log) {
  return Standin::Guard<qirm::PluginV1*>(nullptr, [&] { return new Plugin(log); });
}
