/*
 * Checks that WireExclusions registers a FileExclusionProvider as the engine exclusion provider
 * and fills in factories for the file exclusion and scanner configurator services with no
 * exclusion store behind them. Requests then throw std::system_error, and the configurator passes
 * them on to the file exclusion service it was built from.
 */
#include "caching/exclusion_wiring.h"

#include <gtest/gtest.h>

#include "caching/exclusion_initialization.h"
#include "caching/file_exclusion_service.h"
#include "caching/scanner_configurator_service.h"
#include "common/di_objects.h"

namespace Velqa::Caching {
namespace {

TEST(ExclusionWiring, ServicesComeUpWithoutAnEngine) {
  Tarvex::HostWiring wiring;
  WireExclusions(wiring);
  EXPECT_NE(std::dynamic_pointer_cast<FileExclusionProvider>(Tarvex::DiObjects::Get<CoreSdk::IEngineExclusionProvider>()),
            nullptr);
  ASSERT_TRUE(wiring.makeFileExclusionService && wiring.makeScannerConfiguratorService);
  const auto fileExclusion = wiring.makeFileExclusionService();
  EXPECT_EQ(fileExclusion->GetName(), "fileexclusion");
  EXPECT_THROW(fileExclusion->HandleMessage("GetExcludedPaths", Json::Value(), 1, false), std::system_error);
  const auto configurator = wiring.makeScannerConfiguratorService(fileExclusion);
  EXPECT_EQ(configurator->GetName(), "scannerconfigurator");
  // It forwards to the same service: its refusal is the missing store's, not its own.
  try {
    configurator->HandleMessage("GetExcludedPaths", Json::Value(), 1, false);
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("File exclusion feature not available", 0), 0u) << e.what();
  }
  // Clears the registry so the provider does not carry into later tests.
  Tarvex::DiObjects::Clear();
}

}  // namespace
}  // namespace Velqa::Caching
