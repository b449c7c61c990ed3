// The loader's cost per cloud check: a 10-URL check and a hash look-up through
// the parameters record's entries (the proxy-refresh hook reads the effective
// proxy settings before every check; report callbacks registered), beside the
// same calls on the stand-in's engine instance directly. Prints both and their
// ratio.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "common/di_objects.h"
#include "common/system_proxy.h"
#include "engine/core_logger_wrapper.h"
#include "engine/core_sdk_loader.h"
#include "engine/core_sdk_loader_factory.h"
#include "engine/plugin_instance.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace Velqa::CoreSdk;
namespace cloud = qirm::plugins::cloudscanner;
namespace url = qirm::plugins::urlchecker;

// Ten addresses go to the engine together in every iteration. The hosts of the first and fourth
// are the two hosts that the Engine constructor writes into url-list.txt, and the other eight
// hosts are named in neither rule.
const char* const kUrls[] = {"http://bad.example/a",      "https://ok1.example/",     "https://ok2.example/x?y",
                             "http://sus.example/",       "https://ok3.example/path", "https://ok4.example:8443/",
                             "https://ok5.example/",      "http://ok6.example/index", "https://ok7.example/q",
                             "https://ok8.example/final"};
// The constructor writes this hash into cloud-hashes.txt with a detection name, so every look-up
// asks for a hash that the file lists.
const char kHash[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// These report callbacks do nothing and return 0. They are registered so that the checks run with
// report callbacks in place.
std::uint32_t OnUrl(void*, const UrlReportRecord*) { return 0; }
std::uint32_t OnState(void*, const CloudScanStateRecord*) { return 0; }

// The shared proxy object, registered as the service registers it at its start:
// without it every check would read the system's proxy anew.
struct SharedProxy {
  // A new SystemProxyData is registered only when none is registered yet, so an object that is
  // already in DiObjects is kept.
  SharedProxy() {
    if (!Velqa::Tarvex::DiObjects::Get<Velqa::SystemProxyData>())
      Velqa::Tarvex::DiObjects::Register(std::make_shared<Velqa::SystemProxyData>());
  }
  // Clear empties all of DiObjects, not only the proxy entry.
  ~SharedProxy() { Velqa::Tarvex::DiObjects::Clear(); }
};

// A machine with the stand-ins in C:\coresdk and a loader over them with both clouds loaded.
struct Engine {
  // Members are destroyed in reverse declaration order. This member is declared first, so it
  // outlives the loader, the hook and the proxy clean-up.
  Platform::Testing::TempSystemRoot root;
  SharedProxy proxy;
  // The loader gets only the raw pointer to this hook. It stays valid because the hook is declared
  // before loader and is therefore destroyed after it.
  std::shared_ptr<CheckProxyChangeCallback> hook = Velqa::Tarvex::CoreSdkLoaderFactory::MakeProxyRefreshHook();
  std::unique_ptr<CoreSdkLoader> loader;
  // This is set once the loader exists. Load, Create, Release and the benchmarks all reach the
  // entry points through it.
  const CoreInitializeParameters* record = nullptr;

  Engine() {
    // The binaries are found from the running executable through /proc/self/exe, in bin/coresdk
    // beside the executable's own directory, so the benchmark depends on Linux's procfs and on
    // that directory existing.
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path() / ".." / "bin" / "coresdk";
    const fs::path core = root.DriveC() / "coresdk";
    fs::create_directories(core / "temp-tvx");
    // Only regular files are copied. Subdirectories of bin/coresdk are not copied.
    for (const auto& entry : fs::directory_iterator(bin))
      if (entry.is_regular_file()) fs::copy_file(entry.path(), core / entry.path().filename());
    // One "block" rule and one "suspicious" rule, each naming one host from kUrls.
    std::ofstream(core / "url-list.txt") << "block bad.example\nsuspicious sus.example\n";
    std::ofstream(core / "cloud-hashes.txt") << kHash << " TR/Bench.Hit\n";
    CoreSdkLoaderParameters parameters;
    parameters.logger = std::make_shared<CoreLoggerWrapper>(Logging::LogCallbacksV2{});
    parameters.uniqueId = "0123456789abcdef0123456789abcdef01234567";
    // These are Windows-style paths: the root, the directory the files were copied into and its
    // temp-tvx subdirectory. The proxy-refresh hook is passed in as the third argument.
    loader = std::make_unique<CoreSdkLoader>(CoreSdkLoaderPaths{L"C:\\", L"C:\\coresdk", L"C:\\coresdk\\temp-tvx"},
                                             std::move(parameters), hook.get());
    record = loader->InitializeParameters();
  }
  bool Load(CoreType kind, const void* config) const {
    // Each table entry is converted with FunctionOf and called with its own context. Only
    // CoreResult::Success counts as loaded.
    return FunctionOf<CoreInitializerFunction>(*record->coreInitializer)(record->coreInitializer->context, kind, config,
                                                                         nullptr) == CoreResult::Success;
  }
  // Success is judged only by whether instance was set, so a failed call yields nullptr.
  PluginInstance* Create(CoreType kind) const {
    PluginInstance* instance = nullptr;
    FunctionOf<CreatePluginInstanceFunction>(*record->createPluginInstance)(record->createPluginInstance->context, kind,
                                                                            &instance);
    return instance;
  }
  void Release(CoreType kind, PluginInstance* instance) const {
    FunctionOf<ReleasePluginInstanceFunction>(*record->releasePluginInstance)(record->releasePluginInstance->context,
                                                                              kind, instance);
  }
};

struct UrlEngine : Engine {
  PluginInstance* instance = nullptr;
  UrlEngine() {
    // A single option with index 0 and a string value holds the server address. CustomOptions
    // points at it with a count of 1.
    CustomOption server{0, CustomValueType::String, {}};
    server.value.text = "https://url.example";
    const CustomOptions options{&server, 1};
    const UrlChecker::GlobalConfig config{"C:\\coresdk\\temp-tvx", &options};
    // An instance is created only after a successful Load. Otherwise instance stays nullptr, and
    // each benchmark skips with an error.
    if (Load(CoreType::UrlCloud, &config)) instance = Create(CoreType::UrlCloud);
    if (!instance) return;
    const auto& registration = *record->urlCheckerFunctions->registerReportCallback;
    // The callback is registered with a nullptr user context.
    FunctionOf<UrlRegisterReportCallbackFunction>(registration)(registration.context, instance, nullptr, &OnUrl);
  }
  ~UrlEngine() {
    if (instance) Release(CoreType::UrlCloud, instance);
  }
};

struct CloudEngine : Engine {
  PluginInstance* instance = nullptr;
  CloudEngine() {
    // The config is value-initialised, so every field not set below stays zeroed.
    CloudScanner::GlobalConfig config{};
    config.baseDirectory = "C:\\coresdk\\temp-tvx";
    config.server = "https://pc.example";
    if (Load(CoreType::ProtectionCloud, &config)) instance = Create(CoreType::ProtectionCloud);
    if (!instance) return;
    const auto& registration = *record->protectionCloudFunctions->registerReportCallback;
    // OnState is registered, and the two trailing callback slots are nullptr.
    FunctionOf<CloudRegisterReportCallbackFunction>(registration)(registration.context, instance, nullptr, &OnState,
                                                                  nullptr, nullptr);
  }
  ~CloudEngine() {
    if (instance) Release(CoreType::ProtectionCloud, instance);
  }
};

// Each iteration sends all ten addresses in one request through the table's check entry.
// DoNotOptimize keeps the returned verdict alive.
void BM_UrlCheckThroughLoaderTable(benchmark::State& state) {
  UrlEngine engine;
  // The early return leaves before the timed loop, so the run is reported as an error rather than
  // timed.
  if (!engine.instance) return state.SkipWithError("no URL checker");
  const auto& check = *engine.record->urlCheckerFunctions->check;
  const UrlCheckRequest request{kUrls, std::size(kUrls)};
  std::uint32_t verdict = 0;
  for (auto _ : state) {
    if (FunctionOf<UrlCheckFunction>(check)(check.context, engine.instance, &request, &verdict) != UrlChecker::Status::Ok)
      state.SkipWithError("check failed");
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_UrlCheckThroughLoaderTable)->Unit(benchmark::kMicrosecond);

// The same ten-address check runs on the engine instance under the plugin instance. Here the batch
// input is built, filled and released inside the timed loop.
void BM_UrlCheckOnEngineInstance(benchmark::State& state) {
  UrlEngine engine;
  auto* instance = engine.instance ? engine.instance->Engine<url::InstanceV1>() : nullptr;
  if (!instance) return state.SkipWithError("no URL checker");
  std::uint32_t verdict = 0;
  for (auto _ : state) {
    auto* input = dynamic_cast<url::BatchUrlsInputV1*>(instance->CreateInput(url::kInputBatchUrls));
    for (const char* address : kUrls) input->AddUrl(address);
    // The verdict's address becomes the input's context, and the verdict is reset to 1 before
    // every check.
    verdict = 1;
    input->SetContext(&verdict);
    url::ReportV1* report = nullptr;
    if (instance->Check(input, &report) != qirm::UrlCheckerStatus::ok) state.SkipWithError("check failed");
    if (report) report->Release();
    input->Release();
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_UrlCheckOnEngineInstance)->Unit(benchmark::kMicrosecond);

// A single hash object is built once outside the loop, and each iteration times one call of the
// table's scan entry on it.
void BM_HashLookupThroughLoaderTable(benchmark::State& state) {
  CloudEngine engine;
  if (!engine.instance) return state.SkipWithError("no protection cloud");
  const auto& scan = *engine.record->protectionCloudFunctions->scan;
  CloudScanObject object{};
  object.kind = CloudScanObjectType::Hash;
  object.pathOrHash = kHash;
  std::uint32_t verdict = 0;
  for (auto _ : state) {
    if (FunctionOf<CloudScanFunction>(scan)(scan.context, engine.instance, &object, &verdict) != CloudScanner::Status::Ok)
      state.SkipWithError("look-up failed");
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_HashLookupThroughLoaderTable)->Unit(benchmark::kMicrosecond);

// The direct path builds a hash input, scans it and releases both the input and the report, all
// inside each iteration.
void BM_HashLookupOnEngineInstance(benchmark::State& state) {
  CloudEngine engine;
  auto* instance = engine.instance ? engine.instance->Engine<cloud::InstanceV1>() : nullptr;
  if (!instance) return state.SkipWithError("no protection cloud");
  for (auto _ : state) {
    auto* input = dynamic_cast<cloud::HashInputV1*>(instance->CreateInput(cloud::kInputHash));
    input->SetHash(kHash);
    input->SetContext(0);
    cloud::ReportV1* report = nullptr;
    if (instance->Scan(input, &report) != qirm::CloudScannerStatus::ok) state.SkipWithError("look-up failed");
    // The verdict is the low five bits of the report's state, or 1 when no report came back.
    std::uint32_t verdict = report ? report->GetState() & 0x1F : 1;
    if (report) report->Release();
    input->Release();
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_HashLookupOnEngineInstance)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratios can be printed only after RunSpecifiedBenchmarks, because the reporter gathers
  // results as runs finish. In each call the loader benchmark is named first and the engine
  // benchmark second.
  reporter.PrintRatio("loader / engine instance per 10-URL check", "BM_UrlCheckThroughLoaderTable",
                      "BM_UrlCheckOnEngineInstance");
  reporter.PrintRatio("loader / engine instance per hash look-up", "BM_HashLookupThroughLoaderTable",
                      "BM_HashLookupOnEngineInstance");
  benchmark::Shutdown();
  return 0;
}
