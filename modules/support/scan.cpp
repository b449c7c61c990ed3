/*
 * Runs one scan through the function table of an engine record. CanScan checks that the needed
 * entries are present. Scan then creates a local-engine plug-in instance, registers callbacks that
 * keep only the detection name, scans, and releases the instance. The file variant first asks the
 * record's path exclusion callback and returns without scanning when the path is excluded; the
 * memory variant passes the bytes under a name. A failure before the scan leaves the result at its
 * defaults, with ran false.
 */
#include "modules/support/scan.h"

namespace Standin {
namespace {

namespace Core = Velqa::CoreSdk;

// The engine reports a detection's name as a string value.
std::uint32_t NameReport(void* userData, const Core::LocalScanValuesRecord* record) {
  auto* name = static_cast<std::string*>(userData);
  for (std::uint64_t i = 0; record && i < record->count; ++i)
    if (record->values[i].type == Core::CustomValueType::String && record->values[i].value.text)
      *name = record->values[i].value.text;
  return 0;
}
// The other report kinds are accepted and dropped, returning 0 like NameReport.
std::uint32_t IgnoreValue(void*, const Core::LocalScanValueRecord*) { return 0; }
std::uint32_t IgnoreDetail(void*, const Core::LocalScanDetailRecord*) { return 0; }

Core::AnyFunction FunctionOf(const Core::CallbackPair* pair) { return pair ? pair->function : nullptr; }

bool CanScan(const Core::CoreInitializeParameters* engine) {
  return engine && engine->localScannerFunctions && FunctionOf(engine->createPluginInstance) &&
         FunctionOf(engine->localScannerFunctions->scan) &&
         FunctionOf(engine->localScannerFunctions->registerReportCallback);
}

EngineScan Scan(const Core::CoreInitializeParameters* engine, const Core::LocalScanObject& object) {
  EngineScan result;
  if (!CanScan(engine)) return result;
  const Core::LocalScannerFunctions& table = *engine->localScannerFunctions;
  Core::PluginInstance* instance = nullptr;
  // Without an instance there is no scan, and ran stays false.
  if (reinterpret_cast<Core::CreatePluginInstanceFunction>(engine->createPluginInstance->function)(
          engine->createPluginInstance->context, Core::CoreType::LocalEngine, &instance) != Core::CoreResult::Success)
    return result;
  // The name string is the user data that NameReport receives, so it must live until the scan
  // returns; result is on this frame.
  reinterpret_cast<Core::LocalRegisterReportCallbackFunction>(table.registerReportCallback->function)(
      table.registerReportCallback->context, instance, &result.name, &IgnoreValue, &IgnoreValue, &IgnoreValue,
      &IgnoreDetail, &NameReport);
  result.status = static_cast<std::uint32_t>(reinterpret_cast<Core::LocalScanFunction>(table.scan->function)(
      table.scan->context, instance, &object, &result.verdict));
  // Release depends on its table entry; without one the instance is not released.
  if (FunctionOf(engine->releasePluginInstance))
    reinterpret_cast<Core::ReleasePluginInstanceFunction>(engine->releasePluginInstance->function)(
        engine->releasePluginInstance->context, Core::CoreType::LocalEngine, instance);
  // ran is set whatever the scan status; Detected also needs status 0 and verdict bit 0.
  result.ran = true;
  return result;
}

}  // namespace

EngineScan ScanFileThroughEngine(const Core::CoreInitializeParameters* engine, Core::ScanTrigger trigger,
                                 const std::string& windowsPath) {
  if (CanScan(engine)) {
    // Exclusion is asked only when a scan could run; with an incomplete record the call falls
    // through to Scan, which returns ran false.
    if (const auto* exclusions = engine->fileExclusionCallbacks; exclusions && exclusions->isPathExcluded) {
      std::uint64_t id = 0;
      // Only a return of 1 excludes; the id the callback fills is not kept.
      if (exclusions->isPathExcluded(exclusions->context, windowsPath.c_str(), &id) == 1) {
        EngineScan result;
        result.excluded = true;
        return result;
      }
    }
  }
  Core::LocalScanObject object{};
  object.trigger = trigger;
  object.kind = Core::LocalScanObjectType::File;
  // The path points into windowsPath, which outlives the scan call.
  object.path = windowsPath.c_str();
  return Scan(engine, object);
}

EngineScan ScanMemoryThroughEngine(const Core::CoreInitializeParameters* engine, Core::ScanTrigger trigger,
                                   const std::string& name, const std::string& content) {
  Core::LocalScanObject object{};
  object.trigger = trigger;
  object.kind = Core::LocalScanObjectType::MemoryFile;
  object.path = name.c_str();
  object.data = content.data();
  object.size = content.size();
  return Scan(engine, object);
}

}  // namespace Standin
