#include "engine/plugin_instance.h"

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

struct InputRelease {
  void operator()(InputV1* input) const { input->Release(); }
};
using InputOwner = std::unique_ptr<InputV1, InputRelease>;

template <typename Specialised>
Specialised* BuildInput(qirm::plugins::localscanner::InstanceV1* engine, qirm::LocalInputType kind,
                        const char* kindText, InputOwner& owner) {
  owner.reset(engine->CreateInput(kind));
  if (!owner) throw std::runtime_error(fmt::format("Failed to create local scanner input object for type {}", kindText));
  if (const auto actual = owner->GetType(); actual != kind)
    throw std::runtime_error(fmt::format(
        "Failed to create local scanner input object for type file. The created input type is not {}. Type: {}",
        kindText, LocalInputTypeName(actual)));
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

void ApplyLocalScanSettings(InputV1& input, const LocalScanObject& object) {
  input.SetContext(object.context);
  const auto trigger = static_cast<std::uint32_t>(object.trigger);
  if (trigger > 2) throw std::invalid_argument(fmt::format("Unknown scan trigger: {}", ScanTriggerName(object.trigger)));
  input.SetTrigger(trigger);
}

}  // namespace

std::uint32_t LocalVerdictOf(std::uint32_t state) { return (state & 0x7) | ((state & 0x8) << 1); }

LocalScannerStatus PluginInstance::ScanLocal(const LocalScanObject& object, std::uint32_t* verdict) {
  if (!engineInstance) throw std::runtime_error("local scanner instance is null, check is impossible");
  *verdict = 1;
  InputOwner owner;
  if (object.kind == LocalScanObjectType::File) {
    auto* input = BuildInput<FileInputV1>(engineInstance, qirm::LocalInputType::file, "file", owner);
    CheckSetter(input->SetPath(object.path));
  } else if (object.kind == LocalScanObjectType::MemoryFile) {
    auto* input = BuildInput<MemoryFileInputV1>(engineInstance, qirm::LocalInputType::memoryFile, "memory file", owner);
    CheckSetter(input->SetPath(object.path));
    CheckSetter(input->SetData(object.data, object.size));
  } else {
    throw std::invalid_argument(fmt::format("Unknown scan object type: {}", LocalScanObjectTypeName(object.kind)));
  }
  ApplyLocalScanSettings(*owner, object);

  std::lock_guard lock(scanMutex);
  // Kept for the whole scan even if the caller replaces the file operations meanwhile.
  const std::shared_ptr<CoreSdkLoaderFopsFactory> keep = fops;
  qirm::plugins::localscanner::ReportV1* report = nullptr;
  const qirm::LocalScannerStatus status = engineInstance->Scan(owner.get(), &report);
  if (report) {
    *verdict = LocalVerdictOf(report->GetState());
    report->Release();
  }
  return ToLocalScannerStatus(status);
}

LocalScannerStatus PluginInstance::SetFileOperations(std::uint64_t userData, FopsOpenFunction open,
                                                FopsCloseFunction close, const FopsFunctionTable* table) {
  if (!engineInstance) return LocalScannerStatus::NotInitialized;
  if (!open || !close || !table) return LocalScannerStatus::InvalidParam;
  std::lock_guard lock(scanMutex);
  fops = std::make_shared<CoreSdkLoaderFopsFactory>(open, userData, close, *table);
  return ToLocalScannerStatus(engineInstance->SetFileOperations(fops.get()));
}

}  // namespace Velqa::CoreSdk
