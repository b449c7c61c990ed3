// The cloud plugin stand-ins: configuration as the loader applies it, the
// tables they answer from, and the URL reports inside Check.

#include <gtest/gtest.h>

#include "modules/tests/engine_session.h"

namespace StandinTests {
namespace {

namespace cloud = qirm::plugins::cloudscanner;
namespace fp = qirm::plugins::fpchecker;
namespace url = qirm::plugins::urlchecker;

// The option keeps only the pointer, so `text` must outlive its use. A null text is allowed and is
// journaled as null.
qirm::OptionRecord TextOption(std::uint32_t id, const char* text) {
  qirm::OptionRecord option{id, qirm::OptionValueType::string, {}};
  option.value.text = text;
  return option;
}

// Builds an option of the uint64 type.
qirm::OptionRecord NumberOption(std::uint32_t id, std::uint64_t number) {
  qirm::OptionRecord option{id, qirm::OptionValueType::uint64, {}};
  option.value.u64 = number;
  return option;
}

// Each test gets a fresh folder and engine session, so journal and list files never carry over
// between tests.
class CloudPlugins : public ::testing::Test {
 protected:
  template <typename Plugin>
  Plugin* Load(const std::string& library) {
    std::uint32_t id = 0;
    EXPECT_EQ(engine.LoadPlugin(library, id), qirm::CoreStatus::ok);
    qirm::PluginV1* plugin = nullptr;
    EXPECT_EQ(engine.core->GetPlugins()->GetPlugin(&plugin, id), qirm::CoreStatus::ok);
    m_plugins.push_back(plugin);
    return dynamic_cast<Plugin*>(plugin);
  }
  // Every plugin that Load obtained is released here, so no test body releases plugins.
  void TearDown() override {
    for (auto* plugin : m_plugins) plugin->Release();
  }
  // The loader's configuration pass over the protection cloud.
  static void ConfigureCloud(cloud::GlobalConfigV2& config, const char* server, const char* proxy) {
    config.Reset();
    config.SetApiVersion(2, 1);
    config.SetBaseDirectory("C:\\Program Files\\Tarvex SDK\\coresdk");
    config.SetNumber1(1);
    config.SetNumber2(2);
    config.SetNumber3(3);
    config.SetNumber4(4);
    config.SetNumber5(5);
    config.SetNumber6(6);
    // An empty server or proxy skips the setter altogether, so nothing is journaled for it and
    // Initialize sees no server, as the first test needs.
    if (*server) config.SetServer(server);
    if (*proxy) config.SetProxy(proxy);
    const auto language = TextOption(0, "en");
    config.SetOption(&language);
    config.SetNumber7(7);
  }
  // Keeps journal lines that start with the module name and a space, without that prefix.
  // "kfpcchecker.dll ConfigV1.3" becomes "ConfigV1.3".
  std::vector<std::string> JournalOf(const std::string& module) {
    std::vector<std::string> lines;
    for (const auto& line : folder.Journal()) {
      if (line.rfind(module + " ", 0) == 0) lines.push_back(line.substr(module.size() + 1));
    }
    return lines;
  }

  // Declared before `engine` because engine{folder} uses it, and members are initialised in
  // declaration order.
  EngineFolder folder;
  EngineSession engine{folder};

 private:
  std::vector<qirm::PluginV1*> m_plugins;
};

TEST_F(CloudPlugins, InitializeAnswersConnectionErrorUntilAServerIsConfigured) {
  auto* protection = Load<cloud::PluginV1>("vivovevevo2.dll");
  auto* falsePositive = Load<fp::PluginV1>("kfpcchecker.dll");
  auto* urls = Load<url::PluginV1>("vedozevizo.dll");
  ASSERT_TRUE(protection && falsePositive && urls);
  auto* cloudConfig = dynamic_cast<cloud::GlobalConfigV2*>(protection->GetConfig());
  ASSERT_NE(cloudConfig, nullptr);

  // With no server for any of the three plugins, each Initialize is expected to answer
  // connectionError.
  ConfigureCloud(*cloudConfig, "", "");
  const auto emptyServer = TextOption(0, "");
  falsePositive->GetConfig()->SetOption(&emptyServer);
  urls->GetConfig()->SetOption(&emptyServer);
  EXPECT_EQ(protection->Initialize(), qirm::CloudScannerStatus::connectionError);
  EXPECT_EQ(falsePositive->Initialize(), qirm::FpCheckerStatus::connectionError);
  EXPECT_EQ(urls->Initialize(), qirm::UrlCheckerStatus::connectionError);
  cloud::InstanceV1* refused = nullptr;
  // CreateInstance after a failed Initialize is refused and leaves the out-pointer null.
  EXPECT_EQ(protection->CreateInstance(&refused), qirm::CloudScannerStatus::notInitialized);
  EXPECT_EQ(refused, nullptr);

  // Configuring again after the failure is enough. Reset inside ConfigureCloud clears the first
  // pass.
  ConfigureCloud(*cloudConfig, "https://cloud.example", "");
  const auto server = TextOption(0, "https://check.example");
  falsePositive->GetConfig()->SetOption(&server);
  urls->GetConfig()->SetOption(&server);
  EXPECT_EQ(protection->Initialize(), qirm::CloudScannerStatus::ok);
  EXPECT_EQ(falsePositive->Initialize(), qirm::FpCheckerStatus::ok);
  EXPECT_EQ(urls->Initialize(), qirm::UrlCheckerStatus::ok);
  // A second Initialize after success answers alreadyInitialized rather than ok.
  EXPECT_EQ(urls->Initialize(), qirm::UrlCheckerStatus::alreadyInitialized);
}

TEST_F(CloudPlugins, CommandsZeroAndTwoAnswerOk) {
  auto* protection = Load<cloud::PluginV1>("vivovevevo2.dll");
  auto* falsePositive = Load<fp::PluginV1>("kfpcchecker.dll");
  auto* urls = Load<url::PluginV1>("vedozevizo.dll");
  // Ids 0 and 2 answer ok on all three plugins, while 1 and 3 answer notSupported.
  for (std::uint32_t id : {0u, 1u, 2u, 3u}) {
    const qirm::PluginCommand command{id, {}};
    const bool known = id == 0 || id == 2;
    EXPECT_EQ(protection->Command(&command), known ? qirm::CloudScannerStatus::ok : qirm::CloudScannerStatus::notSupported);
    EXPECT_EQ(falsePositive->Command(&command), known ? qirm::FpCheckerStatus::ok : qirm::FpCheckerStatus::notSupported);
    EXPECT_EQ(urls->Command(&command), known ? qirm::UrlCheckerStatus::ok : qirm::UrlCheckerStatus::notSupported);
  }
}

TEST_F(CloudPlugins, TheJournalShowsEachPluginsConfigurationCallsInOrder) {
  // The journal is switched on before the plugins load, so each module's list starts with the
  // entry from its load.
  folder.Control(R"({"journal": true})");
  auto* protection = Load<cloud::PluginV1>("vivovevevo2.dll");
  auto* falsePositive = Load<fp::PluginV1>("kfpcchecker.dll");
  auto* urls = Load<url::PluginV1>("vedozevizo.dll");

  ConfigureCloud(*dynamic_cast<cloud::GlobalConfigV2*>(protection->GetConfig()), "https://cloud.example",
                 "user:p%40ss@proxy.example:8080");
  fp::ConfigV1* fpConfig = falsePositive->GetConfig();
  fpConfig->Reset();
  fpConfig->SetApiVersion(2, 0);
  fpConfig->SetBaseDirectory("C:\\base");
  const auto proxy = TextOption(2, "user:secret@proxy.example:3128");
  const auto fpServer = TextOption(0, "https://fp.example");
  fpConfig->SetOption(&proxy);
  fpConfig->SetOption(&fpServer);
  url::ConfigV1* urlConfig = urls->GetConfig();
  urlConfig->Reset();
  urlConfig->SetApiVersion(2, 1);
  urlConfig->SetBaseDirectory("C:\\base");
  urlConfig->SetTemporaryDirectory("C:\\temp");
  const auto noProxy = TextOption(2, nullptr);
  const auto retries = NumberOption(11, 3);
  urlConfig->SetOption(&noProxy);
  urlConfig->SetOption(&retries);

  // One entry per call in call order, including the ones made inside ConfigureCloud. The server
  // and proxy appear because both are non-empty.
  EXPECT_EQ(JournalOf("vivovevevo2.dll"),
            (std::vector<std::string>{"PluginV1.1", "GlobalConfigV2.14", "GlobalConfigV2.0 2 1",
                                      "GlobalConfigV2.1 \"C:\\\\Program Files\\\\Tarvex SDK\\\\coresdk\"",
                                      "GlobalConfigV2.3 1", "GlobalConfigV2.4 2", "GlobalConfigV2.5 3",
                                      "GlobalConfigV2.6 4", "GlobalConfigV2.7 5", "GlobalConfigV2.8 6",
                                      "GlobalConfigV2.9 \"https://cloud.example\"",
                                      "GlobalConfigV2.11 \"user:***@proxy.example:8080\"",
                                      "GlobalConfigV2.13 0 \"en\"", "GlobalConfigV2.15 7"}));
  EXPECT_EQ(JournalOf("kfpcchecker.dll"),
            (std::vector<std::string>{"PluginV1.1", "ConfigV1.3", "ConfigV1.0 2 0", "ConfigV1.1 \"C:\\\\base\"",
                                      "ConfigV1.2 2 \"user:***@proxy.example:3128\"",
                                      "ConfigV1.2 0 \"https://fp.example\""}));
  EXPECT_EQ(JournalOf("vedozevizo.dll"),
            (std::vector<std::string>{"PluginV1.1", "ConfigV1.4", "ConfigV1.0 2 1", "ConfigV1.1 \"C:\\\\base\"",
                                      "ConfigV1.2 \"C:\\\\temp\"", "ConfigV1.3 2 null", "ConfigV1.3 11 3"}));
  // Searches the whole journal file, not only the filtered lines, so neither raw password may
  // appear anywhere.
  EXPECT_EQ(folder.Read("standin-journal.txt").find("secret"), std::string::npos);
  EXPECT_EQ(folder.Read("standin-journal.txt").find("p%40ss"), std::string::npos);
}

TEST_F(CloudPlugins, AListedHashIsReportedWithItsName) {
  auto* protection = Load<cloud::PluginV1>("vivovevevo2.dll");
  auto* config = dynamic_cast<cloud::GlobalConfigV2*>(protection->GetConfig());
  ASSERT_NE(config, nullptr);
  ConfigureCloud(*config, "https://cloud.example", "");
  ASSERT_EQ(protection->Initialize(), qirm::CloudScannerStatus::ok);
  // The list file holds the hash in upper case while the query is lower case. The expected state
  // of 1 and the reported hash show that matching ignores case and the report carries the hash as
  // queried.
  const std::string known(64, 'e');
  // Written after Initialize, and it still takes effect for the scans below.
  folder.Write("cloud-hashes.txt", std::string(64, 'E') + " PUA/Known.B\n");
  cloud::InstanceV1* instance = nullptr;
  ASSERT_EQ(protection->CreateInstance(&instance), qirm::CloudScannerStatus::ok);
  CloudReport report;
  ASSERT_EQ(instance->SetCallback(&report), qirm::CloudScannerStatus::ok);
  struct Case {
    std::string hash;
    std::uint32_t state;
  };
  for (const Case& c : {Case{known, 1}, Case{std::string(64, 'f'), 0}}) {
    cloud::InputV1* input = instance->CreateInput(cloud::kInputHash);
    auto* hashInput = dynamic_cast<cloud::HashInputV1*>(input);
    ASSERT_NE(hashInput, nullptr);
    // A hash input must not also be a file input.
    EXPECT_EQ(dynamic_cast<cloud::FileInputV1*>(input), nullptr);
    hashInput->SetHash(c.hash.c_str());
    cloud::ReportV1* result = nullptr;
    EXPECT_EQ(instance->Scan(input, &result), qirm::CloudScannerStatus::ok);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->GetState(), c.state);
    result->Release();
    input->Release();
  }
  // Only the listed hash reaches the callback. The unlisted one only yields state 0.
  EXPECT_EQ(report.names, (std::vector<std::string>{"PUA/Known.B"}));
  EXPECT_EQ(report.hashes, (std::vector<std::string>{known}));
  instance->Release();
}

TEST_F(CloudPlugins, AListedDetectionNameIsAFalsePositive) {
  auto* falsePositive = Load<fp::PluginV1>("kfpcchecker.dll");
  const auto server = TextOption(0, "https://fp.example");
  falsePositive->GetConfig()->SetOption(&server);
  ASSERT_EQ(falsePositive->Initialize(), qirm::FpCheckerStatus::ok);
  folder.Write("fp-names.txt", "TR/Mistaken.A\n");
  fp::InstanceV1* instance = nullptr;
  ASSERT_EQ(falsePositive->CreateInstance(&instance), qirm::FpCheckerStatus::ok);
  struct Case {
    const char* name;
    qirm::LocalInputType kind;
    std::uint8_t state;
  };
  // The listed name counts as a false positive for both file and memory-file inputs, and an
  // unlisted name gives 0.
  const Case cases[] = {{"TR/Mistaken.A", qirm::LocalInputType::file, 1},
                        {"TR/Mistaken.A", qirm::LocalInputType::memoryFile, 1},
                        {"TR/Real.A", qirm::LocalInputType::file, 0}};
  for (const auto& c : cases) {
    fp::InputV1* input = instance->CreateInput(c.kind);
    if (c.kind == qirm::LocalInputType::file) {
      ASSERT_NE(dynamic_cast<fp::FileInputV1*>(input), nullptr);
      dynamic_cast<fp::FileInputV1*>(input)->SetPath("C:\\x.exe");
    } else {
      ASSERT_NE(dynamic_cast<fp::MemoryFileInputV1*>(input), nullptr);
      dynamic_cast<fp::MemoryFileInputV1*>(input)->SetData("MZ", 2);
    }
    input->SetDetectionName(c.name);
    fp::ReportV1* result = nullptr;
    EXPECT_EQ(instance->Check(input, &result), qirm::FpCheckerStatus::ok);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->GetState(), c.state) << c.name;
    result->Release();
    input->Release();
  }
  instance->Release();
}

// Records each report with whether Check was still running.
class UrlReports final : public url::CallbackReportUrlInfoV1 {
 public:
  // Marks this object as a report callback for SetCallback.
  std::uint32_t GetKind() override { return url::kCallbackKindReport; }
  std::uint32_t ReportUrlInfo(url::ReportUrlInfoV1* report) override {
    // Only a V2 report offers value 0. A V1 report is recorded with "-" in its place.
    auto* second = dynamic_cast<url::ReportUrlInfoV2*>(report);
    const url::ReportValue* source = second ? second->GetValue(0) : nullptr;
    // The input's value is the URL text.
    const char* address = reinterpret_cast<const char*>(report->GetInput()->GetValue());
    entries.push_back(std::string(address) + " " + std::to_string(report->GetResult()) + " " +
                      (source ? std::to_string(source->value) : "-") + (insideCheck ? " inside" : " after"));
    // The context is the `verdict` set by SetContext in the test. A result of 0 sets bit 4, so a
    // starting value of 1 becomes 5.
    std::uint32_t* verdict = report->GetInput()->GetContext();
    if (verdict && report->GetResult() == 0) *verdict |= 4;
    return 0;
  }
  bool insideCheck = false;
  std::vector<std::string> entries;
};

TEST_F(CloudPlugins, UrlReportsArriveInsideCheck) {
  auto* urls = Load<url::PluginV1>("vedozevizo.dll");
  const auto server = TextOption(0, "https://urls.example");
  urls->GetConfig()->SetOption(&server);
  ASSERT_EQ(urls->Initialize(), qirm::UrlCheckerStatus::ok);
  folder.Write("url-list.txt", "block evil.example\nsuspicious http://odd.example/page\n");
  url::InstanceV1* instance = nullptr;
  ASSERT_EQ(urls->CreateInstance(&instance), qirm::UrlCheckerStatus::ok);
  UrlReports reports;
  ASSERT_EQ(instance->SetCallback(&reports), qirm::UrlCheckerStatus::ok);
  struct Case {
    std::vector<const char*> urls;
    std::uint32_t state;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {{"https://EVIL.example:443/x", "http://odd.example/page", "http://fine.example/"},
       3,
       {"https://EVIL.example:443/x 0 1 inside", "http://odd.example/page 2 1 inside",
        "http://fine.example/ 1 - inside"}},
      {{"http://fine.example/"}, 0, {"http://fine.example/ 1 - inside"}},
      {{}, 0, {}}};
  for (const auto& c : cases) {
    reports.entries.clear();
    auto* batch = dynamic_cast<url::BatchUrlsInputV1*>(instance->CreateInput(url::kInputBatchUrls));
    ASSERT_NE(batch, nullptr);
    std::uint32_t verdict = 1;
    batch->SetContext(&verdict);
    for (const char* address : c.urls) batch->AddUrl(address);
    url::ReportV1* result = nullptr;
    // Set only around Check, so an " inside" suffix proves every report arrived before Check
    // returned.
    reports.insideCheck = true;
    EXPECT_EQ(instance->Check(batch, &result), qirm::UrlCheckerStatus::ok);
    reports.insideCheck = false;
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->GetState(), c.state);
    EXPECT_EQ(reports.entries, c.entries);
    // Odd states are the ones that went with a result-0 report here, so they expect 5 and the rest
    // keep 1.
    EXPECT_EQ(verdict, c.state & 1 ? 5u : 1u);
    result->Release();
    batch->Release();
  }
  instance->Release();
}

}  // namespace
}  // namespace StandinTests
