// The loader brought up inside the test process, which runs as an installed
// copy beside the stand-ins (the loader finds its files beside the program).

#include "engine/core_sdk_loader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/proxy_settings.h"
#include "common/testing/log_capture.h"
#include "engine/core_sdk_loader_factory.h"
#include "engine/local_scanner_factory.h"
#include "engine/local_scanner_plugin.h"
#include "engine/scanner_update.h"
#include "engine/tests/engine_machine.h"
#include "engine/threat_categories.h"

namespace {

using namespace EngineTesting;
using Velqa::CoreSdk::CoreSdkLoader;
using Velqa::Tarvex::CoreSdkLoaderFactory;
using Velqa::Tarvex::DiObjects;
namespace Update = Velqa::CoreSdk::Update;

// Each test starts with InstallStandIns filling coresdk beside the program, then writes its own
// configuration. TearDown clears the registry, so no loader outlives a test.
class Loader : public Platform::Testing::InstalledCopyTest {
 protected:
  void SetUp() override {
    InstalledCopyTest::SetUp();
    if (!InCopy()) return;
    InstallStandIns(ProgramFolder() / "coresdk");
  }
  void TearDown() override { DiObjects::Clear(); }

  // extra is inserted raw before the closing brace, so it must begin with a comma, as in the
  // marker test.
  static void Configure(const std::string& extra = "") {
    WriteConfig(R"({"UniqueId":")" + kValidId + R"(","LogLevel":"Debug")" + extra + "}");
  }
  // Tests keep the returned hook in a variable for as long as they use the loader.
  static std::shared_ptr<Velqa::CoreSdk::CheckProxyChangeCallback> Register(const std::string& id = kValidId) {
    return CoreSdkLoaderFactory::RegisterCoreSdkLoader(id, Logging::GetLogCallbacksV2());
  }
  static fs::path CoreSdk() { return ProgramFolder() / "coresdk"; }

  Logging::Testing::LogCapture log;
};

// Reads the process map from /proc/self/maps and reports whether any of the three engine files
// under /coresdk/ is still mapped.
bool AnyStandInMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    for (const char* name : {"qirm.dll", "zarerirez.dll", "zarerirez_update.dll"})
      if (line.find(std::string("/coresdk/") + name) != std::string::npos) return true;
  return false;
}

// An id starting with the marker text is refused by default: registration throws and nothing is
// registered. Once the configuration names that marker, the same id is accepted and appears
// unchanged in the initialize parameters.
TEST_F(Loader, TestIdsPassOnlyWithTheConfiguredMarker) {
  if (!InCopy()) return;
  const std::string testId = "TVX-TEST-RUN-" + std::string("1234");
  Configure();
  try {
    Register(testId);
    ADD_FAILURE() << "a test id passed without a marker";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "The provided unique id is invalid");
  }
  EXPECT_EQ(DiObjects::Get<CoreSdkLoader>(), nullptr) << "nothing is registered after a refusal";

  Configure(R"(,"UniqueIdTestMarker":"TVX-TEST-RUN-")");
  const auto hook = Register(testId);
  ASSERT_NE(DiObjects::Get<CoreSdkLoader>(), nullptr);
  EXPECT_EQ(std::string(DiObjects::Get<CoreSdkLoader>()->InitializeParameters()->uniqueId), testId);
}

// Inside the block the hook becomes the last holder of the loader, because the registry's entry is
// replaced by null. Leaving the block must unmap every engine file and log exactly one
// uninitialization.
TEST_F(Loader, NothingOfTheEngineStaysMappedAfterTheLastHolder) {
  if (!InCopy()) return;
  Configure();
  {
    const auto hook = Register();
    EXPECT_TRUE(AnyStandInMapped());
    EXPECT_FALSE(DiObjects::Get<CoreSdkLoader>()->RandomId().empty());
    DiObjects::Register<CoreSdkLoader>(nullptr);
  }
  EXPECT_FALSE(AnyStandInMapped());
  EXPECT_EQ(log.Count("CoreSDK uninitialization. Status: successful"), 1u);
}

// A proxy with user name and password is read at registration, and the proxy text percent-encodes
// the colon in the password as %3A. Two hook calls with nothing changed log "already set" once per
// call for each cloud kind, and no change line. A later hook call after Configure() leaves the
// proxy in place.
TEST_F(Loader, SameProxyTwiceChangesNothingAndNoLineShowsThePassword) {
  if (!InCopy()) return;
  Configure();
  Velqa::ProxySettings proxy;
  proxy.server = "proxy.example";
  proxy.port = 8080;
  proxy.user = "alice";
  proxy.password = "Pa55:word";
  Velqa::SaveProxySettings(proxy);
  const auto hook = Register();
  EXPECT_EQ(log.Count("Initializing core with proxy proxy.example:8080"), 1u);
  auto loader = DiObjects::Get<CoreSdkLoader>();
  EXPECT_EQ(loader->GetCloudScannerProxy(), "alice:Pa55%3Aword@proxy.example:8080");
  hook->function(hook->context, 2, loader.get());
  hook->function(hook->context, 4, loader.get());
  for (const char* kind : {"ProtectionCloud", "FalsePositiveCloud", "UrlCloud"})
    EXPECT_EQ(log.Count(std::string("proxy for ") + kind + " is already set to proxy.example:8080 with user name and password"),
              2u)
        << kind;
  EXPECT_EQ(log.Count(" was changed to "), 0u);
  Configure();  // the proxy setting gone: a proxy that was set stays set
  hook->function(hook->context, 3, loader.get());
  EXPECT_EQ(loader->GetUrlCheckerProxy(), "alice:Pa55%3Aword@proxy.example:8080");

  // A refused proxy in an update is reported without its credentials.
  WriteFile(CoreSdk() / "standin-control.json", R"({"zarerirez_update.dll":{"ZARerirezUpdateConfigV2.3":{"status":1}}})");
  bool updated = true;
  // Status 1 on the update's proxy configuration is reported as invalidParam, and the update
  // returns CoreInternalError. The log line names only host and port.
  EXPECT_EQ(Update::ScannerUpdate::Update(loader->LocalScannerPlugin()->UpdateObjectRef(), loader->Logger(), 3, 0, "",
                                          loader->GetUrlCheckerProxy(), updated, nullptr),
            Update::Status::CoreInternalError);
  EXPECT_EQ(log.Count("Failed to set update proxy to 'proxy.example:8080', status=invalidParam"), 1u);
  // No captured line may contain the user name or the start of the password.
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.message.find("Pa55"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("alice"), std::string::npos) << line.message;
  }
}

TEST_F(Loader, UpdatedScannerShowsItsNewVersionsInANewLocalScanner) {
  if (!InCopy()) return;
  Configure();
  const auto hook = Register();
  auto loader = DiObjects::Get<CoreSdkLoader>();
  const auto before = Velqa::Tarvex::CreateLocalScanner(0);
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->EngineVersion(), "1.0.0.0");

  const fs::path server = ProgramFolder() / "update-server";
  fs::create_directories(server);
  WriteFile(server / "scanner-manifest.json", R"({"engine":{"version":"2.1.0.7","date":"2026-12-10T08:00:00"},)"
                                              R"("signatures":{"version":"2.2.0.1","date":"2026-12-11"}})");
  WriteFile(server / "signatures.txt", "");
  bool updated = false;
  // This one update object, taken from the local scanner plugin, serves every update, repair and
  // cleanup call below.
  const auto& update = loader->LocalScannerPlugin()->UpdateObjectRef();
  EXPECT_EQ(Update::ScannerUpdate::Update(update, loader->Logger(), 3, 0, "Z:" + server.string(), "", updated, nullptr),
            Update::Status::Success);
  EXPECT_TRUE(updated);
  const auto after = Velqa::Tarvex::CreateLocalScanner(0);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->EngineVersion(), "2.1.0.7");
  EXPECT_EQ(after->SignatureVersion(), "2.2.0.1");
  EXPECT_EQ(after->EngineReleaseDate(), "2026-12-10T08:00:00Z");
  EXPECT_EQ(after->SignatureReleaseDate(), "2026-12-11T00:00:00Z");
  EXPECT_EQ(Update::ScannerUpdate::Update(update, loader->Logger(), 3, 0, "Z:" + server.string(), "", updated, nullptr),
            Update::Status::Success);
  EXPECT_FALSE(updated) << "nothing newer the second time";

  struct Case {
    const char* control;
    Update::Status status;
    const char* logged;
  } cases[] = {
      {R"({"zarerirez_update.dll":{"ZARerirezUpdateV2.4":{"status":3}}})", Update::Status::ApiMismatch,
       "Failed to update local scanner modules. Result=ApiMismatch."},
      {R"({"zarerirez_update.dll":{"ZARerirezUpdateV2.4":{"status":4}}})", Update::Status::NetworkError,
       "Failed to update local scanner modules. Result=NetworkError."},
      {R"({"zarerirez_update.dll":{"ZARerirezUpdateV2.4":{"status":12}}})", Update::Status::CoreInternalError,
       "Failed to update local scanner modules. Result=CoreInternalError."},
      {R"({"zarerirez_update.dll":{"ZARerirezUpdateConfigV2.4":{"status":1}}})", Update::Status::CoreInternalError,
       "update failed with exception: Failed to set update server to 'Z:"},
      {R"({"zarerirez_update.dll":{"ZARerirezUpdateV2.4":{"missing":true}}})", Update::Status::CoreInternalError,
       "update failed with exception: info object was not created. Last core sdk error:"},
  };
  for (const auto& c : cases) {
    WriteFile(CoreSdk() / "standin-control.json", c.control);
    // The log is cleared for each case, so each expected line is counted only for its own run.
    log.Clear();
    EXPECT_EQ(Update::ScannerUpdate::Update(update, loader->Logger(), 3, 0, "Z:" + server.string(), "", updated, nullptr),
              c.status)
        << c.control;
    EXPECT_EQ(log.Count(c.logged), 1u) << c.control;
  }

  // A refused server does not stop a repair; the result's values 1, 2 and 4 reach the caller.
  WriteFile(CoreSdk() / "standin-control.json",
            R"({"zarerirez_update.dll":{"ZARerirezUpdateRepairConfigV3.2":{"status":1},"ZARerirezUpdateV2.6":{"state":29}}})");
  // The repair state 29 is 16 + 8 + 4 + 1. Of the values 1, 2 and 4 it holds 1 and 4, so flags
  // becomes 5.
  Update::RepairLocalScannerModulesDirectoriesFlags flags = 0;
  EXPECT_EQ(Update::ScannerUpdate::RepairLocalScannerModulesDirectories(update, loader->Logger(), "Z:" + server.string(),
                                                                         "", flags, 0, nullptr),
            Update::Status::Success);
  EXPECT_EQ(flags, 5u);
  EXPECT_EQ(log.Count("Failed to set update server for repair local scanner modules directories to 'Z:"), 1u);
  EXPECT_EQ(Update::ScannerUpdate::CleanupLocalScannerModulesDirectories(update, loader->Logger()),
            Update::Status::Success);
}

// ApplyPrefixList returns the choice as text and switches the prefixes of the loader that is
// already running. A stored text with a wrong sign makes LoadThreatCategories throw. Yet a new
// registration still succeeds, keeps ADWARE on as in the defaults, and logs the error once.
TEST_F(Loader, PrefixChoiceIsStoredTextAndSwitchesTheRunningLoader) {
  if (!InCopy()) return;
  Configure();
  auto defaults = Velqa::CoreSdk::LoadThreatCategories();
  ASSERT_EQ(defaults.size(), 13u);
  EXPECT_EQ(Velqa::CoreSdk::ApplyPrefixList(defaults),
            "+ADSPY,+ADWARE,-APPL,+BDC,+DIAL,-GAME,+HIDDENEXT,-JOKE,-PCK,+PFS,+PHISH,+PUA,-SPR");

  const auto hook = Register();
  const auto& prefixes = DiObjects::Get<CoreSdkLoader>()->Prefixes();
  EXPECT_TRUE(prefixes->IsPrefixActive("ADWARE"));
  for (auto& entry : defaults) entry.enabled = entry.name == "APPL" ? true : entry.name == "ADWARE" ? false : entry.enabled;
  EXPECT_EQ(Velqa::CoreSdk::ApplyPrefixList(defaults).substr(0, 17), "+ADSPY,-ADWARE,+A");
  EXPECT_FALSE(prefixes->IsPrefixActive("ADWARE"));
  EXPECT_TRUE(prefixes->IsPrefixActive("APPL"));

  // A damaged stored choice keeps the defaults and does not stop the engine.
  DiObjects::Clear();
  Velqa::GetAppSettingsStorage().Set("ThreatCategories", "*ADWARE");
  EXPECT_THROW(Velqa::CoreSdk::LoadThreatCategories(), std::runtime_error);
  const auto second = Register();
  EXPECT_TRUE(DiObjects::Get<CoreSdkLoader>()->Prefixes()->IsPrefixActive("ADWARE"));
  EXPECT_EQ(log.Count("Invalid prefix: *ADWARE"), 1u);
}

}  // namespace
