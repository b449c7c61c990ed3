/*
 * Connects the exclusion store to the engine loader and the service host. It registers a
 * FileExclusionProvider for the engine to obtain its store through, and sets the host's factories
 * for the fileexclusion and scannerconfigurator services.
 */
#include "caching/exclusion_wiring.h"

#include <memory>

#include "caching/exclusion_initialization.h"
#include "caching/file_exclusion_service.h"
#include "caching/scanner_configurator_service.h"
#include "common/di_objects.h"
#include "engine/core_sdk_loader.h"

namespace Velqa::Caching {

void WireExclusions(Tarvex::HostWiring& wiring) {
  Tarvex::DiObjects::Register<CoreSdk::IEngineExclusionProvider>(std::make_shared<FileExclusionProvider>());
  // Over the loaded engine's store; without an engine the service answers 50.
  wiring.makeFileExclusionService = [] {
    std::shared_ptr<FileExclusion> exclusion;
    // With no loader registered, `exclusion` stays empty and the service is built without a store.
    if (const auto loader = Tarvex::DiObjects::Get<CoreSdk::CoreSdkLoader>()) exclusion = loader->Exclusions();
    return std::make_shared<Tarvex::FileExclusionService>(std::move(exclusion));
  };
  wiring.makeScannerConfiguratorService = [](std::shared_ptr<Tarvex::IFileExclusionService> fileExclusion) {
    // dynamic_pointer_cast gives null when the given service is not a FileExclusionService, so the
    // configurator then gets an empty pointer.
    return std::make_shared<Tarvex::ScannerConfiguratorService>(
        std::dynamic_pointer_cast<Tarvex::FileExclusionService>(std::move(fileExclusion)));
  };
}

}  // namespace Velqa::Caching
