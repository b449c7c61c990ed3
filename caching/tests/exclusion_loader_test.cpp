// The engine loader brought up with the exclusion provider registered, inside
// an installed copy of the test program beside the engine stand-ins.

#include <gtest/gtest.h>

#include "caching/exclusion_initialization.h"
#include "caching/file_exclusion.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/testing/log_capture.h"
#include "engine/core_sdk_loader.h"
#include "engine/core_sdk_loader_factory.h"
#include "engine/tests/engine_machine.h"

namespace Velqa::Caching {
namespace {

using Tarvex::DiObjects;

// Brings up the engine loader inside an installed copy of the test program, with the exclusion
// provider registered, and checks that the exclusion store it publishes was filled from the stored
// lists. SetUp installs the engine files into the coresdk folder and writes a config holding a
// valid unique id. Outside the copy, both SetUp and the test return early and nothing is checked.
// TearDown clears the DI registrations, so neither the provider nor the loader carries over into
// other tests.
class ExclusionLoaderTest : public Platform::Testing::InstalledCopyTest {
 protected:
  void SetUp() override {
    InstalledCopyTest::SetUp();
    if (!InCopy()) return;
    EngineTesting::InstallStandIns(ProgramFolder() / "coresdk");
    WriteConfig(R"({"UniqueId":")" + EngineTesting::kValidId + R"("})");
  }
  void TearDown() override { DiObjects::Clear(); }

  Logging::Testing::LogCapture m_log;
};

TEST_F(ExclusionLoaderTest, LoaderPublishesTheStoreFilledFromTheStoredLists) {
  if (!InCopy()) return;
  GetAppSettingsStorage().SetStringList("ExcludedPaths", {"C:\\Builds\\", "relative"});
  GetAppSettingsStorage().SetStringList("ExcludedProcesses", {"\\\\?\\C:\\Tools\\cc.exe"});
  // Registered before the loader is brought up, which is when the stored lists are expected to be
  // read into its store.
  DiObjects::Register<CoreSdk::IEngineExclusionProvider>(std::make_shared<FileExclusionProvider>());

  const auto hook = Tarvex::CoreSdkLoaderFactory::RegisterCoreSdkLoader(EngineTesting::kValidId,
                                                                        Logging::GetLogCallbacksV2());
  const auto loader = DiObjects::Get<CoreSdk::CoreSdkLoader>();
  ASSERT_NE(loader, nullptr);
  const auto& exclusion = loader->Exclusions();
  ASSERT_NE(exclusion, nullptr);
  // The callback table handed to the engine at initialization must be the store's own table, the
  // very same pointer.
  const CoreSdk::FileExclusionCallbacks* table = loader->InitializeParameters()->fileExclusionCallbacks;
  ASSERT_EQ(table, exclusion->GetCallbacks());
  // Each callback answers 1 for a match. The path matches because the stored folder covers the
  // file below it.
  EXPECT_EQ(table->isPathExcluded(table->context, "C:\\Builds\\out.obj", nullptr), 1);
  EXPECT_EQ(table->isProcessExcluded(table->context, "C:\\Tools\\cc.exe", nullptr), 1);
  // The relative entry was dropped and the trailing separator removed, leaving one long-form path.
  EXPECT_EQ(ReadStringListSetting(GetAppSettingsStorage(), "ExcludedPaths"),
            std::vector<std::string>{"\\\\?\\C:\\Builds"});
  EXPECT_EQ(m_log.Count("Cannot create file exclusion manager."), 0u);
  EXPECT_EQ(m_log.Count("Failed to initialize all path exclusions - at least one path was invalid."), 1u);
  EXPECT_EQ(m_log.Count("No hash exclusions configured"), 1u);
}

}  // namespace
}  // namespace Velqa::Caching
