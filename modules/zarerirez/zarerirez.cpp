// Stand-in for the local scanner plugin "zarerirez.dll": its instances scan a
// file (read through the host's file operations when they are set) or a memory
// buffer, ask the query callback before the read, and report detections of the
// test file and of "signatures.txt" through the report callback.

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modules/support/call.h"
#include "modules/support/engine.h"
#include "modules/support/files.h"
#include "modules/zarerirez/detection.h"

namespace {

namespace local = qirm::plugins::localscanner;
using qirm::LocalScannerStatus;
using Standin::Answer;
using Standin::Arg;
using Standin::ArgPointer;
using Standin::ArgText;
using Standin::Call;

// Every Call and Released base in this file gets this module name, and kComponent tags each log
// line written here.
constexpr char kModule[] = "zarerirez.dll";
constexpr auto kComponent = qirm::LogComponent::localScanner;

// The scan request as the inputs collect it.
struct InputState {
  // Fixed by the Input constructor. ScanObject uses it to choose between copying data and size or
  // reading the file at path.
  qirm::LocalInputType kind = qirm::LocalInputType::file;
  // Trigger and context are stored as given by SetTrigger and SetContext, and EventInput hands
  // them to the callbacks unchanged. Both are zero until set.
  std::uint32_t trigger = 0;
  std::uint64_t context = 0;
  // Filled by SetPath on either input kind. A file input is read from it, while a memory input
  // only uses it in log text.
  std::string path;
  // The caller's buffer from MemoryFileInput::SetData is only borrowed here and is copied when a
  // scan starts, so it must stay valid until Scan reads it.
  const void* data = nullptr;
  std::uint64_t size = 0;
};

// Shared base of both input kinds. It derives from the interface through Released and also from
// InputState, which lets Scan recover the request with a dynamic_cast on the interface pointer it
// receives.
template <typename Base>
class Input : public Standin::Released<Base>, public InputState {
 public:
  // The kind is set once here, so GetType always reports the type the object was created with.
  explicit Input(qirm::LocalInputType type) : Standin::Released<Base>(kModule, "InputV1.0") { kind = type; }
  qirm::LocalInputType GetType() override { return kind; }
  // The value is stored before Answer decides the returned status, so the trigger is kept whatever
  // status the call reports; SetContext works the same way.
  LocalScannerStatus SetTrigger(std::uint32_t value) override {
    return Standin::Guard(LocalScannerStatus::invalidParam, [&] {
      Call call(kModule, "InputV1.2", {Arg(value)});
      trigger = value;
      return Answer(call, LocalScannerStatus::ok);
    });
  }
  LocalScannerStatus SetContext(std::uint64_t value) override {
    return Standin::Guard(LocalScannerStatus::invalidParam, [&] {
      Call call(kModule, "InputV1.4", {Arg(value)});
      context = value;
      return Answer(call, LocalScannerStatus::ok);
    });
  }

 protected:
  // StoreText writes the name into path. Each input kind passes its own call name, so its SetPath
  // is recorded separately.
  LocalScannerStatus StorePath(const char* name, const char* callName) {
    return Standin::StoreText<LocalScannerStatus>(kModule, callName, name, path);
  }
};

// Scan reads this input's content from path through Standin::ReadObject, passing the instance's
// file-operations pointer, which may be null.
class FileInput final : public Input<local::FileInputV1> {
 public:
  FileInput() : Input(qirm::LocalInputType::file) {}
  LocalScannerStatus SetPath(const char* name) override { return StorePath(name, "FileInputV1.5"); }
};

// The content of this input is the caller's buffer; its path only labels log lines.
class MemoryFileInput final : public Input<local::MemoryFileInputV1> {
 public:
  MemoryFileInput() : Input(qirm::LocalInputType::memoryFile) {}
  LocalScannerStatus SetPath(const char* name) override { return StorePath(name, "MemoryFileInputV1.5"); }
  LocalScannerStatus SetData(const void* buffer, std::uint64_t length) override {
    return Standin::Guard(LocalScannerStatus::invalidParam, [&] {
      Call call(kModule, "MemoryFileInputV1.6", {ArgPointer(buffer), Arg(length)});
      // Only a null buffer with a non-zero length is refused. In that case the earlier data and
      // size are kept, and a null buffer of length 0 is accepted.
      if (!buffer && length) return Answer(call, LocalScannerStatus::invalidParam);
      data = buffer;
      size = length;
      return Answer(call, LocalScannerStatus::ok);
    });
  }
};

using Report = Standin::StateReport<local::ReportV1>;

// A read-only view of an InputState for the callbacks. It holds a reference, so it must not
// outlive the input. The size is passed in separately because the query sees the buffer size (or 0
// for a file not yet read), while the report sees the size of the content actually scanned.
class EventInput final : public local::EventInputV1 {
 public:
  EventInput(const InputState& input, std::uint64_t size) : m_input(input), m_size(size) {}
  std::uint64_t GetContext() override { return m_input.context; }
  std::uint64_t GetObjectSize() override { return m_size; }
  qirm::LocalInputType GetInputType() override { return m_input.kind; }
  std::uint32_t GetTrigger() override { return m_input.trigger; }
  // Object class and file format are never worked out here and are always 0.
  std::uint32_t GetObjectClass() override { return 0; }
  std::uint32_t GetFileFormat() override { return 0; }

 private:
  const InputState& m_input;
  std::uint64_t m_size;
};

// The event given to QueryObject. It borrows the EventInput, so both live on ScanObject's stack
// and are valid only during the callback.
class ObjectEvent final : public local::EventV1 {
 public:
  explicit ObjectEvent(EventInput& input) : m_input(input) {}
  local::EventInputV1* GetInput() override { return &m_input; }

 private:
  EventInput& m_input;
};

// Owns its records. GetElement returns null past the end; for example, index 1 on the one-record
// list built for a detection gives null.
class ValueList final : public local::ValueListV1 {
 public:
  explicit ValueList(std::vector<qirm::OptionRecord> values) : m_values(std::move(values)) {}
  std::uint64_t GetCount() override { return m_values.size(); }
  const qirm::OptionRecord* GetElement(std::uint64_t index) override {
    return index < m_values.size() ? &m_values[index] : nullptr;
  }

 private:
  std::vector<qirm::OptionRecord> m_values;
};

// Borrows both the input and the values, so the pointers it hands out are valid only while
// ReportValues runs.
class ValuesEvent final : public local::ValuesEventV1 {
 public:
  ValuesEvent(EventInput& input, ValueList& values) : m_input(input), m_values(values) {}
  local::EventInputV1* GetInput() override { return &m_input; }
  local::ValueListV1* GetValues() override { return &m_values; }

 private:
  EventInput& m_input;
  ValueList& m_values;
};

// A scanner instance. SetCallback and SetFileOperations configure it under m_mutex, CreateInput
// makes the input objects, and Scan runs ScanObject on a snapshot of that configuration.
class Instance final : public Standin::Released<local::InstanceV1> {
 public:
  explicit Instance(qirm::LogInterfaceV1* log) : Released(kModule, "InstanceV1.0"), m_log(log) {}
  // No command is carried out here. The result is call.Status with 0 as its default.
  std::uint64_t Command(std::uint64_t a1, std::uint64_t a2) override {
    return Standin::Guard<std::uint64_t>(0, [&]() -> std::uint64_t {
      Call call(kModule, "InstanceV1.1", {Arg(a1), Arg(a2)});
      return call.Status(0);
    });
  }
  LocalScannerStatus SetCallback(local::CallbackV1* callback) override {
    return Standin::Guard(LocalScannerStatus::invalidParam, [&] {
      Call call(kModule, "InstanceV1.2", {ArgPointer(callback)});
      if (!callback) return Answer(call, LocalScannerStatus::invalidParam);
      std::lock_guard lock(m_mutex);
      // The kind the callback reports picks the slot, and dynamic_cast confirms the object
      // implements that interface. An unknown kind, or a kind that does not match the type, falls
      // through to invalidParam and leaves both slots as they were. Registering a second callback
      // of the same kind replaces the first.
      switch (callback->GetKind()) {
        case local::kCallbackKindReport:
          if (auto* report = dynamic_cast<local::CallbackReportStateV1*>(callback)) {
            m_report = report;
            return Answer(call, LocalScannerStatus::ok);
          }
          break;
        case local::kCallbackKindQuery:
          if (auto* query = dynamic_cast<local::CallbackQueryEventV1*>(callback)) {
            m_query = query;
            return Answer(call, LocalScannerStatus::ok);
          }
          break;
      }
      return Answer(call, LocalScannerStatus::invalidParam);
    });
  }
  // Null is accepted and clears the factory, so later file scans call ReadObject with a null
  // pointer.
  LocalScannerStatus SetFileOperations(qirm::FopsFactoryV1* fops) override {
    return Standin::Guard(LocalScannerStatus::invalidParam, [&] {
      Call call(kModule, "InstanceV1.3", {ArgPointer(fops)});
      std::lock_guard lock(m_mutex);
      m_fops = fops;
      return Answer(call, LocalScannerStatus::ok);
    });
  }
  local::InputV1* CreateInput(qirm::LocalInputType type) override {
    return Standin::Guard<local::InputV1*>(nullptr, [&]() -> local::InputV1* {
      Call call(kModule, "InstanceV1.4", {Arg(static_cast<std::uint32_t>(type))});
      if (call.Missing()) return nullptr;
      // The call record may override the requested type through its kind field; otherwise the
      // requested type is used. Any kind other than file or memoryFile gives null.
      const auto kind = call.Get() && call.Get()->kind ? static_cast<qirm::LocalInputType>(*call.Get()->kind) : type;
      switch (kind) {
        case qirm::LocalInputType::file: return new FileInput;
        case qirm::LocalInputType::memoryFile: return new MemoryFileInput;
      }
      return nullptr;
    });
  }
  LocalScannerStatus Scan(local::InputV1* input, local::ReportV1** report) override {
    return Standin::Guard(LocalScannerStatus::processingError, [&] {
      Call call(kModule, "InstanceV1.5", {ArgPointer(input)});
      // The out pointer is cleared first, so every failure path, bad parameters and scan errors
      // alike, leaves it null.
      if (report) *report = nullptr;
      // Only inputs from CreateInput derive from InputState. Any other InputV1 implementation
      // fails this cast and is refused as invalidParam.
      const auto* state = dynamic_cast<InputState*>(input);
      if (!report || !state) return Answer(call, LocalScannerStatus::invalidParam);
      std::uint32_t verdict = 0;
      // The verdict stays 0 for skipped or clean objects and becomes 1 on a detection. The
      // report's state is then built by ForcedState from the call and this verdict.
      const LocalScannerStatus status = ScanObject(*state, verdict);
      if (status == LocalScannerStatus::ok && !call.Missing()) {
        *report = new Report(kModule, Standin::ForcedState(call, verdict));
      }
      return Answer(call, status);
    });
  }

 private:
  // The three configuration pointers are copied under the lock, and the rest runs unlocked.
  // Callbacks therefore run without m_mutex held, and a concurrent SetCallback only affects later
  // scans.
  LocalScannerStatus ScanObject(const InputState& input, std::uint32_t& verdict) {
    local::CallbackReportStateV1* reportCallback;
    local::CallbackQueryEventV1* queryCallback;
    qirm::FopsFactoryV1* fops;
    {
      std::lock_guard lock(m_mutex);
      reportCallback = m_report;
      queryCallback = m_query;
      fops = m_fops;
    }
    const bool memory = input.kind == qirm::LocalInputType::memoryFile;
    // The query sees the buffer size for memory inputs and 0 for files, since the file has not
    // been read yet.
    EventInput eventInput(input, memory ? input.size : 0);
    ObjectEvent objectEvent(eventInput);
    // A true answer from the query callback skips the object before any read. It still returns ok
    // and leaves the verdict at 0.
    if (queryCallback && queryCallback->QueryObject(&objectEvent)) {
      Standin::Log(m_log, qirm::LogLevel::debug, kComponent, "skipped " + input.path);
      return LocalScannerStatus::ok;
    }
    std::optional<std::string> content;
    if (memory) {
      // The caller's buffer is copied, so Detect and the report work on one string that the caller
      // cannot change underneath them.
      content.emplace(static_cast<const char*>(input.data), static_cast<std::size_t>(input.size));
    } else {
      content = Standin::ReadObject(fops, input.path);
      if (!content) {
        Standin::Log(m_log, qirm::LogLevel::warning, kComponent, "cannot read " + input.path);
        // A read failure is fopsFailed when host file operations were set and fileError otherwise,
        // which tells the caller which read path failed.
        return fops ? LocalScannerStatus::fopsFailed : LocalScannerStatus::fileError;
      }
    }
    const auto name = Standin::Detect(*content);
    // The line is the path, a colon and the detection name or "clean"; for a memory input with no
    // path set it starts with ": ".
    Standin::Log(m_log, qirm::LogLevel::debug, kComponent, input.path + ": " + (name ? *name : "clean"));
    if (!name) return LocalScannerStatus::ok;
    verdict = 1;
    if (reportCallback) {
      EventInput detected(input, content->size());
      // The detection goes out as one string record with id 1. value.value.text points into *name,
      // which stays alive until ReportValues returns.
      qirm::OptionRecord value{1, qirm::OptionValueType::string, {}};
      value.value.text = name->c_str();
      ValueList values({value});
      ValuesEvent event(detected, values);
      reportCallback->ReportValues(&event);
    }
    return LocalScannerStatus::ok;
  }

  qirm::LogInterfaceV1* m_log;
  std::mutex m_mutex;
  local::CallbackReportStateV1* m_report = nullptr;
  local::CallbackQueryEventV1* m_query = nullptr;
  qirm::FopsFactoryV1* m_fops = nullptr;
};

// Names this library as a localScanner plugin called zarerirez, version 1.0.0.0.
// QIRMPluginDescribe returns the address of this static, so the pointer lasts as long as the
// library.
constexpr Standin::PluginDescription kDescription{"zarerirez", qirm::PluginType::localScanner, {1, 0, 0, 0}};

}  // namespace

QIRM_EXPORT const Standin::PluginDescription* QIRMPluginDescribe() { return &kDescription; }

// Each call makes a separate Instance with its own callbacks, file operations and mutex, all bound
// to the given log interface.
QIRM_EXPORT local::InstanceV1* ZARerirezCreateInstance(qirm::LogInterfaceV1* log) {
  return Standin::Guard<local::InstanceV1*>(nullptr, [&] { return new Instance(log); });
}
