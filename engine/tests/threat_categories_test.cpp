#include "engine/threat_categories.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json_storage.h"
#include "platform/testing/temp_root.h"

namespace {

using Velqa::CoreSdk::Prefix::PrefixEntry;

std::string JoinedPrefixes(const std::vector<PrefixEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) text += (text.empty() ? "" : ",") + std::string(entry.enabled ? "+" : "-") + entry.name;
  return text;
}

// The same stored text read two ways: the engine's whole list with the stored
// switches applied, and the stored items alone in stored order.
TEST(ThreatCategories, TheWholeListAndTheStoredItemsReadTheSameSetting) {
  Platform::Testing::TempSystemRoot root;
  const std::string defaults = "+ADSPY,+ADWARE,-APPL,+BDC,+DIAL,-GAME,+HIDDENEXT,-JOKE,-PCK,+PFS,+PHISH,+PUA,-SPR";
  const struct {
    std::optional<std::string> stored;  // none: no setting
    std::string whole;
    std::string items;
  } cases[] = {
      {std::nullopt, defaults, ""},
      {"", defaults, ""},
      {"-ADSPY", "-ADSPY" + defaults.substr(6), "-ADSPY"},
      {"-SPR,+APPL", "+ADSPY,+ADWARE,+APPL,+BDC,+DIAL,-GAME,+HIDDENEXT,-JOKE,-PCK,+PFS,+PHISH,+PUA,-SPR", "-SPR,+APPL"},
      {",+XYZ,,-adware,", defaults, "+XYZ,-adware"},  // unknown names switch nothing but are stored items
  };
  auto& settings = Velqa::GetAppSettingsStorage();
  for (const auto& c : cases) {
    if (c.stored)
      settings.Set("ThreatCategories", *c.stored);
    else
      settings.Remove("ThreatCategories");
    const std::string label = c.stored.value_or("(none)");
    EXPECT_EQ(JoinedPrefixes(Velqa::CoreSdk::LoadThreatCategories()), c.whole) << label;
    const auto items = Velqa::CoreSdk::LoadStoredThreatCategories();
    EXPECT_EQ(JoinedPrefixes(items), c.items) << label;
    for (const auto& item : items) EXPECT_TRUE(item.description.empty() && item.title.empty()) << item.name;
  }

  // An item without its sign cannot be written back as stored.
  settings.Set("ThreatCategories", "+APPL,*XYZ");
  try {
    Velqa::CoreSdk::LoadStoredThreatCategories();
    ADD_FAILURE() << "an item without its sign was read";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Invalid prefix: *XYZ");
  }
}

}  // namespace
