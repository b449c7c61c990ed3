// The binding over the stand-in web-filter module and its test variants,
// loaded through the platform as the service loads them.

#include "netprotection/netprotection_cpp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "netprotection/tests/webfilter_machine.h"

namespace {

using namespace WebFilterTesting;
using NetProtection::NetProtectionCpp;
using NetProtection::StartupConfigurationCpp;
namespace Cb = NetProtection::CallbackDefinition;

class Binding : public WebFilterMachine {
 protected:
  std::shared_ptr<StartupConfigurationCpp> Configuration() {
    auto configuration = std::make_shared<StartupConfigurationCpp>();
    // The callbacks live in a member because the record keeps only their address, so they must
    // outlive every use of the configuration.
    m_logCallbacks = Logging::GetLogCallbacksV2();
    configuration->logCallbacks = &m_logCallbacks;
    configuration->rootCertificateSubject = "Binding Test Root";
    configuration->dataFolder = "C:\\Data";
    configuration->flags = 0x1;  // no interception: no certificate
    return configuration;
  }
  std::unique_ptr<NetProtectionCpp> Bind(const std::string& variant = "") {
    return std::make_unique<NetProtectionCpp>(ModuleFolder(variant), Configuration());
  }
  Logging::LogCallbacksV2 m_logCallbacks{};
};

TEST_F(Binding, AFailedLoadOrCreateThrowsItsTextAndLeavesNoInstance) {
  struct Case {
    const char* name;
    std::function<std::wstring()> folder;
    std::shared_ptr<StartupConfigurationCpp> configuration;
    std::string forced;  // config.json
    std::string text;
  } cases[] = {
      {"no configuration", [&] { return ModuleFolder(); }, nullptr, "",
       "No StartupConfiguration passed in! NetProtection instance could not be created"},
      {"no file", [] { return std::wstring(L"C:\\Nowhere"); }, Configuration(), "",
       "webfilter.dll could not be loaded. Error: 126"},
      {"no create export", [&] { return ModuleFolder("webfilter_no_create"); }, Configuration(), "",
       "Could not locate the function NetProtectionCreate function in DLL. Error: 127"},
      {"refused create", [&] { return ModuleFolder(); }, Configuration(), R"({"status":{"NetProtectionCreate":5}})",
       "NetProtection instance could not be created! See log output"},
  };
  // The four cases fail at successive steps: a missing configuration before any load, a folder
  // without the file (126), a module without NetProtectionCreate (127), and a create that the
  // module answers with 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config(c.forced.empty() ? "{}" : c.forced);
    try {
      NetProtectionCpp binding(c.folder(), c.configuration);
      ADD_FAILURE() << "bound";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // Only the refused create reached the module; it made no instance to destroy.
  EXPECT_EQ(Journal("NetProtectionCreate").size(), 1u);
  EXPECT_TRUE(Journal("NetProtectionDestroy").empty());
}

TEST_F(Binding, TheModuleGetsTheWholeRecordAndTheLoadIsLogged) {
  auto configuration = Configuration();
  configuration->dataFolder = "C:\\Data";
  configuration->blockingPageOnFileDetection = "C:\\pages\\file.html";
  configuration->blockingPageOnRequest = "C:\\pages\\request.html";
  configuration->maxScanFileSize = 123456;
  configuration->archiveMaxRatio = 17;
  configuration->archiveMaxRecursion = 4;
  configuration->flags = 0x143;
  configuration->productVersion = "1.2.3.4";
  configuration->productName = "Tarvex";
  NetProtectionCpp binding(ModuleFolder(), configuration);
  const Json::Value record = State()["record"];
  EXPECT_EQ(record["kind"].asUInt(), 12u);
  EXPECT_EQ(record["flags"].asUInt(), 0x143u);
  EXPECT_EQ(record["dataFolder"].asString(), "C:\\Data");
  EXPECT_EQ(record["blockingPageOnFileDetection"].asString(), "C:\\pages\\file.html");
  // blockingPageOnBlacklisted was never set, and it reaches the module as an empty string.
  EXPECT_EQ(record["blockingPageOnBlacklisted"].asString(), "");
  EXPECT_EQ(record["blockingPageOnRequest"].asString(), "C:\\pages\\request.html");
  EXPECT_EQ(record["maxScanFileSize"].asUInt64(), 123456u);
  EXPECT_EQ(record["archiveMaxRatio"].asUInt(), 17u);
  EXPECT_EQ(record["archiveMaxRecursion"].asUInt(), 4u);
  EXPECT_EQ(record["productVersion"].asString(), "1.2.3.4");
  // No engine was set on the configuration, so the record reports none, while the log callbacks
  // are present.
  EXPECT_EQ(record["engine"].asBool(), false);
  EXPECT_TRUE(record["logCallbacks"].asBool());
  EXPECT_EQ(Journal("NetProtectionCreate")[0]["version"].asString(), "1.2.0.0");
  EXPECT_EQ(Logged("Loading NetProtection from: C:\\Modules\\standin\\webfilter.dll"), 1u);
}

TEST_F(Binding, AMissingListExportAnswers127ForItsSlotOnly) {
  // This variant lacks only the URL remove export: its slot answers 127, while every other list
  // call still reaches the module.
  auto binding = Bind("webfilter_no_url_remove");
  auto* lists = binding->GetAllowBlockList();
  ASSERT_NE(lists, nullptr);
  EXPECT_EQ(lists->AllowList_Url_AddEntry("https://a.example/x"), 0u);
  EXPECT_EQ(lists->AllowList_Url_RemoveEntry("https://a.example/x"), 127u);
  EXPECT_EQ(lists->AllowList_Domain_AddEntry("a.example"), 0u);
  EXPECT_EQ(lists->AllowList_Domain_RemoveEntry("a.example"), 0u);
  // The second remove of a.example finds nothing, and 1168 is the module's answer passed through
  // unchanged.
  EXPECT_EQ(lists->AllowList_Domain_RemoveEntry("a.example"), 1168u);  // the module's own answer
  const Json::Value lines = State()["lists"];
  EXPECT_EQ(lines["allowedUrls"].size(), 1u);
}

TEST_F(Binding, AnEmptyMappingListAnswers87WithoutReachingTheModule) {
  auto binding = Bind();
  auto* lists = binding->GetAllowBlockList();
  // An empty mapping list is refused with 87 before the export is called, so its journal stays
  // empty; a non-empty list passes each source and target pair, with (4,1) at index 1.
  EXPECT_EQ(lists->WebContentCategoryOverride_Domain_Add("a.example", {}), 87u);
  EXPECT_TRUE(Journal("NetProtectionWebContentCategoryOverride_Domain_Add").empty());
  EXPECT_EQ(lists->WebContentCategoryOverride_Domain_Add("a.example", {{3, 9}, {4, 1}}), 0u);
  const auto line = Journal("NetProtectionWebContentCategoryOverride_Domain_Add");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["mappings"][1]["source"].asUInt(), 4u);
  EXPECT_EQ(line[0]["mappings"][1]["target"].asUInt(), 1u);
}

TEST_F(Binding, WithoutAnInstanceTheCallsAnswerTheirFixedCodes) {
  auto binding = Bind();
  ASSERT_EQ(binding->Initialize(), 0u);
  // After Uninitialize the instance is gone: both getters return null, SetActive and IsRunning
  // answer 0 with running false, a second Uninitialize answers 0, and calls that need an instance
  // answer 1062.
  ASSERT_EQ(binding->Uninitialize(), 0u);
  EXPECT_EQ(binding->GetAllowBlockList(), nullptr);
  EXPECT_EQ(binding->GetRuntimeOptions(), nullptr);
  EXPECT_EQ(binding->SetActive(true), 0u);
  bool running = true;
  EXPECT_EQ(binding->IsRunning(&running), 0u);
  EXPECT_FALSE(running);
  EXPECT_EQ(binding->Uninitialize(), 0u);
  EXPECT_EQ(binding->Reinitialize(), 1062u);
  EXPECT_EQ(binding->SaveCache(), 1062u);
  EXPECT_EQ(binding->SetProcessInfo(1, "C:\\a.exe", 1), 1062u);
  EXPECT_EQ(binding->SetHttpRequestAction(1, 2, 1), 1062u);
  // The teardown ran in order and freed the library.
  const auto calls = Calls();
  ASSERT_GE(calls.size(), 2u);
  // Uninitialize comes right before Destroy, and these are the last two recorded calls.
  EXPECT_EQ(calls[calls.size() - 2], "NetProtectionUninitialize");
  EXPECT_EQ(calls.back(), "NetProtectionDestroy");
}

TEST_F(Binding, AFailingUninitializeKeepsTheInstanceAndTheLibrary) {
  auto binding = Bind();
  // The module answers 5 to Uninitialize, so the binding keeps the instance: the lists stay
  // available and SaveCache still writes the cache file in the data folder.
  Config(R"({"status":{"NetProtectionUninitialize":5}})");
  EXPECT_EQ(binding->Uninitialize(), 5u);
  EXPECT_NE(binding->GetAllowBlockList(), nullptr);
  EXPECT_EQ(binding->SaveCache(), 0u);
  EXPECT_TRUE(fs::exists(m_root.DriveC() / "Data" / "webfilter-cache.json"));
  EXPECT_TRUE(Journal("NetProtectionDestroy").empty());
  Config("{}");
  // Once the status is cleared, the retry destroys the instance exactly once.
  EXPECT_EQ(binding->Uninitialize(), 0u);
  EXPECT_EQ(Journal("NetProtectionDestroy").size(), 1u);
}

TEST_F(Binding, InitializeAfterATeardownRecreatesTheInstanceOrAnswers1359) {
  auto binding = Bind();
  ASSERT_EQ(binding->Uninitialize(), 0u);
  // Initialize after a teardown calls NetProtectionCreate again, the second call in the journal,
  // and the new instance is running.
  EXPECT_EQ(binding->Initialize(), 0u);
  EXPECT_EQ(Journal("NetProtectionCreate").size(), 2u);
  EXPECT_NE(binding->GetAllowBlockList(), nullptr);
  bool running = false;
  EXPECT_EQ(binding->IsRunning(&running), 0u);
  EXPECT_TRUE(running);

  ASSERT_EQ(binding->Uninitialize(), 0u);
  // A create answered with 13 makes Initialize answer 1359 and log the creation failure, leaving
  // no instance.
  Config(R"({"status":{"NetProtectionCreate":13}})");
  EXPECT_EQ(binding->Initialize(), 1359u);
  EXPECT_EQ(Logged("NetProtection instance could not be created! See log output"), 1u);
  EXPECT_EQ(binding->GetAllowBlockList(), nullptr);
}

TEST_F(Binding, CallbacksReachTheFunctionObjectsAndAnExceptionAnswersTheDefault) {
  auto configuration = Configuration();
  std::atomic<int> handshakes{0};
  configuration->onNewTlsHandshake = [&](const Cb::NewTlsHandshakeInfo* info) -> Cb::ActionOnDetection {
    ++handshakes;
    return std::string(info->domain) == "blocked.example" ? 2 : 1;
  };
  // This handler throws; the exception's text is logged, and the module receives action 0.
  configuration->onBlacklisted = [](const Cb::DetectionInfoOnBlacklisted*) -> Cb::ActionOnDetection {
    throw std::runtime_error("handler failed");
  };
  NetProtectionCpp binding(ModuleFolder(), configuration);
  ASSERT_EQ(binding.GetAllowBlockList()->BlockList_Domain_AddEntry("denied.example"), 0u);
  ASSERT_EQ(binding.Initialize(), 0u);

  EXPECT_EQ(Trigger("a", R"({"kind":"tls","host":"blocked.example","pid":7})")["outcome"].asString(), "blocked");
  EXPECT_EQ(Trigger("b", R"({"kind":"tls","host":"ok.example","pid":7})")["action"].asUInt(), 1u);
  const Json::Value denied = Trigger("c", R"({"kind":"tls","host":"www.denied.example","pid":7})");
  EXPECT_EQ(denied["outcome"].asString(), "blacklisted");
  EXPECT_EQ(denied["action"].asUInt(), 0u);
  EXPECT_EQ(Logged("handler failed"), 1u);
  // Without a function object the HTTP request answers flag 1 with action 0.
  const Json::Value request = Trigger("d", R"({"kind":"http","url":"http://plain.example/x","pid":7})");
  EXPECT_EQ(request["completed"].asUInt(), 1u);
  EXPECT_EQ(request["action"].asUInt(), 0u);
  // Only the handshakes for a and b reached the handler; c did not.
  EXPECT_EQ(handshakes.load(), 2);

  // No callback after NetProtectionUninitialize returned.
  ASSERT_EQ(binding.Uninitialize(), 0u);
  // A trigger file written after the teardown is still there 200 ms later, so nothing consumed it,
  // and the handler count stays at 2.
  const fs::path late = DataFolder() / "trigger" / "late.json";
  EngineTesting::WriteFile(late, R"({"kind":"tls","host":"ok.example"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(fs::exists(late));
  EXPECT_EQ(handshakes.load(), 2);
}

TEST_F(Binding, ALeaseHoldsOffTheTeardown) {
  auto binding = Bind();
  std::atomic<bool> tornDown{false};
  std::thread stopper;
  {
    // While the lease lives, Uninitialize on the other thread waits: after 200 ms it has not
    // finished, and the leased lists still work.
    auto lease = binding->Borrow();
    ASSERT_NE(lease.Lists(), nullptr);
    stopper = std::thread([&] {
      binding->Uninitialize();
      tornDown = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(tornDown.load());
    EXPECT_EQ(lease.Lists()->AllowList_Domain_AddEntry("still.example"), 0u);
  }
  // Leaving the scope ends the lease, so the stopper finishes, and a new lease finds no lists.
  stopper.join();
  EXPECT_TRUE(tornDown.load());
  EXPECT_EQ(binding->Borrow().Lists(), nullptr);
}

}  // namespace
