/*
 * Turns a caller's scan, check or URL request into an engine input object, runs it on the record's
 * engine instance and maps the engine's report and status back to the caller's verdict and status.
 * Every input and report comes from the engine and goes back through its Release, and EngineOwner
 * does this for inputs even when building throws. The three scanning paths build and fill the
 * input without the lock, then hold scanMutex across the engine call. The file-operation setters
 * replace fops under that same mutex, so a new table never takes effect halfway through a scan.
 */
#include "engine/plugin_instance.h"

#include <cstring>
#include <deque>
#include <stdexcept>

#include <fmt/format.h>

#include "engine/engine_names.h"
#include "engine/fops_factory.h"
#include "engine/plugin_status.h"

namespace Velqa::CoreSdk {
namespace {

using qirm::plugins::localscanner::FileInputV1;
using qirm::plugins::localscanner::InputV1;
using qirm::plugins::localscanner::MemoryFileInputV1;
namespace cloud = qirm::plugins::cloudscanner;
namespace fp = qirm::plugins::fpchecker;
namespace url = qirm::plugins::urlchecker;

// Objects the engine created are handed back with Release rather than deleted; unique_ptr skips
// the deleter for a null pointer, so an owner whose creation failed is safe to destroy.
struct EngineRelease {
  void operator()(qirm::EngineObjectV1* object) const { object->Release(); }
};
template <typename Object>
using EngineOwner = std::unique_ptr<Object, EngineRelease>;
using InputOwner = EngineOwner<InputV1>;

// Fails in three separate ways: the engine creates nothing, it creates an input that reports
// another kind, or the object cannot be cast to the specialised interface. In every case the owner
// still releases whatever was created.
template <typename Specialised>
Specialised* BuildInput(qirm::plugins::localscanner::InstanceV1* engine, qirm::LocalInputType kind,
                        const char* kindText, InputOwner& owner) {
  // Any object the owner already held is released first, so one owner can be reused.
  owner.reset(engine->CreateInput(kind));
  if (!owner) throw std::runtime_error(fmt::format("Failed to create local scanner input object for type {}", kindText));
  if (const auto actual = owner->GetType(); actual != kind)
    throw std::runtime_error(fmt::format(
        "Failed to create local scanner input object for type file. The created input type is not {}. Type: {}",
        kindText, LocalInputTypeName(actual)));
  // Gives the caller the specialised interface while ownership stays in `owner` through the base
  // pointer.
  auto* input = dynamic_cast<Specialised*>(owner.get());
  if (!input)
    throw std::runtime_error(
        fmt::format("Failed to create local scanner input object for type {} (dynamic cast).", kindText));
  return input;
}

void CheckSetter(qirm::LocalScannerStatus status) {
  if (status != qirm::LocalScannerStatus::ok)
    throw std::invalid_argument(
        fmt::format("Failed to set path in local scanner input object: {}", LocalScannerStatusName(status)));
}

// The context is set before the trigger is checked, so an input rejected here already carries it;
// the owner discards the input anyway when the throw unwinds.
void ApplyLocalScanSettings(InputV1& input, const LocalScanObject& object) {
  input.SetContext(object.context);
  const auto trigger = static_cast<std::uint32_t>(object.trigger);
  // Only triggers 0, 1 and 2 pass; for example, trigger 3 throws before SetTrigger is called.
  if (trigger > 2) throw std::invalid_argument(fmt::format("Unknown scan trigger: {}", ScanTriggerName(object.trigger)));
  input.SetTrigger(trigger);
}

// Shared by the three file-operation setters. The return type comes from the status converter, so
// each plugin gets its own status enumeration. A missing engine instance is reported before any
// null argument.
template <typename Instance, typename Convert>
auto SetOperations(PluginInstance& record, std::uint64_t userData, FopsOpenFunction open, FopsCloseFunction close,
                   const FopsFunctionTable* table, Convert convert) -> decltype(convert({})) {
  using Status = decltype(convert({}));
  auto* engine = record.Engine<Instance>();
  if (!engine) return Status::NotInitialized;
  if (!open || !close || !table) return Status::InvalidParam;
  // Taken so a scan in progress finishes with the table it started with.
  std::lock_guard lock(record.scanMutex);
  // Each call makes a new factory; the previous one is freed once no scan holds a copy of it.
  record.fops = std::make_shared<CoreSdkLoaderFopsFactory>(open, userData, close, *table);
  // The engine receives only a raw pointer, and `record.fops` keeps that factory alive for as long
  // as the engine may use it.
  return convert(engine->SetFileOperations(record.fops.get()));
}

// A cloud file input needs a path and a hash. Either setter failing throws std::invalid_argument,
// and the file value is set without a status check.
void BuildCloudFileInput(cloud::InstanceV1& engine, const CloudScanObject& object,
                         EngineOwner<cloud::InputV1>& owner) {
  owner.reset(engine.CreateInput(cloud::kInputFile));
  if (!owner) throw std::runtime_error("Failed to create cloud scanner input object for type file");
  // Checked: an input of another kind must not be used as a file input.
  auto* input = dynamic_cast<cloud::FileInputV1*>(owner.get());
  if (!input) throw std::runtime_error("Failed to create cloud scanner input object for type file (static cast)");
  if (const auto status = input->SetPath(object.pathOrHash); status != qirm::CloudScannerStatus::ok)
    throw std::invalid_argument(
        fmt::format("Failed to set path in cloud scanner input object: {}", CloudScannerStatusName(status)));
  input->SetFileValue(object.fileValue);
  if (const auto status = input->SetFileHash(object.fileHash); status != qirm::CloudScannerStatus::ok)
    throw std::invalid_argument(
        fmt::format("Failed to set hash in cloud scanner input object: {}", CloudScannerStatusName(status)));
}

// A deque is used because push_back never moves existing elements, so the address stored in each
// property stays valid while later values are added.
qirm::InputProperty NamedProperty(std::uint32_t id, std::deque<qirm::NamedValue>& values, qirm::NamedValue value) {
  values.push_back(value);
  return {id, qirm::kInputPropertyNamedValue, reinterpret_cast<std::uint64_t>(&values.back())};
}

// With no array, only the context is set. Entries without a name, and string entries without text,
// are skipped and do not count as errors.
void ApplyCloudCustomValues(cloud::InputV1& input, const CloudScanObject& object,
                            std::deque<qirm::NamedValue>& values) {
  input.SetContext(object.context);
  // The count is ignored when the array pointer is null.
  if (!object.customValues) return;
  for (std::uint64_t i = 0; i < object.customValueCount; ++i) {
    const CustomValue& entry = object.customValues[i];
    if (!entry.name) continue;
    qirm::InputProperty property{};
    switch (entry.type) {
      case CloudCustomValueType::String:
        if (!entry.value.text) continue;
        property = NamedProperty(10002, values, {entry.name, reinterpret_cast<std::uint64_t>(entry.value.text), 0});
        break;
      case CloudCustomValueType::Boolean:
        property = NamedProperty(10000, values, {entry.name, entry.value.boolean, 2});
        break;
      // The first four bytes of the value are copied out, so the union is read without aliasing it
      // as another type.
      case CloudCustomValueType::UInt32: {
        std::uint32_t number;
        std::memcpy(&number, entry.value.bytes, sizeof number);
        property = NamedProperty(10001, values, {entry.name, number, 1});
        break;
      }
      case CloudCustomValueType::Int32: {
        std::int32_t number;
        std::memcpy(&number, entry.value.bytes, sizeof number);
        // Sign-extended to 64 bits before widening, so -1 becomes 0xFFFFFFFFFFFFFFFF rather than
        // 0x00000000FFFFFFFF.
        property = NamedProperty(10001, values, {entry.name, static_cast<std::uint64_t>(std::int64_t{number}), 1});
        break;
      }
      // Both 64-bit kinds pass the raw 64-bit word unchanged under the same property id and tag.
      case CloudCustomValueType::UInt64:
      case CloudCustomValueType::Int64:
        property = NamedProperty(10001, values, {entry.name, entry.value.u64, 1});
        break;
      default:
        throw std::runtime_error(
            fmt::format("Unknown non string custom value type: {}", CloudCustomValueTypeName(entry.type)));
    }
    // A refused property throws after earlier entries have already been applied to the input; the
    // input is then discarded along with the request.
    if (const auto status = input.SetProperty(&property); status != qirm::CloudScannerStatus::ok)
      throw std::invalid_argument(fmt::format("Failed to set {} with type: {} in cloud scanner input object: {}",
                                              entry.name, CloudCustomValueTypeName(entry.type),
                                              CloudScannerStatusName(status)));
  }
}

// A null result from CreateInput casts to null, so a missing input and an input of another kind
// both end in the same exception.
template <typename Specialised>
Specialised* BuildFalsePositiveInput(fp::InstanceV1& engine, qirm::LocalInputType kind, const char* kindText,
                                     EngineOwner<fp::InputV1>& owner) {
  owner.reset(engine.CreateInput(kind));
  // An input of another kind is refused like a missing one rather than used as the wrong type.
  auto* input = dynamic_cast<Specialised*>(owner.get());
  if (!input)
    throw std::runtime_error(fmt::format("Failed to create false positive checker input object for type {}", kindText));
  return input;
}

void CheckFalsePositiveSetter(const char* what, qirm::FpCheckerStatus status) {
  if (status != qirm::FpCheckerStatus::ok)
    throw std::invalid_argument(fmt::format("Failed to set {} in false positive checker input object: {}", what,
                                            FpCheckerStatusName(status)));
}

// The detection name is set first and must succeed. The hash and the JSON extra are optional and
// are added only when present, as property ids 0 and 10000 of the text kind.
void ApplyFalsePositiveProperties(fp::InputV1& input, const FalsePositiveObject& object) {
  CheckFalsePositiveSetter("detection name", input.SetDetectionName(object.detectionName));
  input.SetContext(object.context);
  if (object.hash) {
    const qirm::InputProperty property{0, qirm::kInputPropertyText, reinterpret_cast<std::uint64_t>(object.hash->hash)};
    CheckFalsePositiveSetter("hash", input.SetProperty(&property));
  }
  if (object.extra && object.extra->jsonExtra) {
    const qirm::InputProperty property{10000, qirm::kInputPropertyText,
                                       reinterpret_cast<std::uint64_t>(object.extra->jsonExtra)};
    CheckFalsePositiveSetter("json extra", input.SetProperty(&property));
  }
}

// Only the integer and string types are accepted; both hand over the entry's text pointer, with
// different property ids and tags.
void ApplyFalsePositivePrivateData(fp::InputV1& input, const FalsePositiveObject& object,
                                   std::deque<qirm::NamedValue>& values) {
  if (!object.extra || !object.extra->privateData) return;
  for (std::uint64_t i = 0; i < object.extra->privateDataCount; ++i) {
    const PrivateDataEntry& entry = object.extra->privateData[i];
    const auto text = reinterpret_cast<std::uint64_t>(entry.value.text);
    qirm::InputProperty property{};
    if (entry.type == PrivateDataType::IntType)
      property = NamedProperty(10002, values, {entry.name, text, 1});
    else if (entry.type == PrivateDataType::StrType)
      property = NamedProperty(10003, values, {entry.name, text, 0});
    else
      throw std::invalid_argument(
          fmt::format("Failed to set private data in false positive checker input object, unsupported type: {}",
                      PrivateDataTypeName(entry.type)));
    CheckFalsePositiveSetter("json extra", input.SetProperty(&property));
  }
}

}  // namespace

// Example: state 0xB (binary 1011) keeps 0x3 and moves 0x8 to 0x10, giving 0x13.
std::uint32_t LocalVerdictOf(std::uint32_t state) { return (state & 0x7) | ((state & 0x8) << 1); }

// The verdict is preset to 1, so it stays 1 when building the input throws or when the engine
// returns no report.
LocalScannerStatus PluginInstance::ScanLocal(const LocalScanObject& object, std::uint32_t* verdict) {
  auto* engine = Engine<qirm::plugins::localscanner::InstanceV1>();
  if (!engine) throw std::runtime_error("local scanner instance is null, check is impossible");
  *verdict = 1;
  InputOwner owner;
  if (object.kind == LocalScanObjectType::File) {
    auto* input = BuildInput<FileInputV1>(engine, qirm::LocalInputType::file, "file", owner);
    CheckSetter(input->SetPath(object.path));
  } else if (object.kind == LocalScanObjectType::MemoryFile) {
    auto* input = BuildInput<MemoryFileInputV1>(engine, qirm::LocalInputType::memoryFile, "memory file", owner);
    CheckSetter(input->SetPath(object.path));
    CheckSetter(input->SetData(object.data, object.size));
  } else {
    throw std::invalid_argument(fmt::format("Unknown scan object type: {}", LocalScanObjectTypeName(object.kind)));
  }
  // Applied through the base interface, so file and memory-file inputs share this step.
  ApplyLocalScanSettings(*owner, object);

  // Held across the engine call, so scans on one record never overlap and the file operations
  // cannot be swapped while one runs.
  std::lock_guard lock(scanMutex);
  // Kept for the whole scan even if the caller replaces the file operations meanwhile.
  const std::shared_ptr<CoreSdkLoaderFopsFactory> keep = fops;
  qirm::plugins::localscanner::ReportV1* report = nullptr;
  // The status is converted even when a report came back; a status above the local table throws
  // after the report has been released.
  const qirm::LocalScannerStatus status = engine->Scan(owner.get(), &report);
  if (report) {
    *verdict = LocalVerdictOf(report->GetState());
    report->Release();
  }
  return ToLocalScannerStatus(status);
}

LocalScannerStatus PluginInstance::SetFileOperations(std::uint64_t userData, FopsOpenFunction open,
                                                FopsCloseFunction close, const FopsFunctionTable* table) {
  return SetOperations<qirm::plugins::localscanner::InstanceV1>(*this, userData, open, close, table, &ToLocalScannerStatus);
}

CloudScanner::Status PluginInstance::SetCloudFileOperations(std::uint64_t userData, FopsOpenFunction open,
                                                            FopsCloseFunction close, const FopsFunctionTable* table) {
  return SetOperations<cloud::InstanceV1>(*this, userData, open, close, table, &ToCloudScannerStatus);
}

FalsePositiveChecker::Status PluginInstance::SetFalsePositiveFileOperations(std::uint64_t userData,
                                                                            FopsOpenFunction open,
                                                                            FopsCloseFunction close,
                                                                            const FopsFunctionTable* table) {
  return SetOperations<fp::InstanceV1>(*this, userData, open, close, table, &ToFalsePositiveCheckerStatus);
}

// Example: state 1 with a verdict of 5 (the initial 1 plus bit value 4 set by a URL report) gives
// 1 | 4 = 5; state 0 with the same verdict gives 4.
std::uint32_t UrlVerdictOf(std::uint32_t state, std::uint32_t verdict) { return (state & 3) | (verdict & 6); }

// Follows the same order as ScanLocal. `values` is declared before the input is filled, so every
// named value outlives the engine's Scan call.
CloudScanner::Status PluginInstance::ScanCloud(const CloudScanObject& object, std::uint32_t* verdict) {
  auto* engine = Engine<cloud::InstanceV1>();
  if (!engine) throw std::runtime_error("Protection Cloud scanner instance is null, check is impossible");
  *verdict = 1;
  EngineOwner<cloud::InputV1> owner;
  // The engine may keep the addresses until the scan ends.
  std::deque<qirm::NamedValue> values;
  if (object.kind == CloudScanObjectType::File) {
    BuildCloudFileInput(*engine, object, owner);
  } else if (object.kind == CloudScanObjectType::Hash) {
    // A hash input must pass the same checks as a file input: it must be created, cast to its
    // interface and accept the hash text.
    owner.reset(engine->CreateInput(cloud::kInputHash));
    if (!owner) throw std::runtime_error("Failed to create cloud scanner input object for type file");
    auto* input = dynamic_cast<cloud::HashInputV1*>(owner.get());
    if (!input) throw std::runtime_error("Failed to create cloud scanner input object for type file (dynamic cast)");
    if (const auto status = input->SetHash(object.pathOrHash); status != qirm::CloudScannerStatus::ok)
      throw std::invalid_argument(
          fmt::format("Failed to set hash in cloud scanner input object: {}", CloudScannerStatusName(status)));
  } else {
    throw std::invalid_argument(fmt::format("Unsupported scan object type: {}", CloudScanObjectTypeName(object.kind)));
  }
  // Runs for both kinds after the kind-specific setup, so custom values apply to file and hash
  // scans alike.
  ApplyCloudCustomValues(*owner, object, values);

  std::lock_guard lock(scanMutex);
  const std::shared_ptr<CoreSdkLoaderFopsFactory> keep = fops;
  cloud::ReportV1* report = nullptr;
  const qirm::CloudScannerStatus status = engine->Scan(owner.get(), &report);
  if (report) {
    *verdict = report->GetState() & 0x1F;
    report->Release();
  }
  return ToCloudScannerStatus(status);
}

// Unlike the scanners, this does not write the verdict until the check has run, so a request that
// throws while it is being built leaves the caller's verdict untouched.
FalsePositiveChecker::Status PluginInstance::CheckFalsePositive(const FalsePositiveObject& object,
                                                                std::uint8_t* verdict) {
  auto* engine = Engine<fp::InstanceV1>();
  if (!engine) throw std::runtime_error("fpc checker instance is null, check is impossible");
  EngineOwner<fp::InputV1> owner;
  if (object.kind == FalsePositiveObjectType::File) {
    auto* input = BuildFalsePositiveInput<fp::FileInputV1>(*engine, qirm::LocalInputType::file, "file", owner);
    CheckFalsePositiveSetter("path", input->SetPath(object.path));
  } else if (object.kind == FalsePositiveObjectType::MemoryFile) {
    auto* input =
        BuildFalsePositiveInput<fp::MemoryFileInputV1>(*engine, qirm::LocalInputType::memoryFile, "memory file", owner);
    CheckFalsePositiveSetter("path", input->SetPath(object.path));
    CheckFalsePositiveSetter("path", input->SetData(object.data, object.size));
  } else {
    throw std::invalid_argument(
        fmt::format("Unknown false positive object type: {}", FalsePositiveObjectTypeName(object.kind)));
  }
  // Declared before the private data is added, and it lives until the check returns, so the
  // addresses stored in the properties stay valid throughout.
  std::deque<qirm::NamedValue> values;
  ApplyFalsePositiveProperties(*owner, object);
  ApplyFalsePositivePrivateData(*owner, object, values);

  std::lock_guard lock(scanMutex);
  const std::shared_ptr<CoreSdkLoaderFopsFactory> keep = fops;
  fp::ReportV1* report = nullptr;
  const qirm::FpCheckerStatus status = engine->Check(owner.get(), &report);
  *verdict = 0;
  if (report) {
    *verdict = report->GetState();
    report->Release();
  }
  return ToFalsePositiveCheckerStatus(status);
}

// The URL input is filled and checked without scanMutex and without file operations.
UrlChecker::Status PluginInstance::CheckUrls(const UrlCheckRequest& request, std::uint32_t* verdict) {
  auto* engine = Engine<url::InstanceV1>();
  if (!engine) throw std::runtime_error("url checker instance is null, check is impossible");
  *verdict = 1;
  // A null result from CreateInput also fails the cast below and throws the same error.
  EngineOwner<url::InputV1> owner(engine->CreateInput(url::kInputBatchUrls));
  auto* input = dynamic_cast<url::BatchUrlsInputV1*>(owner.get());
  if (!input) throw std::runtime_error("Failed to create url checker input object");
  // No array, no URLs: a count without its array would send the engine past its end.
  const std::uint64_t count = request.urls ? request.count : 0;
  // A URL the engine refuses throws and abandons the whole batch; URLs already added are released
  // with the input.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (const auto status = input->AddUrl(request.urls[i]); status != qirm::UrlCheckerStatus::ok)
      throw std::invalid_argument(
          fmt::format("Failed to set url in url checker input object: {}", UrlCheckerStatusName(status)));
  }
  // The URL reports set their bits through it while the check runs.
  input->SetContext(verdict);
  url::ReportV1* report = nullptr;
  // The verdict keeps its initial 1 only when no report comes back.
  const qirm::UrlCheckerStatus status = engine->Check(owner.get(), &report);
  if (report) {
    *verdict = UrlVerdictOf(report->GetState(), *verdict);
    report->Release();
  }
  return ToUrlCheckerStatus(status);
}

}  // namespace Velqa::CoreSdk
