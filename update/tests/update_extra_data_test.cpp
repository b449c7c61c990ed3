/*
 * Tests that CollectUpdateExtraData fills an UpdateExtraData with ten named records in one fixed
 * order, each with a fallback when its source has nothing, and that a field whose getter throws is
 * left out after a warning while the rest keep their order. Text records hold the address of their
 * characters in the integer value field, which Text reads back, and the last test checks those
 * addresses stay valid as records are added. TearDown clears DiObjects because the first collector
 * registers a ProductInformationService there. The fixture's temporary system root and log capture
 * give each test an empty machine and its own log.
 */
#include "update/update_extra_data.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/di_objects.h"
#include "common/testing/log_capture.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"
#include "service/product_information_service.h"

namespace Velqa::Tarvex {
namespace {

using Logging::Testing::LogCapture;
using UpdateAbi::UpdateExtraDataType;

// A Windows 8.1 machine on an unknown processor.
class OldMachine : public OsInfoImpl {
 public:
  bool IsWindows10OrGreater() override { return false; }
  // Seven is a value the collector has no bitness text for, so the os_bitness record is expected
  // to be empty.
  Architecture GetOsArchitecture() override { return static_cast<Architecture>(7); }
};

class ThrowingVersions : public UpdateExtraDataCollector {
 public:
  using UpdateExtraDataCollector::UpdateExtraDataCollector;
  // Throwing here makes vdf_version the field that fails in the second test.
  std::string GetVdfVersion() override { throw std::runtime_error("engine gone"); }
  bool IsAcsSupported() override { return true; }  // no probe in the test's program folder
};

std::string Text(const UpdateAbi::UpdateExtraDataRecord& record) {
  // The value field of a Text record holds a pointer to its characters; this casts it back and
  // copies the string.
  return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(record.value));
}

std::vector<std::string> Names(const UpdateExtraData& data) {
  std::vector<std::string> names;
  for (const auto& record : data.Records()) names.push_back(record.name);
  return names;
}

// Every full collection keeps this order, so the tests index records by position: index 2 is
// vdf_version, 8 is country and 9 is the cohort id.
const std::vector<std::string> kAllNames = {
    "running_as_amppl", "acs_supported", "vdf_version", "engine_version", "os_version",
    "os_type",          "os_bitness",    "user_product_type", "country", "partial_update_rollout_cohort_id"};

class UpdateExtraDataTest : public ::testing::Test {
 protected:
  void TearDown() override { DiObjects::Clear(); }
  Platform::Testing::TempSystemRoot m_root;
  LogCapture m_log;
};

TEST_F(UpdateExtraDataTest, AnOldMachineWithoutEngineOrRegionSendsEveryFieldWithItsFallback) {
  OldMachine os;
  // The cohort function's 417 must come back unchanged as the UnsignedNumber value of record 9.
  UpdateExtraDataCollector collector([] { return 417u; }, os);
  UpdateExtraData data;
  CollectUpdateExtraData(collector, data);

  ASSERT_EQ(Names(data), kAllNames);
  const auto& r = data.Records();
  EXPECT_EQ(r[0].type, UpdateExtraDataType::Bool);
  EXPECT_EQ(r[0].value, 0u);  // no launch-protection query before Windows 10
  EXPECT_EQ(r[1].value, 0u);  // no probe before Windows 10
  EXPECT_EQ(r[2].type, UpdateExtraDataType::Text);
  EXPECT_EQ(Text(r[2]), "");  // no local scanner: empty versions
  EXPECT_EQ(Text(r[3]), "");
  EXPECT_EQ(Text(r[5]), "client");
  EXPECT_EQ(Text(r[6]), "");  // architecture outside 0..2, still sent
  EXPECT_EQ(Text(r[7]), "");
  EXPECT_EQ(Text(r[8]), "N/A");
  EXPECT_EQ(r[9].type, UpdateExtraDataType::UnsignedNumber);
  EXPECT_EQ(r[9].value, 417u);
  EXPECT_EQ(m_log.Count("Get geo location country code failed. ID is not available"), 1u);

  // List wraps the records for the ABI: it points at the first record rather than copying, so
  // list.records must equal r.data().
  auto list = data.List();
  EXPECT_EQ(list.version.version, 1u);
  EXPECT_EQ(list.version.reserved, 0u);
  EXPECT_EQ(list.records, r.data());
  EXPECT_EQ(list.count, 10u);

  // The product information service made by the first collector is registered and reused.
  auto registered = DiObjects::Get<ProductInformationService>();
  ASSERT_TRUE(registered);
  // An empty cohort function is enough here, because only the registration of the service is being
  // checked.
  UpdateExtraDataCollector second({}, os);
  EXPECT_EQ(DiObjects::Get<ProductInformationService>(), registered);
}

TEST_F(UpdateExtraDataTest, AFailingFieldIsLeftOutAfterAWarningAndTheRestKeepTheirOrder) {
  // With a region file present, the lower-case "de" is expected back as "DE" in place of the N/A
  // fallback.
  ASSERT_TRUE(Platform::WriteMachineFile(Platform::MachineFolder("os") / "region.json", R"({"GeoId": 94, "Iso2": "de"})"));
  OldMachine os;
  ThrowingVersions collector({}, os);  // and no cohort function
  UpdateExtraData data;
  CollectUpdateExtraData(collector, data);

  std::vector<std::string> expected = kAllNames;
  // The higher index is erased first so that index 2 still names vdf_version when it is erased.
  expected.erase(expected.begin() + 9);
  expected.erase(expected.begin() + 2);
  ASSERT_EQ(Names(data), expected);
  // With vdf_version gone, index 1 is still acs_supported, answered true by the override, and the
  // country moves from index 8 to 7.
  EXPECT_EQ(data.Records()[1].value, 1u);
  EXPECT_EQ(Text(data.Records()[7]), "DE");
  EXPECT_EQ(m_log.Count("Could not collect update extra data 'vdf_version'. Error <engine gone>"), 1u);
  EXPECT_EQ(m_log.Count("Could not collect update extra data 'partial_update_rollout_cohort_id'"), 1u);
  EXPECT_EQ(m_log.Count("Geo location country code is 'DE'"), 1u);
}

TEST_F(UpdateExtraDataTest, TextsStayInPlaceWhileTheBufferGrows) {
  UpdateExtraData data;
  // A hundred records make the buffer grow more than once; each text must still be readable at the
  // address its record holds.
  for (int i = 0; i < 100; ++i) data.Add("name", "value " + std::to_string(i));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(Text(data.Records()[i]), "value " + std::to_string(i));
}

}  // namespace
}  // namespace Velqa::Tarvex
