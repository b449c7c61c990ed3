// The behaviour-protection module's two hottest callbacks. The process sensor
// (type 1) through ProcessSensorCallback with the firewall and web-filter
// stand-ins loaded, beside the same three module calls made directly; and the
// module's exclusion question through ExclusionQueryCallback with 1 000 process
// and 1 000 path exclusions, beside IsProcessExcluded and IsPathExcluded called
// directly. Prints the ratios.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "behaviour/wardel_protection_service.h"
#include "bench/ratio_reporter.h"
#include "caching/exclusion_initialization.h"
#include "caching/file_exclusion.h"
#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/path_normalization.h"
#include "engine/core_logger_wrapper.h"
#include "engine/core_sdk_loader.h"
#include "netprotection/firewall_engine.h"
#include "netprotection/netprotection_wrapper.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace Velqa::Tarvex;
using Velqa::CoreSdk::CoreSdkLoader;

// Each of the two exclusion lists receives this many entries, so every lookup below runs against
// lists of 1000.
constexpr int kExclusions = 1000;
const wchar_t* const kProcess = L"C:\\Apps\\tool\\worker.exe";
const wchar_t* const kParent = L"C:\\Apps\\tool\\launcher.exe";
// This path lies outside the generated exclusions under C:\Data and C:\Tools, so every query
// concerns a path matching none of them.
const wchar_t* const kQueried = L"C:\\Users\\someone\\Downloads\\setup.exe";

// The running binary is located through /proc/self/exe, and the module files are expected in a bin
// folder beside the benchmark's folder.
fs::path BinFolder() { return fs::read_symlink("/proc/self/exe").parent_path() / ".." / "bin"; }

struct Machine {
  // Members are destroyed in reverse order after the destructor body, so the temporary root goes
  // last.
  Platform::Testing::TempSystemRoot root;
  std::shared_ptr<FirewallEngine> firewall;
  std::shared_ptr<NetProtectionWrapper> webFilter;
  std::shared_ptr<CoreSdkLoader> loader;

  Machine() {
    // The configuration file is pointed into the temporary root before any later step in this
    // constructor runs.
    Velqa::GetConfigStorage().SetFilePath(Platform::ToWindowsPath(root.Path() / "Tarvex.json"));
    const fs::path core = root.DriveC() / "coresdk";
    fs::create_directories(core / "temp-tvx");
    // Only regular files are copied, flat into C:\coresdk.
    for (const auto& entry : fs::directory_iterator(BinFolder() / "coresdk"))
      if (entry.is_regular_file()) fs::copy_file(entry.path(), core / entry.path().filename());
    DiObjects::Register<Velqa::CoreSdk::IEngineExclusionProvider>(std::make_shared<Velqa::Caching::FileExclusionProvider>());
    Velqa::CoreSdk::CoreSdkLoaderParameters parameters;
    parameters.logger = std::make_shared<Velqa::CoreSdk::CoreLoggerWrapper>(Logging::LogCallbacksV2{});
    parameters.uniqueId = "0123456789abcdef0123456789abcdef01234567";
    // The three paths are the drive root, the module folder and its temp folder, matching the
    // folders created under DriveC above.
    loader = std::make_shared<CoreSdkLoader>(
        Velqa::CoreSdk::CoreSdkLoaderPaths{L"C:\\", L"C:\\coresdk", L"C:\\coresdk\\temp-tvx"}, std::move(parameters),
        nullptr);
    DiObjects::Register<CoreSdkLoader>(loader);
    std::vector<std::string> paths, processes;
    for (int i = 0; i < kExclusions; ++i) {
      paths.push_back("C:\\Data\\project" + std::to_string(i) + "\\");
      processes.push_back("C:\\Tools\\tool" + std::to_string(i) + "\\run.exe");
    }
    // Without an exclusion object the lists stay unset, and BM_ExclusionQueryDirect then skips
    // with an error.
    if (const auto& exclusions = loader->Exclusions()) {
      exclusions->SetPaths(paths);
      exclusions->SetProcesses(processes);
    }
    firewall = std::make_shared<FirewallEngine>(L"TarvexService");
    // The engine is started before it is registered.
    firewall->Start(false);
    DiObjects::Register<IFirewallEngine>(firewall);
    webFilter = std::make_shared<NetProtectionWrapper>();
    webFilter->Initialize();
    DiObjects::Register<INetProtectionWrapper>(webFilter);
  }
  ~Machine() {
    // The firewall is stopped before the registry is cleared; as a function-local static, this
    // runs after main returns.
    firewall->Stop(false, 0);
    DiObjects::Clear();
  }
};

Machine& TheMachine() {
  // The machine is built on first use, so a filter that selects none of these benchmarks never
  // loads the modules; later calls share the one instance.
  static Machine machine;
  return machine;
}

void BM_ProcessSensorCallback(benchmark::State& state) {
  // This call only ensures the machine exists before the first timed iteration.
  TheMachine();
  // Type 1 selects the process sensor; the same ids, paths and "{}" payload are passed on every
  // iteration.
  for (auto _ : state) ProcessSensorCallback(4242, 42, kProcess, kParent, "{}", 1, nullptr);
}
BENCHMARK(BM_ProcessSensorCallback);

void BM_ProcessSensorDirect(benchmark::State& state) {
  Machine& machine = TheMachine();
  const std::string path = Velqa::PathToUtf8(kProcess);
  for (auto _ : state) {
    // These are the same three module calls, made directly with the callback's arguments.
    machine.firewall->WardelSetProcessInfo(4242, kProcess, 42, kParent, 1, "{}");
    machine.firewall->SensorExcludeProcess(4242, kProcess, 42);
    // The web filter takes the UTF-8 path, converted once outside the loop so the conversion is
    // not timed.
    machine.webFilter->SetProcessInfo(4242, path, 1);
  }
}
BENCHMARK(BM_ProcessSensorDirect);

void BM_ExclusionQueryCallback(benchmark::State& state) {
  TheMachine();
  for (auto _ : state) benchmark::DoNotOptimize(ExclusionQueryCallback(kQueried, 4242, nullptr));
}
BENCHMARK(BM_ExclusionQueryCallback);

void BM_ExclusionQueryDirect(benchmark::State& state) {
  const auto& exclusions = TheMachine().loader->Exclusions();
  if (!exclusions) {
    state.SkipWithError("no exclusion object");
    return;
  }
  // The path is normalised and converted once, so only the two lookups are timed.
  const std::string text = Velqa::PathToUtf8(Velqa::NormalizePath(kQueried));
  for (auto _ : state) {
    benchmark::DoNotOptimize(exclusions->IsProcessExcluded(text, nullptr));
    benchmark::DoNotOptimize(exclusions->IsPathExcluded(text, nullptr));
  }
}
BENCHMARK(BM_ExclusionQueryDirect);

}  // namespace

// No setup happens here: the first benchmark that needs the machine builds it.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Each ratio prints only when both benchmarks ran without error.
  reporter.PrintRatio("process sensor, callback / direct", "BM_ProcessSensorCallback", "BM_ProcessSensorDirect");
  reporter.PrintRatio("exclusion query, callback / direct", "BM_ExclusionQueryCallback", "BM_ExclusionQueryDirect");
  benchmark::Shutdown();
  return 0;
}
