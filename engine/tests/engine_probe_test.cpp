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

// Hex SHA-256 of data through OpenSSL's one-shot EVP_Digest, in lowercase with two digits per
// byte; it builds hash lists that must match what the probe computes from files the tests write.
std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Builds the JSON configuration with the fixed valid unique id and Debug logging; extra must start
// with a comma because it is spliced in before the closing brace.
std::string Config(const std::string& extra = "") {
  return R"({"UniqueId":")" + kValidId + R"(","LogLevel":"Debug")" + extra + "}";
}

// Each test gets a fresh machine whose installation is laid out by EngineMachine's constructor.
class EngineProbe : public ::testing::Test {
 protected:
  EngineMachine machine;
};

TEST_F(EngineProbe, RecordShowsTheFoldersTheIdAndTheEndpoints) {
  // Only the URL cloud endpoint is configured, so the record must show it enabled, with a
  // certificate path under the installation, and the other two clouds disabled.
  machine.Config(Config(R"(,"Core.UrlCloud.Endpoint":"https://url.example/v1")"));
  const auto run = machine.Probe({"record"});
  ASSERT_EQ(run.code, 0) << run.output;
  ExpectInOrder(run.output, {"version: 1.7.0.0", R"(core folder: C:\Program Files\Tarvex SDK\coresdk)",
                             R"(temp folder: C:\Program Files\Tarvex SDK\coresdk\temp-tvx)", "unique id: " + kValidId,
                             R"(endpoint url cloud: enabled https://url.example/v1 C:\Program Files\Tarvex SDK\certificates\urlcloud.crt)",
                             "endpoint protection cloud: disabled", "endpoint false positive cloud: disabled"});
  // The unique id is also written to the randomid file in the temp folder.
  EXPECT_EQ(ReadFile(machine.CoreSdk() / "temp-tvx" / "randomid"), kValidId);
}

TEST_F(EngineProbe, UniqueIdFileIsRewrittenOnlyWhenItsFirstWordDiffers) {
  machine.Config(Config());
  fs::create_directories(machine.CoreSdk() / "temp-tvx");
  const auto file = machine.CoreSdk() / "temp-tvx" / "randomid";
  // Each pair holds the file's content before a record run and the content expected after it. When
  // the first word already equals the id, the leading spaces and trailing lines are kept. A
  // different first word, or the same id in different letter case, is replaced by the configured
  // id alone.
  const std::pair<std::string, std::string> cases[] = {
      {"  " + kValidId + "\r\nmore words", "  " + kValidId + "\r\nmore words"},
      {"other " + kValidId, kValidId},
      {"0123456789ABCDEF0123456789ABCDEF01234567", kValidId},
  };
  for (const auto& [before, after] : cases) {
    // Every case rewrites the file first, so no result carries over between runs.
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
  // The debug log is read after the probe has exited, so both bring-up and teardown lines are in
  // it.
  const std::string log = ReadFile(machine.DebugLog());
  // The order runs from core start through loading the local scanner and the loader, then the
  // three exclusion manager notices, then uninitialisation in reverse order and finally the
  // release of the core library.
  ExpectInOrder(log, {"Temp folder for CoreSDK", "[Core] [thread id:", "[CoreSdk] ", "CoreSDK initialization. Status: successful",
                      "zarerirez.dll loading. Status: successful", "Local scanner initialization. Status: successful",
                      "Cannot create file exclusion manager.", "CoreSdk loader initialized",
                      "hash exclusion manager not available - feature may be disabled",
                      "path exclusion manager not available - feature may be disabled",
                      "process exclusion manager not available - feature may be disabled",
                      "Local scanner uninitialization. Status: successful", "CoreSDK uninitialization. Status: successful",
                      R"(Releasing dll C:\Program Files\Tarvex SDK\coresdk\qirm.dll)"});
  // At least one line must come from the core's own logging, and each line tagged [Core] must also
  // carry one of the three component tags.
  EXPECT_FALSE(LinesWith(log, "[Core] [thread id:").empty());
  for (const auto& line : LinesWith(log, "[Core]"))
    EXPECT_TRUE(line.find("[CoreLoader]") != std::string::npos || line.find("[CoreSdk]") != std::string::npos ||
                line.find("[LocalScanner]") != std::string::npos)
        << line;
}

TEST_F(EngineProbe, RefusedBringUpsPrintTheErrorAndItsCode) {
  // expected lines must appear in the probe's output in order; logged lines, when given, must
  // appear in order in the debug log.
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
  // Each case uses its own machine, so a removed or replaced core library or a control document
  // cannot leak into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineMachine fresh;
    fresh.Config(c.config);
    // The control document sits beside the core library, and each case pairs it with the error it
    // must produce.
    if (!c.control.empty()) fresh.StandInControl(c.control);
    const auto qirm = fresh.CoreSdk() / "qirm.dll";
    // "missing" deletes the core library, "text" overwrites it with plain text, and any other
    // value copies that helper build over it.
    if (c.replaceQirm == "missing") fs::remove(qirm);
    else if (c.replaceQirm == "text") WriteFile(qirm, "not a library");
    else if (!c.replaceQirm.empty())
      fs::copy_file(Platform::Testing::HelperProgram(c.replaceQirm), qirm, fs::copy_options::overwrite_existing);
    const auto run = fresh.Probe({"record"});
    // A refused bring-up exits with code 1 and prints its error before any command runs.
    EXPECT_EQ(run.code, 1) << run.output;
    EXPECT_EQ(run.output.find("> record"), std::string::npos) << "nothing is used after a refusal";
    ExpectInOrder(run.output, c.expected);
    if (!c.logged.empty()) ExpectInOrder(ReadFile(fresh.DebugLog()), c.logged);
  }
}

TEST_F(EngineProbe, LocalScansReportThroughTheCallersCallbacks) {
  machine.Config(Config());
  // The listed file's hash goes into signatures.txt with a detection name, so that content is
  // matched by hash alone.
  const std::string listed = "listed sample contents\n";
  WriteFile(machine.CoreSdk() / "signatures.txt", Sha256Hex(listed) + " TR/Listed.Sample\n");
  WriteFile(machine.Root() / "test.com", kTestFile);
  WriteFile(machine.Root() / "listed.bin", listed);
  WriteFile(machine.Root() / "clean.txt", "nothing to see\n");
  // Scan paths are passed as the machine names host files.
  const std::string test = EngineMachine::WindowsPath(machine.Root() / "test.com");
  const std::string listedPath = EngineMachine::WindowsPath(machine.Root() / "listed.bin");
  const std::string clean = EngineMachine::WindowsPath(machine.Root() / "clean.txt");
  // valueReports is how many "report F5:" lines the run must print.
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
  // The --kind 2 and --trigger 7 cases use values the loader does not know; they end with status 1
  // and no value report, and each logs one error that is counted below.
  for (const auto& c : cases) {
    // Traces by the option flag when one is given, otherwise by the scanned path.
    SCOPED_TRACE(c.args.size() > 2 ? c.args[2] : c.args[1]);
    const auto run = machine.Probe(c.args);
    EXPECT_EQ(run.code, 0) << run.output;
    ExpectInOrder(run.output, c.expected);
    EXPECT_EQ(LinesWith(run.output, "report F5:").size(), c.valueReports) << run.output;
  }
  const std::string log = ReadFile(machine.DebugLog());
  // Exactly two core errors in the whole test, one for the unknown object type and one for the
  // unknown trigger.
  EXPECT_EQ(LinesWith(log, "[error] [Core] [thread id:").size(), 2u) << log;
  EXPECT_EQ(LinesWith(log, "[CoreLoader] Unknown scan object type: 2").size(), 1u) << log;
  EXPECT_EQ(LinesWith(log, "[CoreLoader] Unknown scan trigger: 7").size(), 1u) << log;
}

TEST_F(EngineProbe, AnEngineStatusOutsideTheTableReachesTheCallerAsProcessingError) {
  machine.Config(Config());
  // Makes the engine instance's scan return status 20, which the status name table lacks.
  machine.StandInControl(R"({"zarerirez.dll":{"InstanceV1.5":{"status":20}}})");
  WriteFile(machine.Root() / "test.com", kTestFile);
  const auto run = machine.Probe({"scan-local", EngineMachine::WindowsPath(machine.Root() / "test.com")});
  ASSERT_EQ(run.code, 0) << run.output;
  // The caller receives 19, which the names test shows as processingError, and the instance is
  // still released.
  ExpectInOrder(run.output, {"status: 19", "release instance: 0"});
  EXPECT_EQ(LinesWith(ReadFile(machine.DebugLog()), "[error] [Core] [thread id:").size(), 1u);
  // The single error names the raw status 20.
  EXPECT_EQ(LinesWith(ReadFile(machine.DebugLog()), "Unknown local scanner status: 20").size(), 1u);
}

TEST_F(EngineProbe, VersionsComeFromTheScannersManifest) {
  machine.Config(Config());
  // The manifest supplies the engine and signature versions and dates; a date without a time
  // prints with 00:00:00.
  WriteFile(machine.CoreSdk() / "scanner-manifest.json",
            R"({"engine":{"version":"8.3.70.12","date":"2026-11-02T10:20:30"},)"
            R"("signatures":{"version":"8.19.5.4","date":"2026-12-05"}})");
  // Two signature lines give the signature count of 2.
  WriteFile(machine.CoreSdk() / "signatures.txt", Sha256Hex("a") + " A\n" + Sha256Hex("b") + " B\n");
  const auto run = machine.Probe({"versions"});
  ASSERT_EQ(run.code, 0) << run.output;
  ExpectInOrder(run.output, {"core initializer: 0", "engine version: 8.3.70.12", "vdf version: 8.19.5.4",
                             "engine date: 2026-11-02 10:20:30", "vdf date: 2026-12-05 00:00:00", "vdf signatures: 2"});
}

TEST_F(EngineProbe, PrefixEntriesAnswerFromTheLoadersPrefixList) {
  machine.Config(Config());
  // The threat-category settings live under the machine's drive_c, outside the installation.
  const fs::path settings = machine.Root() / "drive_c" / "ProgramData" / "Tarvex SDK" / "settings";
  fs::create_directories(settings);
  // The minus and plus prefixes switch categories off and on: ADWARE reads off and APPL on, and
  // TR, which is not listed, also reads on.
  WriteFile(settings / "AppSettings.json", R"({"ThreatCategories":"-ADWARE,+APPL"})");
  // prefix-data splits the lower-case detection into the prefix TR, the detection TR/agent.abc and
  // the upper-cased suffix @RS; prefix-category answers riskware for pua.
  const auto run = machine.Probe({"prefix-data", "tr/agent.abc@rs", "0", "0", "prefix-category", "pua", "prefix-active",
                                  "ADWARE", "prefix-active", "APPL", "prefix-active", "TR"});
  ASSERT_EQ(run.code, 0) << run.output;
  ExpectInOrder(run.output, {"found: yes", "prefix: TR", "detection: TR/agent.abc",
                             "description: Is the Trojan horse TR/agent.abc", "suffix: @RS", "flags: 0x31",
                             "category: riskware", "active: off", "active: on", "active: on"});
}

// Reads the journal that is written beside the core library when the control document switches
// journaling on.
std::string Journal(const EngineMachine& machine) { return ReadFile(machine.CoreSdk() / "standin-journal.txt"); }

// Endpoints for all three clouds, spliced into Config; without them each cloud is disabled.
const std::string kEndpoints = R"(,"Core.UrlCloud.Endpoint":"https://url.example",)"
                               R"("Core.ProtectionCloud.Endpoint":"https://pc.example",)"
                               R"("Core.FalsePositiveCloud.Endpoint":"https://fp.example")";

TEST_F(EngineProbe, CloudPluginsLoadOnDemandOnceAndUnloadAtExit) {
  machine.StandInControl(R"({"journal":true})");
  machine.Config(Config());
  // With no endpoints, each init-cloud 4 fails with 3 and the second request tries loading again;
  // cleanup 2 of a plugin that never loaded also reports 3.
  auto run = machine.Probe({"init-cloud", "4", "init-cloud", "4", "cleanup", "2"});
  ASSERT_EQ(run.code, 0) << run.output;
  ExpectInOrder(run.output, {"init-cloud: 3", "init-cloud: 3", "cleanup: 3"});
  std::string log = ReadFile(machine.DebugLog());
  // Four core error lines, two for each failed URL load.
  EXPECT_EQ(LinesWith(log, "[error] [Core] [thread id:").size(), 4u) << log;
  EXPECT_EQ(LinesWith(log, "URL checker initialization. Status: connection error").size(), 4u)
      << "two lines per load, and the second request loads again\n" << log;
  EXPECT_TRUE(LinesWith(log, "Cleanup").empty()) << log;
  // No cloud plugin loaded, so only the local scanner and the core log an uninitialisation.
  EXPECT_TRUE(LinesWith(log, "uninitialization. Status").size() == 2u) << "only the local scanner and the core\n" << log;
  // The protection cloud gets no empty server, certificate, temporary folder or proxy.
  run = machine.Probe({"init-cloud", "2"});
  ExpectInOrder(Journal(machine), {"vivovevevo2.dll GlobalConfigV2.14\n", "vivovevevo2.dll GlobalConfigV2.0 2 1\n",
                                   "vivovevevo2.dll GlobalConfigV2.1 ", "vivovevevo2.dll GlobalConfigV2.3 0\n",
                                   "vivovevevo2.dll GlobalConfigV2.4 0\n", "vivovevevo2.dll GlobalConfigV2.5 0\n",
                                   "vivovevevo2.dll GlobalConfigV2.6 0\n", "vivovevevo2.dll GlobalConfigV2.7 0\n",
                                   "vivovevevo2.dll GlobalConfigV2.8 0\n", "vivovevevo2.dll GlobalConfigV2.15 0\n",
                                   "vivovevevo2.dll PluginV1.2\n"});
  // The trailing space makes each pattern match only that exact slot number, not a longer number
  // that starts with the same digits.
  for (const char* slot : {"GlobalConfigV2.2 ", "GlobalConfigV2.9 ", "GlobalConfigV2.10 ", "GlobalConfigV2.11 "})
    EXPECT_TRUE(LinesWith(Journal(machine), slot).empty()) << slot;

  // Journal and log are cleared so that the second half sees only its own run.
  fs::remove(machine.CoreSdk() / "standin-journal.txt");
  fs::remove(machine.DebugLog());
  machine.Config(Config(kEndpoints));
  // With endpoints configured, the URL plugin loads once for two requests, and the cloud scanner
  // loads and is then cleaned up.
  run = machine.Probe({"init-cloud", "4", "init-cloud", "4", "init-cloud", "2", "cleanup", "2"});
  ASSERT_EQ(run.code, 0) << run.output;
  ExpectInOrder(run.output, {"init-cloud: 0", "init-cloud: 0", "init-cloud: 0", "cleanup: 0"});
  EXPECT_EQ(LinesWith(Journal(machine), "vedozevizo.dll PluginV1.2").size(), 1u) << "the second request loads nothing";
  log = ReadFile(machine.DebugLog());
  // Teardown runs from the scanner thread clean-up, through the cloud scanner's uninitialisation
  // and release, to the URL checker and then the core.
  ExpectInOrder(log, {"URL checker initialization. Status: successful", "Cloud scanner initialization. Status: successful",
                      "[debug] [Core] [thread id:", "Cleanup Cloud scanner thread.",
                      "[info] [Core] [thread id:", "Cleanup Cloud scanner thread. Status: successful",
                      "Cloud scanner uninitialization. Status: successful", "Cloud scanner release. Status: successful",
                      "URL checker uninitialization. Status: successful", "CoreSDK uninitialization. Status: successful"});
}

TEST_F(EngineProbe, RefusedUrlOptionsFailTheLoadAsAConfigurationError) {
  struct Case {
    const char* name;
    std::string control;
    std::string option;
    std::string logged;
  } cases[] = {
      {"custom type", "", "4:4:0", "URL checker configuration. Error: Custom data type is not supported in CustomOptionsWrapper"},
      {"refused by the plugin", R"({"vedozevizo.dll":{"ConfigV1.3":{"status":1,"optionId":4}}})", "4:3:Product",
       "URL checker configuration. Error: failed to set option productName, status: invalidParam"},
  };
  machine.Config(Config(kEndpoints));
  // Each case passes one option; both must fail the load with result 1 and exactly one logged
  // error, and no uninitialisation is logged because the load never finished.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine.StandInControl(c.control);
    fs::remove(machine.DebugLog());
    const auto run = machine.Probe({"init-cloud", "4", "--option", c.option});
    ASSERT_EQ(run.code, 0) << run.output;
    ExpectInOrder(run.output, {"init-cloud: 1"});
    const std::string log = ReadFile(machine.DebugLog());
    EXPECT_EQ(LinesWith(log, "[error] [Core] [thread id:").size(), 1u) << log;
    EXPECT_EQ(LinesWith(log, c.logged).size(), 1u) << log;
    EXPECT_TRUE(LinesWith(log, "URL checker uninitialization").empty()) << "never loaded, never uninitialised";
  }
  // A plugin whose configuration cannot be cast to the V2 interface also fails the protection
  // cloud load with 1.
  machine.StandInControl(R"({"vivovevevo2.dll":{"PluginV1.1":{"notV2":true}}})");
  const auto run = machine.Probe({"init-cloud", "2"});
  ExpectInOrder(run.output, {"init-cloud: 1"});
  EXPECT_EQ(LinesWith(ReadFile(machine.DebugLog()), "Cloud scanner configuration. Error: Cannot convert GlobalConfigV1 to GlobalConfigV2").size(), 1u);
}

TEST_F(EngineProbe, CloudChecksAnswerFromTheTablesThroughTheCallersCallbacks) {
  machine.Config(Config(kEndpoints));
  // The tables the cloud plugins answer from hold one listed hash, one blocked host and one
  // detection name for the false-positive check.
  const std::string listed = Sha256Hex("listed");
  WriteFile(machine.CoreSdk() / "cloud-hashes.txt", listed + " TR/Cloud.Listed\n");
  WriteFile(machine.CoreSdk() / "url-list.txt", "block bad.example\n");
  WriteFile(machine.CoreSdk() / "fp-names.txt", "TR/Fp.Listed\n");
  WriteFile(machine.Root() / "listed.bin", "listed");
  // reports is the number of "url report:" lines; logged lines must appear in order in the debug
  // log when given.
  struct Case {
    const char* name;
    std::string control;
    std::vector<std::string> args;
    std::vector<std::string> expected;
    std::size_t reports;
    std::vector<std::string> logged;
  } cases[] = {
      {"blocked and unlisted", "", {"init-cloud", "4", "check-url", "http://bad.example/x", "https://ok.example"},
       {"url report: http://bad.example/x result 0 match 1", "url report: https://ok.example result 1 match 0",
        "status: 0", "verdict: 0x5"}, 2, {}},
      {"unlisted", "", {"init-cloud", "4", "check-url", "https://ok.example"}, {"status: 0", "verdict: 0x0"}, 1, {}},
      {"no report object", R"({"vedozevizo.dll":{"InstanceV1.4":{"missing":true}}})",
       {"init-cloud", "4", "check-url", "https://ok.example"}, {"status: 0", "verdict: 0x1"}, 1, {}},
      {"status outside the table", R"({"vedozevizo.dll":{"InstanceV1.4":{"status":12}}})",
       {"init-cloud", "4", "check-url", "https://ok.example"}, {"status: 11", "release instance: 0"}, 1,
       {"[error] [Core]", "Unknown url checker status: 12"}},
      {"listed hash", "", {"init-cloud", "2", "scan-cloud", "--hash", listed},
       {"cloud report state: 0 hash " + listed + " value 1 string TR/Cloud.Listed", "status: 0", "verdict: 0x1"}, 0, {}},
      {"listed file", "", {"init-cloud", "2", "scan-cloud", EngineMachine::WindowsPath(machine.Root() / "listed.bin")},
       {"cloud report state: 0 file " + EngineMachine::WindowsPath(machine.Root() / "listed.bin") + " file hash " +
            listed + " value 1 string TR/Cloud.Listed",
        "status: 0", "verdict: 0x1"},
       0, {}},
      {"unknown value type", "", {"init-cloud", "2", "scan-cloud", "--hash", listed, "--value", "x:6:1"},
       {"status: 11", "verdict: 0x1"}, 0, {"[error] [Core]", "Unknown non string custom value type: 6"}},
      {"clean-up status outside the table", R"({"vivovevevo2.dll":{"PluginV1.4":{"status":12}}})",
       {"init-cloud", "2", "cleanup", "2"}, {"cleanup: 11"}, 0, {"[error] [Core]", "Unknown cloud scanner status: 12"}},
      {"listed detection", "", {"init-cloud", "3", "check-fp", "C:\\sample.exe", "TR/Fp.Listed", "--hash", "abc"},
       {"status: 0", "verdict: 1"}, 0, {}},
      {"confirmed detection", "", {"init-cloud", "3", "check-fp", "C:\\sample.exe", "TR/Other", "--json", "{}"},
       {"status: 0", "verdict: 0"}, 0, {}},
      {"instance refused", R"({"kfpcchecker.dll":{"PluginV1.5":{"status":9}}})",
       {"init-cloud", "3", "check-fp", "C:\\sample.exe", "TR/Fp.Listed"}, {"create instance: 3"}, 0,
       {"[warning] [Core]", "Failed to initialize kfpcchecker.dll, code=connectionError", "[warning] [Core]",
        "Failed to initialize kfpcchecker.dll, code=CoreInitializationError"}},
  };
  // Each case rewrites the control document, where an empty one replaces the previous case's, and
  // removes the log, so expectations see only that case's run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine.StandInControl(c.control);
    fs::remove(machine.DebugLog());
    const auto run = machine.Probe(c.args);
    ASSERT_EQ(run.code, 0) << run.output;
    // Statuses outside a plugin's table reach the caller as 11, together with an error that names
    // the raw value, as in the url and clean-up cases.
    ExpectInOrder(run.output, c.expected);
    EXPECT_EQ(LinesWith(run.output, "url report:").size(), c.reports) << run.output;
    if (!c.logged.empty()) ExpectInOrder(ReadFile(machine.DebugLog()), c.logged);
  }
}

TEST_F(EngineProbe, CustomValuesReachThePluginWidenedByTheirType) {
  machine.Config(Config(kEndpoints));
  machine.StandInControl(R"({"journal":true})");
  // Each --value is a name, a type number and a value; the journal shows every value widened to 64
  // bits, so the signed -1 appears as 18446744073709551615 while the unsigned 4294967295 stays as
  // it is.
  const auto run = machine.Probe({"init-cloud", "2", "scan-cloud", "--hash", "00", "--value", "signed:4:-1", "--value",
                                  "unsigned:2:4294967295", "--value", "flag:1:1", "--value", "text:0:abc"});
  ASSERT_EQ(run.code, 0) << run.output;
  ExpectInOrder(Journal(machine), {R"(vivovevevo2.dll InputV1.2 10001 "signed" 18446744073709551615 tag 1)",
                                   R"(vivovevevo2.dll InputV1.2 10001 "unsigned" 4294967295 tag 1)",
                                   R"(vivovevevo2.dll InputV1.2 10000 "flag" 1 tag 2)",
                                   R"(vivovevevo2.dll InputV1.2 10002 "text" "abc" tag 0)"});
}

TEST_F(EngineProbe, AChangedProxyReachesTheLoadedPluginBeforeTheNextCheck) {
  machine.Config(Config(kEndpoints));
  // Turns on the journal and overrides one URL plugin call's status for the teardown check at the
  // end.
  machine.StandInControl(R"({"journal":true,"vedozevizo.dll":{"PluginV1.6":{"status":6}}})");
  const auto run = machine.Probe({"init-cloud", "4", "set-proxy", "proxy.example:8080", "carol", "S3cr:t!",
                                  "check-url", "https://ok.example"});
  ASSERT_EQ(run.code, 0) << run.output;
  // The proxy reaches the already loaded plugin with the password masked as ***, before the plugin
  // and instance calls of the next check.
  ExpectInOrder(Journal(machine), {R"(vedozevizo.dll ConfigV1.3 2 "carol:***@proxy.example:8080")",
                                   "vedozevizo.dll PluginV1.5", "vedozevizo.dll InstanceV1.4"});
  const std::string log = ReadFile(machine.DebugLog());
  EXPECT_EQ(LinesWith(log, "proxy for UrlCloud was changed to proxy.example:8080 with user name and password").size(), 1u)
      << log;
  // No part of the password reaches the debug log.
  EXPECT_TRUE(LinesWith(log, "S3cr").empty());
  // A busy uninitialisation is reported as information and the plugin still released.
  ExpectInOrder(log, {"[info] [Core]", "URL checker uninitialization. Status: core is busy",
                      "URL checker release. Status: successful", "CoreSDK uninitialization. Status: successful"});
}

}  // namespace
