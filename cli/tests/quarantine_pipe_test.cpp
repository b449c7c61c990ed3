// The quarantine through the pipe of the installed, running service: a file a
// client copies in is announced, and an administrator restores it with its
// exclusions.
#include "cli/tests/tarvex_exe_fixture.h"

#include <atomic>

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::istringstream(text) >> value;
  return value;
}

class QuarantinePipeTest : public TarvexExeTest {
 protected:
  fs::path Log() const { return LogsFolder() / "TarvexService.log"; }
};

TEST_F(QuarantinePipeTest, ACopiedFileIsAnnouncedAndRestoredWithItsExclusions) {
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  ASSERT_EQ(Sc({"start", "TarvexService"}).first, 0);
  const auto status = WaitForState(service.get(), SERVICE_RUNNING);
  ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(WaitForLogLine(Log(), "The service started successfully\\.")) << ReadText(Log());

  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  std::promise<Json::Value> added;
  std::atomic<bool> once{false};
  Messaging::EventCallback onAdded = [&](const Json::Value& event) {
    if (!once.exchange(true)) added.set_value(event);
  };
  client->SubscribeEvent("quarantine", "OnItemAdded", &onAdded);

  const fs::path file = m_root.DriveC() / "Tmp" / "x.bin";
  fs::create_directories(file.parent_path());
  const std::string content = "quarantined bytes\n";
  std::ofstream(file, std::ios::binary) << content;
  EXPECT_TRUE(client
                  ->SendRequest("quarantine", "CopyToQuarantine",
                                Parse(R"({"filePath":"C:\\Tmp\\x.bin","malware":"Test.Sig","type":1,)"
                                      R"("engineVersion":"1.0","vdfVersion":"1.0"})"))
                  .isNull());
  auto future = added.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const Json::Value item = future.get()["data"];
  EXPECT_EQ(item["groupId"].asString(), "MANUALLY_ADDED");
  EXPECT_EQ(item["originalPath"].asString(), "C:\\Tmp\\x.bin");
  const std::string name = item["quaItemName"].asString();
  client->UnsubscribeEvent("quarantine", "OnItemAdded", &onAdded);

  fs::remove(file);
  Json::Value restore;
  restore["item"] = name;
  restore["addToExclusionList"] = 7;
  EXPECT_TRUE(client->SendRequest("quarantine", "RestoreFromQuarantineWithExclusionOptions", restore).isNull());
  EXPECT_EQ(ReadText(file), content);
  EXPECT_EQ(client->SendRequest("fileexclusion", "GetExcludedPaths", Json::Value()),
            Parse(R"({"result": ["\\\\?\\C:\\Tmp\\x.bin"]})"));
  EXPECT_TRUE(client->SendRequest("quarantine", "GetItems", Json::Value()).isNull());
  client->Stop();

  ASSERT_EQ(::kill(static_cast<pid_t>(status.dwProcessId), SIGKILL), 0);
  WaitUntilGone(service.get());
}

}  // namespace
