#pragma once
// The properties that describe the installation, merged into most usage
// events. Every value is text; "N/A" stands for a value that cannot be read.

#include <cstdint>
#include <map>
#include <string>

#include "common/date_time.h"
#include "common/proxy_settings.h"

namespace Velqa::Tarvex {

using PropertyMap = std::map<std::string, std::string>;

inline constexpr char kNotAvailable[] = "N/A";

class MixpanelCommonProperties {
 public:
  // The five base properties; a value that fails is empty.
  static PropertyMap GetCommonProperties(const ProxySettings& effectiveProxy, const std::string& shortName);
};

// The fourteen version properties of the product information service, which
// is made and registered on first use; empty without one.
PropertyMap GetProductVersionProperties();

// All common properties; `serviceStartTime` in 100 ns of unbiased interrupt
// time, 0 when unknown. Lets the unique id's, the cohort id's and the
// effective proxy's failures through.
PropertyMap CollectCommonProperties(std::uint64_t serviceStartTime);

std::string GetSystemUptimeSeconds();
std::string GetLastUpdateText();
std::string TimeToPropertyText(const DateTime& time);
bool AreServicesAmPplEnabled();

}  // namespace Velqa::Tarvex
