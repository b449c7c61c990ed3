// The loader's cost per scan: a 4 KB memory buffer scanned through entry 3 of
// the local scanner table (report callbacks registered), beside the same scan
// on the stand-in's engine instance directly. Prints both and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/ratio_reporter.h"
#include "engine/core_logger_wrapper.h"
#include "engine/core_sdk_loader.h"
#include "engine/local_scanner_plugin.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace Velqa::CoreSdk;
namespace ls = qirm::plugins::localscanner;

// All 4096 bytes are 'q' and never change, so every iteration on both paths scans identical
// content.
const std::string kBuffer(4096, 'q');

// These do-nothing callbacks return 0. Count fills three of the five registration slots.
std::uint32_t Count(void*, const LocalScanValueRecord*) { return 0; }
std::uint32_t Detail(void*, const LocalScanDetailRecord*) { return 0; }
std::uint32_t Values(void*, const LocalScanValuesRecord*) { return 0; }

// A machine with the stand-ins in C:\coresdk and a loader over them.
struct Engine {
  Platform::Testing::TempSystemRoot root;
  // This loader is built with nullptr as its third argument, so unlike the cloud checks it has no
  // proxy hook.
  std::unique_ptr<CoreSdkLoader> loader;

  Engine() {
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path() / ".." / "bin" / "coresdk";
    const fs::path core = root.DriveC() / "coresdk";
    fs::create_directories(core / "temp-tvx");
    for (const auto& entry : fs::directory_iterator(bin))
      if (entry.is_regular_file()) fs::copy_file(entry.path(), core / entry.path().filename());
    CoreSdkLoaderParameters parameters;
    parameters.logger = std::make_shared<CoreLoggerWrapper>(Logging::LogCallbacksV2{});
    parameters.uniqueId = "0123456789abcdef0123456789abcdef01234567";
    loader = std::make_unique<CoreSdkLoader>(
        CoreSdkLoaderPaths{L"C:\\", L"C:\\coresdk", L"C:\\coresdk\\temp-tvx"}, std::move(parameters), nullptr);
  }
};

// The object describes kBuffer as an in-memory file named buffer.bin. data points into kBuffer,
// which lives for the whole program.
LocalScanObject MemoryObject() {
  LocalScanObject object{};
  object.kind = LocalScanObjectType::MemoryFile;
  object.path = "buffer.bin";
  object.data = kBuffer.data();
  object.size = kBuffer.size();
  return object;
}

// A LocalEngine instance is created and the callbacks are registered through the table. Only the
// scan entry is timed, and the instance is released after the loop.
void BM_ScanThroughLoaderTable(benchmark::State& state) {
  Engine engine;
  const CoreInitializeParameters& record = *engine.loader->InitializeParameters();
  PluginInstance* instance = nullptr;
  FunctionOf<CreatePluginInstanceFunction>(*record.createPluginInstance)(record.createPluginInstance->context,
                                                                        CoreType::LocalEngine, &instance);
  const LocalScannerFunctions& table = *record.localScannerFunctions;
  FunctionOf<LocalRegisterReportCallbackFunction>(*table.registerReportCallback)(
      table.registerReportCallback->context, instance, nullptr, &Count, &Count, &Count, &Detail, &Values);
  // The scan function is resolved once, before the loop, so the loop measures the call itself.
  const auto scan = FunctionOf<LocalScanFunction>(*table.scan);
  const LocalScanObject object = MemoryObject();
  std::uint32_t verdict = 0;
  for (auto _ : state) {
    if (scan(table.scan->context, instance, &object, &verdict) != LocalScannerStatus::Ok) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(verdict);
  }
  FunctionOf<ReleasePluginInstanceFunction>(*record.releasePluginInstance)(record.releasePluginInstance->context,
                                                                          CoreType::LocalEngine, instance);
}
BENCHMARK(BM_ScanThroughLoaderTable)->Unit(benchmark::kMicrosecond);

// The instance is created straight from the plugin's object. Each iteration builds a memory-file
// input with the same path and data, context 0 and trigger 0, scans it and releases the report and
// the input.
void BM_ScanOnEngineInstance(benchmark::State& state) {
  Engine engine;
  ls::InstanceV1* instance = nullptr;
  engine.loader->LocalScannerPlugin()->UpdateObjectRef()->CreateInstance(&instance);
  for (auto _ : state) {
    auto* input = dynamic_cast<ls::MemoryFileInputV1*>(instance->CreateInput(qirm::LocalInputType::memoryFile));
    input->SetPath("buffer.bin");
    input->SetData(kBuffer.data(), kBuffer.size());
    input->SetContext(0);
    input->SetTrigger(0);
    ls::ReportV1* report = nullptr;
    if (instance->Scan(input, &report) != qirm::LocalScannerStatus::ok) state.SkipWithError("scan failed");
    if (report) report->Release();
    input->Release();
  }
  // The instance comes from CreateInstance rather than the loader table, so it is released here
  // directly.
  instance->Release();
}
BENCHMARK(BM_ScanOnEngineInstance)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // This ratio reads the results that RatioReporter gathered during the run.
  reporter.PrintRatio("loader / engine instance per 4 KB scan", "BM_ScanThroughLoaderTable", "BM_ScanOnEngineInstance");
  benchmark::Shutdown();
  return 0;
}
