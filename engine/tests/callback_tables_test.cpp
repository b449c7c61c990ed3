/*
 * Tests the loader's callback tables when no loader is present. A fake text list checks that
 * CopyEngineTextList copies engine texts into a TextList and hands back its own release function.
 * The second test fills a CoreInitializeParameters record from LoaderTables with a null loader and
 * calls entries of each table to pin their null answers, which differ between tables, so each is
 * checked on its own.
 */
#include "engine/callback_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Velqa::CoreSdk;

// Fake engine text list; GetText uses at(), so an index past the end throws instead of reading
// past the vector.
class Texts final : public qirm::plugins::localscanner::TextListV1 {
 public:
  explicit Texts(std::vector<const char*> texts) : m_texts(std::move(texts)) {}
  void Release() override { ++released; }
  std::uint64_t GetCount() override { return m_texts.size(); }
  const char* GetText(std::uint64_t index) override { return m_texts.at(index); }
  int released = 0;

 private:
  std::vector<const char*> m_texts;
};

TEST(CallbackTables, TextListIsCopiedAndReleasedByItsOwnFunction) {
  Texts texts({"alpha", nullptr, "gamma"});
  TextList list{};
  ReleaseTextListFunction release = nullptr;
  // The release function comes back through the third argument and must be used on this list: it
  // resets texts to null and count to 0.
  CopyEngineTextList(&texts, &list, &release);
  ASSERT_EQ(list.count, 3u);
  EXPECT_EQ(std::string(list.texts[0]), "alpha");
  EXPECT_EQ(std::string(list.texts[1]), "") << "a null text is copied as empty";
  EXPECT_EQ(std::string(list.texts[2]), "gamma");
  ASSERT_NE(release, nullptr);
  release(&list);
  EXPECT_EQ(list.texts, nullptr);
  EXPECT_EQ(list.count, 0u);

  // An empty source still gives a list that the release function accepts.
  Texts none({});
  CopyEngineTextList(&none, &list, &release);
  EXPECT_EQ(list.count, 0u);
  release(&list);
}

TEST(CallbackTables, EntriesWithoutLoaderAnswerTheirNullRules) {
  void* output = nullptr;
  PluginInstance* instance = nullptr;
  // With a null loader the three entry points answer InvalidParameterError.
  EXPECT_EQ(CoreInitializerCallback(nullptr, CoreType::LocalEngine, nullptr, &output), CoreResult::InvalidParameterError);
  EXPECT_EQ(CreatePluginInstance(nullptr, CoreType::LocalEngine, &instance), CoreResult::InvalidParameterError);
  EXPECT_EQ(ReleasePluginInstanceCallback(nullptr, CoreType::LocalEngine, nullptr), CoreResult::InvalidParameterError);

  LoaderTables tables;
  CoreInitializeParameters record{};
  FillRecordPairs(nullptr, tables, record);
  FillCallbackTables(nullptr, tables, record);
  const LocalScannerFunctions& local = *record.localScannerFunctions;
  LocalScanObject object{};
  std::uint32_t verdict = 7;
  // The null local scan reports Ok without writing the verdict, which stays 7.
  EXPECT_EQ(FunctionOf<LocalScanFunction>(*local.scan)(nullptr, nullptr, &object, &verdict), LocalScannerStatus::Ok);
  EXPECT_EQ(verdict, 7u);
  EXPECT_EQ(FunctionOf<LocalSetFileOperationsFunction>(*local.setFileOperations)(nullptr, nullptr, 0, nullptr, nullptr,
                                                                                 nullptr),
            LocalScannerStatus::InvalidParam);
  // The null prefix check answers true for "ADWARE".
  EXPECT_TRUE(FunctionOf<IsPrefixActiveFunction>(*local.prefixFunctions->isPrefixActive)(nullptr, "ADWARE"));
  const auto& info = *local.infoFunctions;
  const auto version = FunctionOf<InfoVersionFunction>(*info.engineVersion)(nullptr, nullptr);
  EXPECT_EQ(version.numbers[0] + version.numbers[1] + version.numbers[2] + version.numbers[3], 0u);
  EXPECT_EQ(FunctionOf<InfoSignatureCountFunction>(*info.vdfSignatureCount)(nullptr, nullptr, 0, 0), 0u);
  qirm::EngineObjectV1* result = nullptr;
  ReleaseEngineObjectFunction release = nullptr;
  EXPECT_EQ(FunctionOf<InfoObjectFunction>(*info.object)(nullptr, nullptr, 0, &result, &release),
            CoreResult::InvalidParameterError);
  // The record's object table reaches the same function as tables.objectPairs at index 9, so the
  // record's tables come from the LoaderTables passed in.
  EXPECT_EQ(local.objectFunctions->entries[9]->function, tables.objectPairs[9].function);

  // The cloud tables: the prefix table is shared, and each entry has its own null answer.
  ASSERT_NE(record.protectionCloudFunctions, nullptr);
  const ProtectionCloudFunctions& cloud = *record.protectionCloudFunctions;
  // Both scanner tables point at one prefix table rather than at copies.
  EXPECT_EQ(cloud.prefixFunctions, local.prefixFunctions);
  CloudScanObject cloudObject{};
  EXPECT_EQ(FunctionOf<CloudScanFunction>(*cloud.scan)(nullptr, nullptr, &cloudObject, &verdict),
            CloudScanner::Status::InvalidParam);
  // Unlike the local table, the cloud setFileOperations answers Ok with null arguments, while the
  // cloud scan answers InvalidParam.
  EXPECT_EQ(FunctionOf<CloudSetFileOperationsFunction>(*cloud.setFileOperations)(nullptr, nullptr, 0, nullptr, nullptr,
                                                                                 nullptr),
            CloudScanner::Status::Ok);
  EXPECT_EQ(FunctionOf<CloudCleanupThreadFunction>(*cloud.cleanupThread)(nullptr), CloudScanner::Status::InvalidParam);
  const FalsePositiveFunctions& fp = *record.falsePositiveFunctions;
  EXPECT_EQ(FunctionOf<FalsePositiveSetFileOperationsFunction>(*fp.setFileOperations)(nullptr, nullptr, 0, nullptr,
                                                                                      nullptr, nullptr),
            FalsePositiveChecker::Status::InvalidParam);
  const UrlCheckerFunctions& url = *record.urlCheckerFunctions;
  UrlCheckRequest request{};
  // The null URL check answers Ok without writing the verdict, checked as 7 below.
  EXPECT_EQ(FunctionOf<UrlCheckFunction>(*url.check)(nullptr, nullptr, &request, &verdict), UrlChecker::Status::Ok);
  EXPECT_EQ(FunctionOf<UrlRegisterReportCallbackFunction>(*url.registerReportCallback)(nullptr, nullptr, nullptr, nullptr),
            UrlChecker::Status::Ok);
  EXPECT_EQ(FunctionOf<UrlSetOptionFunction>(*url.setOption)(nullptr, nullptr, CustomOption{}),
            UrlChecker::Status::InvalidParam);
  EXPECT_EQ(verdict, 7u);
  EXPECT_EQ(CoreInitializerCallback(nullptr, CoreType::UrlCloud, nullptr, &output), CoreResult::InvalidParameterError);
}

}  // namespace
