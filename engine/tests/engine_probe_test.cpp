// The engine brought up by the probe program over the stand-ins in a fresh
// machine, as the service's module factory brings it up.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/tests/engine_machine.h"

namespace {

using namespace EngineTesting;

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string Config(const std::string& extra = "") {
  return R"({"UniqueId":")" + kValidId + R"(","LogLevel":"Debug")" + extra + "}";
}

// Every part, in order, somewhere in `text`.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const auto& part : parts) {
    const auto found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing after position " << at << ": " << part << "\n" << text;
    at = found + part.size();
  }
}

class EngineProbe : public ::testing::Test {
 protected:
  EngineMachine machine;
};

TEST_F(EngineProbe, RecordShowsTheFoldersTheIdAndTheEndpoints) {
  machine.Config(Config(R"(,"Core.UrlCloud.Endpoint":"https://url.example/v1")"));
  const auto run = machine.Probe({"record"});
  ASSERT_EQ(run.code, 0) << run.output;
  ExpectInOrder(run.output, {"version: 1.7.0.0", R"(core folder: C:\Program Files\Tarvex SDK\coresdk)",
                             R"(temp folder: C:\Program Files\Tarvex SDK\coresdk\temp-tvx)", "unique id: " + kValidId,
                             R"(endpoint url cloud: enabled https://url.example/v1 C:\Program Files\Tarvex SDK\certificates\urlcloud.crt)",
                             "endpoint protection cloud: disabled", "endpoint false positive cloud: disabled"});
  EXPECT_EQ(ReadFile(machine.CoreSdk() / "temp-tvx" / "randomid"), kValidId);
}

TEST_F(EngineProbe, UniqueIdFileIsRewrittenOnlyWhenItsFirstWordDiffers) {
  machine.Config(Config());
  fs::create_directories(machine.CoreSdk() / "temp-tvx");
  const auto file = machine.CoreSdk() / "temp-tvx" / "randomid";
  const std::pair<std::string, std::string> cases[] = {
      {"  " + kValidId + "\r\nmore words", "  " + kValidId + "\r\nmore words"},
      {"other " + kValidId, kValidId},
      {"0123456789ABCDEF0123456789ABCDEF01234567", kValidId},
  };
  for (const auto& [before, after] : cases) {
    WriteFile(file, before);
    const auto run = machine.Probe({"record"});
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(ReadFile(file), after) << before;
  }
}

TEST_F(EngineProbe, BringUpAndTeardownAreLoggedInOrder) {
  machine.Config(Config());
  const auto run = machine.Probe({"record"});
  ASSERT_EQ(run.code, 0) << run.output;
  const std::string log = ReadFile(machine.DebugLog());
  ExpectInOrder(log, {"Temp folder for CoreSDK", "[Core] [thread id:", "[CoreSdk] ", "CoreSDK initialization. Status: successful",
                      "zarerirez.dll loading. Status: successful", "Local scanner initialization. Status: successful",
                      "Cannot create file exclusion manager.", "CoreSdk loader initialized",
                      "hash exclusion manager not available - feature may be disabled",
                      "path exclusion manager not available - feature may be disabled",
                      "process exclusion manager not available - feature may be disabled",
                      "Local scanner uninitialization. Status: successful", "CoreSDK uninitialization. Status: successful",
                      R"(Releasing dll C:\Program Files\Tarvex SDK\coresdk\qirm.dll)"});
  EXPECT_FALSE(LinesWith(log, "[Core] [thread id:").empty());
  for (const auto& line : LinesWith(log, "[Core]"))
    EXPECT_TRUE(line.find("[CoreLoader]") != std::string::npos || line.find("[CoreSdk]") != std::string::npos ||
                line.find("[LocalScanner]") != std::string::npos)
        << line;
}

TEST_F(EngineProbe, RefusedBringUpsPrintTheErrorAndItsCode) {
  struct Case {
    const char* name;
    std::string config;
    std::string control;
    std::string replaceQirm;  // "", "missing", "text", or a test library's name
    std::vector<std::string> expected;
    std::vector<std::string> logged;
  } cases[] = {
      {"no core library", Config(), "", "missing", {R"(error: Cannot load dll C:\Program Files\Tarvex SDK\coresdk\qirm.dll)", "code: 126"}, {}},
      {"not a library", Config(), "", "text", {"error: Cannot load dll", "code: 193"}, {}},
      {"no core export", Config(), "", "without_core_exports.dll",
       {"error: Could not locate the function QIRMCreateCore function in DLL. Error: 127"}, {}},
      {"core already initialised", Config(), R"({"qirm.dll":{"QIRMCreateCore":{"status":5}}})", "",
       {"error: Cannot initialize core sdk. Status: alreadyInitialized"},
       {"[warning] [Core]", "CoreSDK initialization. Status: already initialized"}},
      {"local scanner refused", Config(), R"({"qirm.dll":{"PluginsV1.0":{"status":8}}})", "",
       {"error: Cannot load local scanner plugin. Status: CoreInitializationError"},
       {"can't be loaded", "CoreSDK uninitialization. Status: successful", "Releasing dll"}},
      {"unique id buffer", Config(), R"({"qirm.dll":{"ConfigV1.2":{"status":2}}})", "",
       {"error: Cannot get core sdk unique id! Status: out of memory"},
       {"CoreSDK uninitialization. Status: successful"}},
      {"product type", Config(R"(,"ProductType":")" + std::string(257, 'p') + "\""), "", "",
       {"error: Product type is longer than 256"}, {}},
      {"no engine folder", Config(R"(,"CoreSdkDirectory":"C:\\nowhere\\coresdk")"), "", "", {"error:", "create_directory"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineMachine fresh;
    fresh.Config(c.config);
    if (!c.control.empty()) fresh.StandInControl(c.control);
    const auto qirm = fresh.CoreSdk() / "qirm.dll";
    if (c.replaceQirm == "missing") fs::remove(qirm);
    else if (c.replaceQirm == "text") WriteFile(qirm, "not a library");
    else if (!c.replaceQirm.empty())
      fs::copy_file(Platform::Testing::HelperProgram(c.replaceQirm), qirm, fs::copy_options::overwrite_existing);
    const auto run = fresh.Probe({"record"});
    EXPECT_EQ(run.code, 1) << run.output;
    EXPECT_EQ(run.output.find("> record"), std::string::npos) << "nothing is used after a refusal";
    ExpectInOrder(run.output, c.expected);
    if (!c.logged.empty()) ExpectInOrder(ReadFile(fresh.DebugLog()), c.logged);
  }
}

TEST_F(EngineProbe, LocalScansReportThroughTheCallersCallbacks) {
  machine.Config(Config());
  const std::string listed = "listed sample contents\n";
  WriteFile(machine.CoreSdk() / "signatures.txt", Sha256Hex(listed) + " TR/Listed.Sample\n");
  WriteFile(machine.Root() / "test.com", kTestFile);
  WriteFile(machine.Root() / "listed.bin", listed);
  WriteFile(machine.Root() / "clean.txt", "nothing to see\n");
  const std::string test = EngineMachine::WindowsPath(machine.Root() / "test.com");
  const std::string listedPath = EngineMachine::WindowsPath(machine.Root() / "listed.bin");
  const std::string clean = EngineMachine::WindowsPath(machine.Root() / "clean.txt");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;
    std::size_t valueReports;
  } cases[] = {
      {{"scan-local", test}, {"report F5: 1 values", "value 1 string Eicar", "status: 0", "verdict: 0x1"}, 1},
      {{"scan-local", listedPath}, {"value 1 string TR/Listed.Sample", "status: 0", "verdict: 0x1"}, 1},
      {{"scan-local", clean}, {"status: 0", "verdict: 0x0"}, 0},
      {{"scan-local", test, "--memory"}, {"memory 1 size 68", "value 1 string Eicar", "verdict: 0x1"}, 1},
      {{"scan-local", clean, "--memory"}, {"status: 0", "verdict: 0x0"}, 0},
      {{"scan-local", test, "--fops"}, {"set fops: 0", "value 1 string Eicar", "verdict: 0x1", "files opened: 1 closed: 1"}, 1},
      {{"scan-local", test, "--kind", "2"}, {"status: 1", "verdict: 0x1", "release instance: 0"}, 0},
      {{"scan-local", test, "--trigger", "7"}, {"status: 1", "verdict: 0x1"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 2 ? c.args[2] : c.args[1]);
    const auto run = machine.Probe(c.args);
    EXPECT_EQ(run.code, 0) << run.output;
    ExpectInOrder(run.output, c.expected);
    EXPECT_EQ(LinesWith(run.output, "report F5:").size(), c.valueReports) << run.output;
  }
  const std::string log = ReadFile(machine.DebugLog());
  EXPECT_EQ(LinesWith(log, "[error] [Core] [thread id:").size(), 2u) << log;
  EXPECT_EQ(LinesWith(log, "[CoreLoader] Unknown scan object type: 2").size(), 1u) << log;
  EXPECT_EQ(LinesWith(log, "[CoreLoader] Unknown scan trigger: 7").size(), 1u) << log;
}

TEST_F(EngineProbe, AnEngineStatusOutsideTheTableReachesTheCallerAsProcessingError) {
  machine.Config(Config());
  machine.StandInControl(R"({"zarerirez.dll":{"InstanceV1.5":{"status":20}}})");
  WriteFile(machine.Root() / "test.com", kTestFile);
  const auto run = machine.Probe({"scan-local", EngineMachine::WindowsPath(machine.Root() / "test.com")});
  ASSERT_EQ(run.code, 0) << run.output;
  ExpectInOrder(run.output, {"status: 19", "release instance: 0"});
  EXPECT_EQ(LinesWith(ReadFile(machine.DebugLog()), "[error] [Core] [thread id:").size(), 1u);
  EXPECT_EQ(LinesWith(ReadFile(machine.DebugLog()), "Unknown local scanner status: 20").size(), 1u);
}

TEST_F(EngineProbe, VersionsComeFromTheScannersManifest) {
  machine.Config(Config());
  WriteFile(machine.CoreSdk() / "scanner-manifest.json",
            R"({"engine":{"version":"8.3.70.12","date":"2026-11-02T10:20:30"},)"
            R"("signatures":{"version":"8.19.5.4","date":"2026-12-05"}})");
  WriteFile(machine.CoreSdk() / "signatures.txt", Sha256Hex("a") + " A\n" + Sha256Hex("b") + " B\n");
  const auto run = machine.Probe({"versions"});
  ASSERT_EQ(run.code, 0) << run.output;
  ExpectInOrder(run.output, {"core initializer: 0", "engine version: 8.3.70.12", "vdf version: 8.19.5.4",
                             "engine date: 2026-11-02 10:20:30", "vdf date: 2026-12-05 00:00:00", "vdf signatures: 2"});
}

TEST_F(EngineProbe, PrefixEntriesAnswerFromTheLoadersPrefixList) {
  machine.Config(Config());
  const fs::path settings = machine.Root() / "drive_c" / "ProgramData" / "Tarvex SDK" / "settings";
  fs::create_directories(settings);
  WriteFile(settings / "AppSettings.json", R"({"ThreatCategories":"-ADWARE,+APPL"})");
  const auto run = machine.Probe({"prefix-data", "tr/agent.abc@rs", "0", "0", "prefix-category", "pua", "prefix-active",
                                  "ADWARE", "prefix-active", "APPL", "prefix-active", "TR"});
  ASSERT_EQ(run.code, 0) << run.output;
  ExpectInOrder(run.output, {"found: yes", "prefix: TR", "detection: TR/agent.abc",
                             "description: Is the Trojan horse TR/agent.abc", "suffix: @RS", "flags: 0x31",
                             "category: riskware", "active: off", "active: on", "active: on"});
}

}  // namespace
