// Proxy texts from the machine's WinHTTP and Internet settings (address lists)
// and from clients (the product's proxy settings, validated before they are kept).

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <stdexcept>
#include <system_error>

#include "common/proxy_settings.h"
#include "common/system_proxy.h"
#include "common/testing/json_value.h"
#include "fuzz/fuzz_target.h"

namespace {

void Validate(const Velqa::ProxySettings& settings) {
  try {
    Velqa::ValidateProxySettings(settings);
  } catch (const std::system_error& e) {
    FUZZ_CHECK(e.code().value() == 87, "validation failed with an unexpected error");
  }
}

}  // namespace

TARVEX_FUZZ_TARGET(proxy_settings) {
  const std::string text(Fuzz::Text(data, size));
  try {
    Velqa::ProxyMap proxies;
    Velqa::ParseProxyList(text, proxies);
    for (const auto& [protocol, entry] : proxies) FUZZ_CHECK(entry.port >= 0 && entry.port <= 65535, "a port out of range");
  } catch (const std::invalid_argument&) {  // no port digits
  } catch (const std::out_of_range&) {      // a port out of range, an item without a protocol
  } catch (const std::runtime_error&) {     // an unknown protocol name
  }
  try {
    const Velqa::ProxyAddress address = Velqa::ParseProxyAddress(text);
    FUZZ_CHECK(address.host.size() <= text.size(), "a host longer than the text");
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }

  Validate({text, 8080, "", ""});
  Validate({"proxy.example", 8080, text, text});
  if (const auto value = Velqa::Testing::TryParseJson(text)) Validate(Velqa::ProxySettingsFromJson(*value));
  return 0;
}
