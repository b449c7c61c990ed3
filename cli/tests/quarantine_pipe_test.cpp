// The quarantine through the pipe of the installed, running service: a file a
// client copies in is announced, another account may not restore it, and an
// administrator restores it with its exclusions.
#include "cli/tests/tarvex_exe_fixture.h"

#include <unistd.h>

#include "platform/testing/sha256.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

constexpr std::uint32_t kUnprivileged = 65534;

class QuarantinePipeTest : public TarvexExeTest {};

TEST_F(QuarantinePipeTest, ACopiedFileIsAnnouncedAndOnlyAnAdministratorRestoresItWithItsExclusions) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account's client";
  // Another account's client reaches the pipe.
  fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u);

  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  {
    Subscriber events(client, {"OnItemAdded", "OnItemRemoved"}, "quarantine");
    const fs::path file = m_root.DriveC() / "Tmp" / "x.bin";
    fs::create_directories(file.parent_path());
    std::string content = "quarantined bytes\n";
    for (int i = 0; i < 4096; ++i) content += static_cast<char>(i * 131 % 256);
    std::ofstream(file, std::ios::binary) << content;
    EXPECT_TRUE(client
                    ->SendRequest("quarantine", "CopyToQuarantine",
                                  ParseJson(R"({"filePath":"C:\\Tmp\\x.bin","malware":"Test.Sig","type":1,)"
                                        R"("engineVersion":"1.0","vdfVersion":"1.0"})"))
                    .isNull());
    const Json::Value item = events.Wait("OnItemAdded")["data"];
    EXPECT_EQ(item["groupId"].asString(), "MANUALLY_ADDED");
    EXPECT_EQ(item["originalPath"].asString(), "C:\\Tmp\\x.bin");
    EXPECT_EQ(item["malware"].asString(), "Test.Sig");
    EXPECT_EQ(item["sha256"].asString(), Sha256Hex(content));
    EXPECT_TRUE(item["utcTime"].asString().ends_with("Z")) << item["utcTime"];
    const std::string name = item["quaItemName"].asString();
    ASSERT_FALSE(name.empty());
    const Json::Value listed = client->SendRequest("quarantine", "GetItems", Json::Value());
    ASSERT_EQ(listed["result"].size(), 1u);
    EXPECT_EQ(listed["result"][0], item);

    fs::remove(file);
    Json::Value restore;
    restore["item"] = name;
    restore["addToExclusionList"] = 7;
    const std::string request = Json::FastWriter().write(restore);
    const auto refused = RequestsAs(kUnprivileged, {"quarantine", "RestoreFromQuarantineWithExclusionOptions", request});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].starts_with("error 5 Administrator rights required")) << refused[0];
    EXPECT_FALSE(fs::exists(file)) << "nothing was restored for the other account";
    EXPECT_TRUE(client->SendRequest("fileexclusion", "GetExcludedPaths", Json::Value()).isNull());

    EXPECT_TRUE(client->SendRequest("quarantine", "RestoreFromQuarantineWithExclusionOptions", restore).isNull());
    EXPECT_TRUE(ReadText(file) == content) << "the file is back byte for byte";
    EXPECT_EQ(client->SendRequest("fileexclusion", "GetExcludedPaths", Json::Value()),
              ParseJson(R"({"result": ["\\\\?\\C:\\Tmp\\x.bin"]})"));
    EXPECT_EQ(client->SendRequest("fileexclusion", "GetExcludedProcesses", Json::Value()),
              ParseJson(R"({"result": ["\\\\?\\C:\\Tmp\\x.bin"]})"));
    Json::Value hashes;
    hashes["result"].append(Sha256Hex(content));
    EXPECT_EQ(client->SendRequest("fileexclusion", "GetExcludedHashes", Json::Value()), hashes);
    EXPECT_EQ(events.Wait("OnItemRemoved")["data"].asString(), name);
    EXPECT_TRUE(client->SendRequest("quarantine", "GetItems", Json::Value()).isNull());
  }
  client->Stop();
  EndProcess(service.get(), pid);
}

}  // namespace
