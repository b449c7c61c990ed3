// The filtering platform's providers: a session, a paged enumeration and deletion
// by key over the model file.
#include "platform/net/filtering_platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/testing/services.h"
#include "platform/testing/temp_root.h"

namespace {

class FilteringPlatformTest : public ::testing::Test {
 protected:
  // Writes the model under the temporary system root, replacing any earlier content.
  void WriteModel(const std::string& json) {
    std::filesystem::create_directories(m_root.Path() / "wfp");
    std::ofstream(m_root.Path() / "wfp" / "providers.json", std::ios::trunc) << json;
  }
  // Fails the test if the engine does not open, and then returns a null handle.
  HANDLE Open() {
    FWPM_SESSION0 session{};
    HANDLE engine = nullptr;
    EXPECT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine), 0u);
    return engine;
  }
  // The display names in enumeration order, fetched `page` at a time; the page sizes seen.
  std::vector<std::wstring> Enumerate(HANDLE engine, UINT32 page, std::vector<UINT32>& sizes) {
    HANDLE enumeration = nullptr;
    EXPECT_EQ(FwpmProviderCreateEnumHandle0(engine, nullptr, &enumeration), 0u);
    std::vector<std::wstring> names;
    for (;;) {
      FWPM_PROVIDER0** entries = nullptr;
      // 99 is preset to show that FwpmProviderEnum0 sets the count itself.
      UINT32 count = 99;
      EXPECT_EQ(FwpmProviderEnum0(engine, enumeration, page, &entries, &count), 0u);
      sizes.push_back(count);
      for (UINT32 i = 0; i < count; ++i) names.emplace_back(entries[i]->displayData.name);
      FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
      EXPECT_EQ(entries, nullptr);
      // An empty page marks the end, so sizes always ends with 0.
      if (count == 0) break;
    }
    EXPECT_EQ(FwpmProviderDestroyEnumHandle0(engine, enumeration), 0u);
    return names;
  }

  Platform::Testing::TempSystemRoot m_root;
};

// Four records: one has an invalid key and is skipped, "Two" carries a deletion error of 5, and
// "Drei" checks UTF-8 decoding.
constexpr char kModel[] = R"({"providers": [
  {"key": "{00000000-0000-0000-0000-000000000001}", "displayName": "One"},
  {"key": "not a guid", "displayName": "Skipped"},
  {"key": "{00000000-0000-0000-0000-000000000002}", "displayName": "Two", "deleteError": 5},
  {"key": "{00000000-0000-0000-0000-000000000003}", "displayName": "Drei \u00e4"}]})";

TEST_F(FilteringPlatformTest, EnumerationPagesNeverExceedTheAskedCount) {
  WriteModel(kModel);
  HANDLE engine = Open();
  ASSERT_NE(engine, nullptr);
  // With page 2, the sizes are 2, 1, 0; with page 10, they are 3, 0.
  for (UINT32 page : {1u, 2u, 10u}) {
    std::vector<UINT32> sizes;
    EXPECT_EQ(Enumerate(engine, page, sizes), (std::vector<std::wstring>{L"One", L"Two", L"Drei \u00e4"}));
    for (UINT32 size : sizes) EXPECT_LE(size, page);
    EXPECT_EQ(sizes.back(), 0u);
  }
  EXPECT_EQ(FwpmEngineClose0(engine), 0u);
  // The handle is gone after the first close.
  EXPECT_EQ(FwpmEngineClose0(engine), ERROR_INVALID_HANDLE);
}

TEST_F(FilteringPlatformTest, DeletionByKey) {
  WriteModel(kModel);
  HANDLE engine = Open();
  // A GUID with only its last byte set, expected to match the keys ending in 01, 02 and 03.
  const auto key = [](std::uint8_t last) {
    GUID guid{};
    guid.Data4[7] = last;
    return guid;
  };
  const GUID one = key(1), two = key(2), three = key(3), unknown = key(9);
  EXPECT_EQ(FwpmProviderDeleteByKey0(engine, &one), 0u);
  EXPECT_EQ(FwpmProviderDeleteByKey0(engine, &one), FWP_E_PROVIDER_NOT_FOUND);
  EXPECT_EQ(FwpmProviderDeleteByKey0(engine, &unknown), FWP_E_PROVIDER_NOT_FOUND);
  // Only "Two" should remain, because its deletion error keeps it.
  EXPECT_EQ(FwpmProviderDeleteByKey0(engine, &two), 5u);  // the model's error; the provider stays
  EXPECT_EQ(FwpmProviderDeleteByKey0(engine, &three), 0u);
  std::vector<std::wstring> names;
  for (const auto& provider : Platform::FilteringPlatform::Providers()) names.push_back(provider.displayName);
  EXPECT_EQ(names, std::vector<std::wstring>{L"Two"});
  // The record that could not be read stays in the file too.
  EXPECT_NE(Platform::Testing::ReadText(m_root.Path() / "wfp" / "providers.json").find("not a guid"),
            std::string::npos);
  FwpmEngineClose0(engine);
}

TEST_F(FilteringPlatformTest, EngineUnavailableAndNoModel) {
  // Without a model file, the enumeration yields one empty page.
  HANDLE engine = Open();  // no model file: an engine without providers
  std::vector<UINT32> sizes;
  EXPECT_TRUE(Enumerate(engine, 10, sizes).empty());
  FwpmEngineClose0(engine);

  std::ofstream(m_root.Path() / "wfp" / "engine-unavailable");
  FWPM_SESSION0 session{};
  engine = nullptr;
  // The marker refuses the open, and the output handle stays null.
  EXPECT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine), EPT_S_NOT_REGISTERED);
  EXPECT_EQ(engine, nullptr);
}

}  // namespace
