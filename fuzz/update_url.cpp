// Update server URLs from clients of the configuration service, validated and
// normalised before they are stored.

#include <stdexcept>
#include <string>

#include "common/conversion_exception.h"
#include "common/string_utils.h"
#include "fuzz/fuzz_target.h"
#include "service/configuration_service.h"

TARVEX_FUZZ_TARGET(update_url) {
  std::wstring url;
  try {
    url = Velqa::Utf8ToWide(std::string(Fuzz::Text(data, size)));
  } catch (const Velqa::ConversionException&) {
    return 0;
  }
  try {
    const std::wstring normalised = Velqa::Tarvex::ValidateUpdateUrl(url);
    FUZZ_CHECK(normalised.starts_with(L"http:") || normalised.starts_with(L"https:"),
               "an accepted URL without a lower-case http scheme");
  } catch (const std::invalid_argument&) {  // too long, no http scheme, bad syntax
  } catch (const std::runtime_error&) {     // the library could not parse, normalise or write it
  }
  return 0;
}
