// A closed module's telemetry report as the callback record receives it: any
// kind, message and property pairs go through the report road without a
// failure reaching the module; only the known kinds (0 to 12) with a message
// are stored.

#include <memory>
#include <string>
#include <vector>

#include "common/di_objects.h"
#include "common/json_storage.h"
#include "fuzz/fuzz_bytes.h"
#include "fuzz/fuzz_target.h"
#include "platform/testing/temp_root.h"
#include "telemetry/telemetry_entry_points.h"
#include "telemetry/telemetry_logger.h"
#include "telemetry/telemetry_logger_cache.h"
#include "telemetry/sqlite_db.h"

namespace {

class FuzzTelemetryService : public Velqa::Tarvex::ITelemetryService {};

}  // namespace

TARVEX_FUZZ_TARGET(report_error_callback) {
  using namespace Velqa::Tarvex;
  static Platform::Testing::TempSystemRoot root;
  static const bool ready = [] {
    Velqa::GetConfigStorage().SetFilePath(L"C:\\Program Files\\Tarvex\\Tarvex.json");
    DiObjects::Register<ITelemetryService>(std::make_shared<FuzzTelemetryService>());
    DiObjects::Register<ITelemetrySdkAdapter>(std::make_shared<TelemetrySdkAdapter>());
    // No logger: the road ends at the store, on this thread. The cache is kept
    // past the registry's end, so no timer is torn down while the process exits.
    static auto* cache = new std::shared_ptr<ITelemetryLoggerCache>(std::make_shared<TelemetryLoggerCache>(
        std::make_shared<SqLiteDb>(L"C:\\ProgramData\\Tarvex SDK\\settings\\state.db")));
    DiObjects::Register<ITelemetryLoggerCache>(*cache);
    return true;
  }();
  (void)ready;

  Fuzz::Bytes bytes(data, size);
  const std::uint32_t kind = bytes.Take<std::uint8_t>() % 16;
  const bool withLogs = bytes.Take<std::uint8_t>() & 1;
  const bool nullMessage = bytes.Take<std::uint8_t>() == 0xFF;
  const Version version{bytes.Take<std::uint32_t>(), bytes.Take<std::uint32_t>(), 0, 0};
  const std::string message = bytes.TakeText();
  std::vector<Velqa::TelemetryProperty> properties;
  while (!bytes.Empty() && properties.size() < 40) {
    const char* key = bytes.TakeText();
    properties.push_back({key, bytes.TakeText()});
  }
  ReportErrorCallback(nullptr, kind, version, nullMessage ? nullptr : message.c_str(), properties.data(),
                      properties.size(), withLogs);

  Velqa::TelemetryProperties pairs;
  for (const auto& property : properties) pairs.emplace_back(property.key, property.value);
  const auto cache = DiObjects::Get<ITelemetryLoggerCache>();
  FUZZ_CHECK(cache != nullptr, "the cache went away");
  const std::string module = ModuleNameOfKind(kind);
  FUZZ_CHECK(module.empty() == (kind > 12), "a module name for an unknown kind");
  if (module.empty() || nullMessage || message.empty()) return 0;
  // Stored under its hash; an update-module report may carry added diagnostics, so only the others are checked.
  if (kind != 8) {
    const auto severity = TelemetryLoggerSeverity::Error;
    FUZZ_CHECK(cache->OfferEvent(message, severity, module, version, pairs, {}) == 1, "a module's report was not stored");
  }
  return 0;
}
