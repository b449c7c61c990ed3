// The configuration service over the engine's real threat categories, as the
// program wires them.
#include "cli/threat_categories_wiring.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/json_storage.h"
#include "platform/testing/installed_copy.h"
#include "service/configuration_service.h"
#include "service/request_check.h"

namespace Velqa::Tarvex {
namespace {

// Tests that need the installed copy return early and pass when InCopy() is false.
class ThreatCategoriesWiring : public Platform::Testing::InstalledCopyTest {};

std::string Joined(const Json::Value& list) {
  std::string text;
  for (const auto& entry : list)
    text += (text.empty() ? "" : ",") + std::string(entry["isActive"].asBool() ? "+" : "-") + entry["prefix"].asString();
  return text;
}

TEST_F(ThreatCategoriesWiring, StoredSwitchesOverTheEngineDefaults) {
  if (!InCopy()) return;
  HostWiring wiring;
  WireThreatCategories(wiring);
  ConfigurationService service(nullptr, wiring);
  // Replayed in a batch that passed the secure check, the calls need no checker.
  const auto call = [&](const char* method, const Json::Value& parameters = Json::Value()) {
    ReplayScope batch({CheckStrength::CheckSecureAction, 0, 1});
    return service.HandleMessage(method, parameters, 0, true);
  };

  const Json::Value defaults = call("DefaultPrefixList_Get")["result"];
  const std::string defaultText = "+ADSPY,+ADWARE,-APPL,+BDC,+DIAL,-GAME,+HIDDENEXT,-JOKE,-PCK,+PFS,+PHISH,+PUA,-SPR";
  EXPECT_EQ(Joined(defaults), defaultText);
  // With nothing stored, the current list equals the defaults exactly.
  EXPECT_EQ(call("PrefixList_Get")["result"], defaults) << "nothing stored: the defaults";
  EXPECT_EQ(defaults[1]["shortDescription"].asString(), "Adware") << "the engine's title";
  EXPECT_EQ(defaults[1]["description"].asString(),
            "This software or components installed by it will display advertisements on your system.");

  Json::Value changed;
  changed["prefixList"] = defaults;
  changed["prefixList"][1]["isActive"] = false;
  // The changed description is sent but is not stored.
  changed["prefixList"][1]["description"] = "not stored";
  call("PrefixList_Set", changed);
  // Only the signs are stored, as one comma-joined string in the list's order.
  EXPECT_EQ(GetAppSettingsStorage().Get("ThreatCategories", ""),
            "+ADSPY,-ADWARE,-APPL,+BDC,+DIAL,-GAME,+HIDDENEXT,-JOKE,-PCK,+PFS,+PHISH,+PUA,-SPR");
  const Json::Value read = call("PrefixList_Get")["result"];
  EXPECT_FALSE(read[1]["isActive"].asBool());
  EXPECT_EQ(read[1]["description"], defaults[1]["description"]) << "descriptions come from the engine";

  // A call without parameters stores an empty string; the "x" default tells a missing setting from
  // an empty one.
  call("PrefixList_Set");
  EXPECT_EQ(GetAppSettingsStorage().Get("ThreatCategories", "x"), "");
  // An empty setting reads back as the engine's defaults.
  EXPECT_EQ(Joined(call("PrefixList_Get")["result"]), defaultText) << "no setting gives an empty list";

  // An unknown sign makes the read throw a runtime_error that names the offending entry.
  GetAppSettingsStorage().Set("ThreatCategories", "+APPL,*ADWARE");
  try {
    call("PrefixList_Get");
    ADD_FAILURE() << "a wrong sign on a known prefix was read";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid prefix: *ADWARE");
  }
}

}  // namespace
}  // namespace Velqa::Tarvex
