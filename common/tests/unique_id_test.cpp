/*
 * Checks that created ids are 40 distinct uppercase hex characters that IsValidUniqueId accepts,
 * and how a test marker widens what counts as valid.
 */
#include "common/unique_id.h"

#include <gtest/gtest.h>

#include <set>

using namespace Velqa;

TEST(UniqueId, CreatedIdsAreValidAndDistinct) {
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    const std::string id = CreateUniqueId();
    ASSERT_EQ(id.size(), 40u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    EXPECT_TRUE(IsValidUniqueId(id)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 20u);
  const std::string guid = CreateGuidText();
  ASSERT_EQ(guid.size(), 36u);
  EXPECT_EQ(guid[8], '-');
  EXPECT_EQ(guid[14], '4') << "a random (version 4) GUID";
}

TEST(UniqueId, Validity) {
  // Mixed case: validity accepts lowercase hex, although created ids are uppercase.
  const std::string hex40 = "0123456789abcdefABCDEF0123456789abcdef01";
  struct Case {
    std::string marker;
    std::string id;
    bool valid;
  } cases[] = {
      {"", hex40, true},
      {"", hex40 + "0", false},
      {"", hex40.substr(1), false},
      {"", hex40.substr(0, 39) + "g", false},
      {"", "", false},
      {"TESTAUTOMATE_", "TESTAUTOMATE_run42", true},
      {"TESTAUTOMATE_", "TESTAUTOMATE_", true},
      {"TESTAUTOMATE_", "TESTAUTOMATE_" + std::string(28, 'x'), false},  // 41 characters
      {"TESTAUTOMATE_", "testautomate_run42", false},
      {"TESTAUTOMATE_", hex40, true},
      {"SHORT", "SHORT" + std::string(10, 'x'), false},  // a marker must have 13 characters
      {"", "SHORT", false},
  };
  // With a 13-character marker set, an id that starts with it, case included, is valid up to 40
  // characters in all. A marker of another length is not honoured, and plain hex ids stay valid.
  for (const auto& c : cases) {
    SetUniqueIdTestMarker(c.marker);
    EXPECT_EQ(IsValidUniqueId(c.id), c.valid) << "marker '" << c.marker << "' id '" << c.id << "'";
  }
  // Resets the marker so it cannot affect other tests.
  SetUniqueIdTestMarker("");
}
