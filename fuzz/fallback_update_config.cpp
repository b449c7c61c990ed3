// The fallback update setting "FallbackUpdateConfig" of the product
// configuration: a number, one separator character and the days.

#include <string>

#include "fuzz/fuzz_target.h"
#include "update/fallback_update_checker.h"

TARVEX_FUZZ_TARGET(fallback_update_config) {
  const std::string text(Fuzz::Text(data, size));
  const Velqa::Tarvex::FallbackUpdateSettings settings = Velqa::Tarvex::ParseFallbackUpdateConfig(text);
  FUZZ_CHECK(text.empty() || !settings.enabled || text.find('1') != std::string::npos, "enabled without a 1");
  FUZZ_CHECK(!text.empty() || (settings.enabled && settings.days == 7), "an empty text is not the default");
  return 0;
}
