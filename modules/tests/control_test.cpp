// The control file forces the answers the engine loader's edge cases need.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "modules/tests/engine_session.h"

namespace StandinTests {
namespace {

namespace local = qirm::plugins::localscanner;
namespace cloud = qirm::plugins::cloudscanner;
namespace fp = qirm::plugins::fpchecker;
namespace url = qirm::plugins::urlchecker;
namespace ku = qirm::keupdate;

// An engine with the local scanner, its update object and the cloud plugins loaded.
struct Engine {
  // The core comes up first because the update object's input is handed that core. The local
  // scanner library is loaded into it before the update object is made, and its id is dropped. The
  // case's control file is written only after this constructor returns, so construction runs on
  // unforced answers.
  explicit Engine(EngineFolder& folder) : session(folder) {
    std::uint32_t id = 0;
    session.LoadPlugin("zarerirez.dll", id);
    session.CreateUpdate();
  }
  // Runs before the members are destroyed, so every plugin fetched through Load is released while
  // the session still holds the core and the update object.
  ~Engine() {
    for (auto* plugin : plugins) plugin->Release();
  }
  // Loads the library into the core and fetches its plugin object by the returned id. It records
  // that object for release even when the cast to the requested interface then yields null, so a
  // wrong interface comes back as null but is still released.
  template <typename Plugin>
  Plugin* Load(const std::string& library) {
    std::uint32_t id = 0;
    session.LoadPlugin(library, id);
    qirm::PluginV1* plugin = nullptr;
    session.core->GetPlugins()->GetPlugin(&plugin, id);
    if (plugin) plugins.push_back(plugin);
    return dynamic_cast<Plugin*>(plugin);
  }
  // The caller owns the instance and must Release it. It is null when the update library is forced
  // to hand none out.
  local::InstanceV1* Local() {
    local::InstanceV1* instance = nullptr;
    session.update->CreateInstance(&instance);
    return instance;
  }
  // Declared before plugins, so it is destroyed after them.
  EngineSession session;
  std::vector<qirm::PluginV1*> plugins;
};

// Every option built here carries the same value 1, so two options differ only by id. In the
// refused-option case only id 4 is forced to fail.
qirm::OptionRecord NumberOption(std::uint32_t id) {
  qirm::OptionRecord option{id, qirm::OptionValueType::uint64, {}};
  option.value.u64 = 1;
  return option;
}

struct Case {
  // Label shown by PrintTo and turned into the test name.
  const char* what;
  // JSON written as the control file once the engine is built. It is keyed by library file name,
  // then by an export or interface label, with fields that force a status, a missing object or a
  // value.
  const char* control;
  // Runs with the control file in place.
  std::function<void(EngineFolder&, Engine&)> check;
};

// Lets gtest print a failing parameter by its label rather than as raw struct bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

const Case kCases[] = {
    {"any core status, 12 included, with a core", R"({"qirm.dll": {"QIRMCreateCore": {"status": 12}}})",
     [](EngineFolder& folder, Engine&) {
       // A second session is needed because the engine's own core was created before the control
       // file existed. Status 12 is compared as an integer since it may name no enumerator, and
       // the core still comes back beside it.
       EngineSession other(folder);
       EXPECT_EQ(static_cast<std::uint32_t>(other.status), 12u);
       EXPECT_NE(other.core, nullptr);
     }},
    {"no core", R"({"qirm.dll": {"QIRMCreateCore": {"missing": true}}})",
     [](EngineFolder& folder, Engine&) {
       // A missing core still reports ok, so callers have to test the pointer, not the status.
       EngineSession other(folder);
       EXPECT_EQ(other.status, qirm::CoreStatus::ok);
       EXPECT_EQ(other.core, nullptr);
     }},
    {"no core input", R"({"qirm.dll": {"QIRMCreateCoreInput": {"missing": true}}})",
     [](EngineFolder& folder, Engine&) {
       // Loading the library again through the folder raises its load count; the folder frees each
       // load it recorded.
       auto create = EngineFolder::Export<qirm::QIRMCreateCoreInputFunction>(folder.Load(L"qirm.dll"),
                                                                              "QIRMCreateCoreInput");
       EXPECT_EQ(create(), nullptr);
     }},
    {"no plugin information", R"({"qirm.dll": {"PluginsV1.0": {"missing": true}}})",
     [](EngineFolder&, Engine& engine) {
       qirm::PluginInfoV1* info = nullptr;
       // The forced answer reaches a core created before the control file was written, so the
       // plugin registry reads the control file when called.
       EXPECT_EQ(engine.session.core->GetPlugins()->LoadPlugin(EngineFolder::PathUtf8("vedozevizo.dll").c_str(), &info),
                 qirm::CoreStatus::ok);
       EXPECT_EQ(info, nullptr);
     }},
    {"a plugin load answers already initialized", R"({"qirm.dll": {"PluginsV1.0": {"status": 5}}})",
     [](EngineFolder&, Engine& engine) {
       std::uint32_t id = 0;
       EXPECT_EQ(engine.session.LoadPlugin("kfpcchecker.dll", id), qirm::CoreStatus::alreadyInitialized);
       // The forced status does not withhold the info object, so LoadPlugin still fills in an id.
       EXPECT_NE(id, 0u);
     }},
    {"get-unique-id keeps answering a short buffer", R"({"qirm.dll": {"ConfigV1.2": {"status": 2}}})",
     [](EngineFolder&, Engine& engine) {
       auto* config = engine.session.core->GetConfig();
       config->SetUniqueIdFile("C:\\Program Files\\Tarvex SDK\\coresdk\\randomid");
       char buffer[64];
       std::size_t length = sizeof(buffer);
       // A 64-byte buffer holds the 40-character id, yet the forced status replaces the result
       // while the needed length is still written back.
       EXPECT_EQ(config->GetUniqueId(buffer, &length), qirm::CoreStatus::outOfMemory);
       EXPECT_EQ(length, 40u);
     }},
    {"no local instance", R"({"zarerirez_update.dll": {"ZARerirezUpdateV2.1": {"missing": true}}})",
     [](EngineFolder&, Engine& engine) {
       local::InstanceV1* instance = nullptr;
       // Success with a null instance, so a caller has to check both.
       EXPECT_EQ(engine.session.update->CreateInstance(&instance), qirm::LocalScannerStatus::ok);
       EXPECT_EQ(instance, nullptr);
     }},
    {"a wrong input kind", R"({"zarerirez.dll": {"InstanceV1.4": {"kind": 1}}})",
     [](EngineFolder&, Engine& engine) {
       local::InstanceV1* instance = engine.Local();
       // The kind field makes a request for a file input return a memory-file input, which does
       // not implement the file-input interface.
       local::InputV1* input = instance->CreateInput(qirm::LocalInputType::file);
       EXPECT_EQ(input->GetType(), qirm::LocalInputType::memoryFile);
       EXPECT_EQ(dynamic_cast<local::FileInputV1*>(input), nullptr);
       input->Release();
       instance->Release();
     }},
    {"no report, then any report state", R"({"zarerirez.dll": {"InstanceV1.5": {"missing": true}}})",
     [](EngineFolder& folder, Engine& engine) {
       local::InstanceV1* instance = engine.Local();
       // The same instance scans twice with the control file rewritten in between, so each Scan
       // reads it anew. Here -1 marks a scan that returned no report.
       for (const auto& [control, state] : {std::pair{R"({"zarerirez.dll": {"InstanceV1.5": {"missing": true}}})", -1},
                                            std::pair{R"({"zarerirez.dll": {"InstanceV1.5": {"state": 255}}})", 255}}) {
         folder.Control(control);
         auto* input = dynamic_cast<local::MemoryFileInputV1*>(instance->CreateInput(qirm::LocalInputType::memoryFile));
         // Five bytes: the text without its terminator.
         input->SetData("clean", 5);
         local::ReportV1* report = nullptr;
         EXPECT_EQ(instance->Scan(input, &report), qirm::LocalScannerStatus::ok);
         EXPECT_EQ(report ? static_cast<int>(report->GetState()) : -1, state);
         if (report) report->Release();
         input->Release();
       }
       instance->Release();
     }},
    {"no information object", R"({"zarerirez_update.dll": {"ZARerirezUpdateV2.2": {"missing": true}}})",
     [](EngineFolder&, Engine& engine) { EXPECT_EQ(engine.session.update->GetInfo(), nullptr); }},
    {"an update status outside the table and a refused server",
     R"({"zarerirez_update.dll": {"ZARerirezUpdateV2.4": {"status": 12}, "ZARerirezUpdateConfigV2.4": {"status": 6}}})",
     [](EngineFolder&, Engine& engine) {
       ku::ZARerirezUpdateConfigV2* config = engine.session.update->CreateUpdateConfig();
       // Forced status 6 on the config label surfaces as updateServerError.
       EXPECT_EQ(config->SetServer("C:\\updates"), qirm::ScannerUpdateStatus::updateServerError);
       ku::UpdateResultV1* result = nullptr;
       // The update's forced status 12 is compared as an integer because it lies outside the named
       // statuses.
       EXPECT_EQ(static_cast<std::uint32_t>(engine.session.update->Update(config, &result)), 12u);
       config->Release();
     }},
    {"any repair result", R"({"zarerirez_update.dll": {"ZARerirezUpdateV2.6": {"state": 23}}})",
     [](EngineFolder&, Engine& engine) {
       ku::ZARerirezUpdateRepairConfigV3* config = engine.session.update->CreateRepairConfig();
       ku::RepairResultV1* result = nullptr;
       // The state field sets the repair result's value, not the return code, which stays ok.
       EXPECT_EQ(engine.session.update->Repair(config, &result), qirm::ScannerUpdateStatus::ok);
       ASSERT_NE(result, nullptr);
       EXPECT_EQ(result->GetResult(), 23u);
       result->Release();
       config->Release();
     }},
    {"a configuration that is not the second version", R"({"vivovevevo2.dll": {"PluginV1.1": {"notV2": true}}})",
     [](EngineFolder&, Engine& engine) {
       auto* plugin = engine.Load<cloud::PluginV1>("vivovevevo2.dll");
       cloud::GlobalConfigV1* config = plugin->GetConfig();
       // Stops the case before the cast if no configuration came back.
       ASSERT_NE(config, nullptr);
       EXPECT_EQ(dynamic_cast<cloud::GlobalConfigV2*>(config), nullptr);
     }},
    {"a refused option", R"({"vedozevizo.dll": {"ConfigV1.3": {"status": 1, "optionId": 4}}})",
     [](EngineFolder&, Engine& engine) {
       url::ConfigV1* config = engine.Load<url::PluginV1>("vedozevizo.dll")->GetConfig();
       // Both records hold value 1 and the control file ties the forced status to option id 4, so
       // only the first is refused.
       const auto name = NumberOption(4), version = NumberOption(5);
       EXPECT_EQ(config->SetOption(&name), qirm::UrlCheckerStatus::invalidParam);
       EXPECT_EQ(config->SetOption(&version), qirm::UrlCheckerStatus::ok);
     }},
    {"plugin statuses", R"({"vivovevevo2.dll": {"PluginV1.2": {"status": 4}, "PluginV1.6": {"status": 12}}})",
     [](EngineFolder&, Engine& engine) {
       auto* plugin = engine.Load<cloud::PluginV1>("vivovevevo2.dll");
       // Each interface label forces one call: one sets Initialize's answer, the other sets
       // Uninitialize's, which is compared as an integer.
       EXPECT_EQ(plugin->Initialize(), qirm::CloudScannerStatus::alreadyInitialized);
       EXPECT_EQ(static_cast<std::uint32_t>(plugin->Uninitialize()), 12u);
     }},
    {"a refused instance and an instance missing on success",
     R"({"kfpcchecker.dll": {"PluginV1.5": {"status": 9}}})",
     [](EngineFolder& folder, Engine& engine) {
       auto* plugin = engine.Load<fp::PluginV1>("kfpcchecker.dll");
       // Option id 0 with a string value sets the server before Initialize is called.
       qirm::OptionRecord server{0, qirm::OptionValueType::string, {}};
       server.value.text = "https://fp.example";
       plugin->GetConfig()->SetOption(&server);
       EXPECT_EQ(plugin->Initialize(), qirm::FpCheckerStatus::ok);
       fp::InstanceV1* instance = nullptr;
       EXPECT_EQ(plugin->CreateInstance(&instance), qirm::FpCheckerStatus::connectionError);
       // A forced status still hands the object out; the caller releases it.
       ASSERT_NE(instance, nullptr);
       instance->Release();
       // Rewritten mid-case so the next CreateInstance sees the new answer: status 0 with missing
       // gives ok and no instance.
       folder.Control(R"({"kfpcchecker.dll": {"PluginV1.5": {"status": 0, "missing": true}}})");
       EXPECT_EQ(plugin->CreateInstance(&instance), qirm::FpCheckerStatus::ok);
       EXPECT_EQ(instance, nullptr);
     }},
    {"a delay", R"({"vedozevizo.dll": {"PluginV1.4": {"delayMs": 300}}})",
     [](EngineFolder&, Engine& engine) {
       auto* plugin = engine.Load<url::PluginV1>("vedozevizo.dll");
       // Command id 2 with no payload. steady_clock is used because it never jumps with wall-clock
       // changes.
       const qirm::PluginCommand command{2, {}};
       const auto start = std::chrono::steady_clock::now();
       EXPECT_EQ(plugin->Command(&command), qirm::UrlCheckerStatus::ok);
       EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
     }},
    {"a broken control file forces nothing", R"({"qirm.dll": {"QIRMCreateCore": {"missing": true}})",
     [](EngineFolder& folder, Engine&) {
       // This JSON is one closing brace short, so it fails to parse and the core is created as
       // usual.
       EngineSession other(folder);
       EXPECT_NE(other.core, nullptr);
     }},
};

class ControlFile : public ::testing::TestWithParam<Case> {};

// The engine is built and the update object checked before the control file is written. An absent
// update object ends the case here, since most checks dereference it.
TEST_P(ControlFile, ForcesItsCase) {
  EngineFolder folder;
  Engine engine(folder);
  ASSERT_NE(engine.session.update, nullptr);
  folder.Control(GetParam().control);
  GetParam().check(folder, engine);
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlFile, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  // Test names may only hold letters, digits and underscores, so every other character becomes '_'
  // (for example "no core" becomes "no_core"). Labels must stay distinct after that mapping
  // because gtest rejects duplicate names. The cast keeps isalnum away from negative char values.
  for (const char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

}  // namespace
}  // namespace StandinTests
