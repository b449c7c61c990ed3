// What a client names in a quarantine request: an item name, which may carry an
// alert id after its prefix, and a destination compared with the original path.

#include <stdexcept>
#include <string>

#include "common/conversion_exception.h"
#include "fileprotection/quarantine_service.h"
#include "fuzz/fuzz_target.h"

TARVEX_FUZZ_TARGET(quarantine_item_names) {
  const std::string text(Fuzz::Text(data, size));
  if (Velqa::Tarvex::IsAlertItem(text)) {
    try {
      const std::uint32_t id = Velqa::Tarvex::ParseAlertId(text.substr(12));
      FUZZ_CHECK(Velqa::Tarvex::ParseAlertId(std::to_string(id)) == id, "an alert id does not read back");
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
  }
  const std::size_t half = text.find('|');
  const std::string first = text.substr(0, half);
  const std::string second = half == std::string::npos ? first : text.substr(half + 1);
  try {
    FUZZ_CHECK(Velqa::Tarvex::IsSamePath(first, first), "a path differs from itself");
    FUZZ_CHECK(Velqa::Tarvex::IsSamePath(first, second) == Velqa::Tarvex::IsSamePath(second, first),
               "the comparison is not symmetric");
  } catch (const Velqa::ConversionException&) {  // text that is not UTF-8
  }
  return 0;
}
