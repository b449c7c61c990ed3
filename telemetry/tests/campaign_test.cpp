/*
 * Tests Campaign's cohort decision against an in-memory store. The store's getter throws for a
 * missing key, and its setter counts writes and can be made to fail. The file also covers the
 * range of GenerateCohortId and how the partial-update rollout id is persisted. The cases pin when
 * a stored id is read, when a new one is drawn and saved, and how a refused construction is
 * reported.
 */
#include "telemetry/campaign.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>

#include "common/json_storage.h"
#include "common/testing/log_capture.h"
#include "platform/testing/temp_root.h"

namespace Velqa::Tarvex {
namespace {

struct MemoryStore {
  std::map<std::string, std::uint32_t> ids;
  int writes = 0;
  bool failWrites = false;

  // Every campaign made here keeps its id under "Campaign.Test.CohortId".
  Campaign Make(std::uint32_t maximum) {
    return Campaign(
        "Campaign.Test", maximum,
        [this](const std::string& key) {
          const auto found = ids.find(key);
          if (found == ids.end()) throw std::runtime_error("Not found");
          return found->second;
        },
        [this](const std::string& key, std::uint32_t id) {
          ++writes;
          if (failWrites) throw std::runtime_error("disk full");
          ids[key] = id;
        });
  }
};

TEST(CampaignTest, TheMaximumAndTheStoredIdDecide) {
  struct Case {
    std::uint32_t maximum;
    std::optional<std::uint32_t> stored;
    bool inCohort;
    std::uint32_t id;
  };
  // A maximum of 0 excludes everyone, and one of 1000 or more includes everyone, without reading
  // or drawing an id, so id comes back 0. Between them the stored id decides: it is in when it is
  // at most the maximum, so 999 admits 999 but not 1000.
  const Case cases[] = {
      {0, std::nullopt, false, 0}, {0, 5, false, 0},     {1000, std::nullopt, true, 0}, {5000, 7, true, 0},
      {999, 1000, false, 1000},    {999, 999, true, 999}, {100, 100, true, 100},         {100, 101, false, 101},
  };
  for (const auto& c : cases) {
    MemoryStore store;
    if (c.stored) store.ids["Campaign.Test.CohortId"] = *c.stored;
    auto campaign = store.Make(c.maximum);
    // Preset to 77 to show that id is always overwritten, with 0 in the extreme cases.
    std::uint32_t id = 77;
    std::uint32_t maximum = 0;
    EXPECT_EQ(campaign.IsInCohort(id, maximum), c.inCohort) << c.maximum;
    EXPECT_EQ(id, c.id) << c.maximum;
    EXPECT_EQ(maximum, c.maximum);
    // No case writes: a stored id is kept as it is, and the extreme maxima never draw one.
    EXPECT_EQ(store.writes, 0) << c.maximum;
  }
}

TEST(CampaignTest, AMissingIdIsDrawnOnceAndAFailedSaveIsLoggedAndUsed) {
  MemoryStore store;
  auto campaign = store.Make(100);
  std::uint32_t id = 0;
  std::uint32_t maximum = 0;
  const bool first = campaign.IsInCohort(id, maximum);
  ASSERT_EQ(store.ids.count("Campaign.Test.CohortId"), 1u);
  EXPECT_EQ(store.ids["Campaign.Test.CohortId"], id);
  EXPECT_GE(id, 1u);
  EXPECT_LE(id, 1000u);
  // With maximum 100, the drawn id alone decides: in exactly when it is at most 100.
  EXPECT_EQ(first, id <= 100);
  std::uint32_t again = 0;
  EXPECT_EQ(campaign.IsInCohort(again, maximum), first);
  EXPECT_EQ(again, id);
  // The second call reads the saved id back, so exactly one write happens.
  EXPECT_EQ(store.writes, 1);

  Logging::Testing::LogCapture log;
  MemoryStore failing;
  failing.failWrites = true;
  auto unsaved = failing.Make(500);
  // A failed save is logged once with the id and the error text, and the drawn id is still
  // returned.
  unsaved.IsInCohort(id, maximum);
  EXPECT_GE(id, 1u);
  EXPECT_EQ(log.Count("Failed to save local cohort ID for 'Campaign.Test' with value " + std::to_string(id) +
                      ". Error: disk full"),
            1u);
}

TEST(CampaignTest, AnEmptyNameOrAMissingCallableIsRefused) {
  auto get = [](const std::string&) { return 1u; };
  auto set = [](const std::string&, std::uint32_t) {};
  // The leading + turns each captureless lambda into a function pointer, so all three fit one
  // initializer list.
  for (auto make : {+[](Campaign::IdGetter g, Campaign::IdSetter s) { Campaign("", 1, g, s); },
                    +[](Campaign::IdGetter, Campaign::IdSetter s) { Campaign("X", 1, nullptr, s); },
                    +[](Campaign::IdGetter g, Campaign::IdSetter) { Campaign("X", 1, g, nullptr); }}) {
    try {
      make(get, set);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid parameter");
    }
  }
}

TEST(CampaignTest, DrawnIdsCoverTheWholeRange) {
  std::uint32_t lowest = 1000;
  std::uint32_t highest = 0;
  for (int i = 0; i < 5000; ++i) {
    // 5000 draws must each lie in 1 to 1000 and reach within 10 of both ends.
    const auto id = GenerateCohortId();
    ASSERT_GE(id, 1u);
    ASSERT_LE(id, 1000u);
    lowest = std::min(lowest, id);
    highest = std::max(highest, id);
  }
  EXPECT_LE(lowest, 10u);
  EXPECT_GE(highest, 990u);
}

TEST(CampaignTest, TheStateFileKeepsThePartialUpdateIdAsAnInteger) {
  Platform::Testing::TempSystemRoot root;
  const auto id = GetPartialUpdateRolloutCohortId();
  ASSERT_GE(id, 1u);
  ASSERT_LE(id, 1000u);
  EXPECT_EQ(GetPartialUpdateRolloutCohortId(), id);
  const auto stored = GetAppSettingsStorage().Get("Campaign.PartialUpdateRollout.CohortId", Json::Value());
  // The id is stored as a JSON integer, not a string, and a second call returns the same id.
  ASSERT_TRUE(stored.isInt()) << stored.toStyledString();
  EXPECT_EQ(stored.asUInt(), id);

  GetAppSettingsStorage().Set("Campaign.Feature.CohortId", std::int32_t{40});
  TarvexCampaign feature("Feature", 50);
  EXPECT_EQ(feature.GetName(), "Campaign.Feature");
  EXPECT_TRUE(feature.IsInCohort());
  // A stored 40 is in the cohort at maximum 50 and out at 39. TarvexCampaign adds the "Campaign."
  // prefix to its name.
  EXPECT_FALSE(TarvexCampaign("Feature", 39).IsInCohort());
}

}  // namespace
}  // namespace Velqa::Tarvex
