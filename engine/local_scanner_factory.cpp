/*
 * Builds the service's LocalScanner from four closures. Each closure calls one info callback from
 * the loader's parameters record with the information object returned by the core initializer. The
 * callback pairs are looked up once, at creation, and later calls go straight through the captured
 * pointers.
 */
#include "engine/local_scanner_factory.h"

#include "common/di_objects.h"
#include "common/logging.h"
#include "engine/core_sdk_loader.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

using CoreSdk::CallbackPair;
using Info = qirm::plugins::localscanner::InfoV1;

std::function<ScannerVersion()> VersionThrough(const CallbackPair* pair, Info* info) {
  // The closure captures raw pointers to the callback pair and the information object. The scanner
  // is given the loader, which is what the record those pointers refer to is read from.
  return [pair, info] {
    const auto version = CoreSdk::FunctionOf<CoreSdk::InfoVersionFunction>(*pair)(pair->context, info);
    ScannerVersion result;
    // Copies as many numbers as ScannerVersion holds, so the engine's version must have at least
    // that many.
    for (std::size_t i = 0; i < result.numbers.size(); ++i) result.numbers[i] = version.numbers[i];
    return result;
  };
}

std::function<ScannerDate()> DateThrough(const CallbackPair* pair, Info* info) {
  return [pair, info] {
    const auto date = CoreSdk::FunctionOf<CoreSdk::InfoDateFunction>(*pair)(pair->context, info);
    // Aggregate initialization depends on ScannerDate declaring its fields in this order, from
    // year to second.
    return ScannerDate{date.year, date.month, date.day, date.hour, date.minute, date.second};
  };
}

}  // namespace

std::shared_ptr<LocalScanner> CreateLocalScanner(std::uint64_t value) {
  const auto loader = DiObjects::Get<CoreSdk::CoreSdkLoader>();
  if (!loader) {
    Logging::LogError(g_log, "Could not load core loader");
    return {};
  }
  Logging::LogDebug(g_log, "Core loader loaded");
  const CoreSdk::CoreInitializeParameters* parameters = loader->InitializeParameters();
  const CallbackPair* initializer = parameters->coreInitializer;
  if (!initializer || !initializer->function) {
    Logging::LogError(g_log, "Could not get core initializer");
    return {};
  }
  Logging::LogDebug(g_log, "Core initializer loaded");
  void* info = nullptr;
  const auto result = CoreSdk::FunctionOf<CoreSdk::CoreInitializerFunction>(*initializer)(
      initializer->context, CoreSdk::CoreType::LocalEngine, reinterpret_cast<const void*>(value), &info);
  if (result != CoreSdk::CoreResult::Success) {
    Logging::LogError(g_log, "Could not initialize core. Error {}", static_cast<std::uint32_t>(result));
    return {};
  }
  Logging::LogDebug(g_log, "Core initialized");
  auto* handle = static_cast<Info*>(info);
  // Resolved once here; the closures keep pointers into this table rather than the table itself.
  const CoreSdk::LocalScannerInfoFunctions& table = *parameters->localScannerFunctions->infoFunctions;
  LocalScanner::Providers providers{VersionThrough(table.engineVersion, handle), VersionThrough(table.vdfVersion, handle),
                                    DateThrough(table.engineDate, handle), DateThrough(table.vdfDate, handle)};
  auto scanner = std::make_shared<LocalScanner>(std::move(providers), loader);
  Logging::LogDebug(g_log, "Local scanner instantiated");
  return scanner;
}

}  // namespace Velqa::Tarvex
