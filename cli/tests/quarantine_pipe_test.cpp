// The quarantine through the pipe of the installed, running service: a file a
// client copies in is announced, another account may not restore it, and an
// administrator restores it with its exclusions.
#include "cli/tests/tarvex_exe_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/testing/sha256.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;


// A fixture whose only addition starts the service reachable by other accounts. Every test stops
// the service itself.
class QuarantinePipeTest : public TarvexExeTest {
 protected:
  // Starts the installed service with its pipe open to another account's client.
  void StartOpenToOtherAccounts() {
    // Execute-only rights for group and others let another account pass through the root to the
    // pipe without listing or reading the root.
    fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    service = CreateTarvexService();
    ASSERT_TRUE(service);
    pid = StartRunning(service.get());
    // Callers wrap this in ASSERT_NO_FATAL_FAILURE so that a failed start ends the test.
    ASSERT_NE(pid, 0u);
  }

  ScPtr service;
  DWORD pid = 0;
};

TEST_F(QuarantinePipeTest, ACopiedFileIsAnnouncedAndOnlyAnAdministratorRestoresItWithItsExclusions) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account's client";
  ASSERT_NO_FATAL_FAILURE(StartOpenToOtherAccounts());

  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  {
    // Subscribing before the copy keeps the OnItemAdded event from being missed.
    Subscriber events(client, {"OnItemAdded", "OnItemRemoved"}, "quarantine");
    const fs::path file = m_root.DriveC() / "Tmp" / "x.bin";
    fs::create_directories(file.parent_path());
    std::string content = "quarantined bytes\n";
    // Appends 4096 bytes covering every value from 0 to 255 in a scrambled order. Because 131 is
    // odd, i*131 mod 256 cycles through all 256 values; for example, i=1 gives 131 and i=2 gives
    // 6.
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
    // The hash covers the exact bytes, which is why the file is written in binary mode.
    EXPECT_EQ(item["sha256"].asString(), Sha256Hex(content));
    EXPECT_TRUE(item["utcTime"].asString().ends_with("Z")) << item["utcTime"];
    const std::string name = item["quaItemName"].asString();
    ASSERT_FALSE(name.empty());
    const Json::Value listed = client->SendRequest("quarantine", "GetItems", Json::Value());
    ASSERT_EQ(listed["result"].size(), 1u);
    // The listed item equals the announced one field for field.
    EXPECT_EQ(listed["result"][0], item);

    // The original is removed so that a restore becomes visible.
    fs::remove(file);
    Json::Value restore;
    restore["item"] = name;
    // After the restore, this option value leads to one path, one process and one hash exclusion,
    // as the checks below show.
    restore["addToExclusionList"] = 7;
    const std::string request = Json::FastWriter().write(restore);
    const auto refused =
        RequestsAs(kUnprivilegedUser, {"quarantine", "RestoreFromQuarantineWithExclusionOptions", request});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].starts_with("error 5 Administrator rights required")) << refused[0];
    EXPECT_FALSE(fs::exists(file)) << "nothing was restored for the other account";
    // The refusal left neither a file nor an exclusion behind.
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
    // The removal event's data is the item name alone.
    EXPECT_EQ(events.Wait("OnItemRemoved")["data"].asString(), name);
    // An empty quarantine answers null rather than an empty list.
    EXPECT_TRUE(client->SendRequest("quarantine", "GetItems", Json::Value()).isNull());
  }
  client->Stop();
  EndProcess(service.get(), pid);
}

// A standard user (uid 65534) can neither take nor read a file with the
// service's rights; an administrator quarantines only regular files, and a
// restore never writes where a link put into its path points.
TEST_F(QuarantinePipeTest, FilesAreTakenOnlyForAnAdministratorAndRestoresNeverFollowALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account's client";
  const fs::path secret = m_root.DriveC() / "private" / "secret.txt";
  fs::create_directories(secret.parent_path());
  std::ofstream(secret) << "root only";
  // The file becomes readable by root only, and its folder is closed to everyone else.
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(secret.parent_path(), fs::perms::owner_all);
  const fs::path docs = m_root.DriveC() / "home" / "docs";
  fs::create_directories(docs);
  std::ofstream(docs / "a.txt") << "the user's file";
  ASSERT_EQ(::mkfifo((docs / "fifo").c_str(), 0666), 0);
  ASSERT_NO_FATAL_FAILURE(StartOpenToOtherAccounts());

  const std::string take = R"({"currentFilePath": "C:\\private\\secret.txt", "originalFilePath": "x", "malware": "x",
                                "filePath": "C:\\private\\secret.txt"})";
  // All four take methods are refused. GetItems is allowed and answers "ok null", so nothing was
  // taken.
  const auto refused = RequestsAs(kUnprivilegedUser, {"quarantine", "MigrateToQuarantine", take,       //
                                                      "quarantine", "MigrateToQuarantineAsync", take,  //
                                                      "quarantine", "CopyToQuarantine", take,          //
                                                      "quarantine", "CopyToQuarantineAsync", take,     //
                                                      "quarantine", "GetItems", "null"});
  ASSERT_EQ(refused.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_TRUE(refused[i].starts_with("error 5 Administrator rights required")) << refused[i];
  EXPECT_EQ(refused[4], "ok null") << "nothing reached the quarantine";
  EXPECT_EQ(ReadText(secret), "root only");

  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  // Returns the error code and message of a refused copy, or 0 with an empty message when the copy
  // is accepted.
  const auto copy = [&](const std::string& path) -> std::pair<int, std::string> {
    Json::Value request;
    request["filePath"] = path;
    try {
      client->SendRequest("quarantine", "CopyToQuarantineAsync", request);
    } catch (const std::system_error& e) {
      return {e.code().value(), e.what()};
    }
    return {0, {}};
  };
  // A fifo, a folder and a device path are each refused with 87 and the same message.
  for (const char* path : {"C:\\home\\docs\\fifo", "C:\\home\\docs", "Z:\\dev\\zero"}) {
    const auto answer = copy(path);
    EXPECT_EQ(answer.first, 87) << path;
    EXPECT_TRUE(answer.second.starts_with("Only regular files can be put into the quarantine")) << answer.second;
  }
  EXPECT_TRUE(client->SendRequest("quarantine", "GetItems", Json::Value()).isNull());

  // The administrator quarantines the user's file; the user then swaps its
  // folder for a link to the root-only one.
  Json::Value migrate;
  // The chained assignment gives both paths the same value.
  migrate["currentFilePath"] = migrate["originalFilePath"] = "C:\\home\\docs\\a.txt";
  migrate["malware"] = "Test.Sig";
  EXPECT_TRUE(client->SendRequest("quarantine", "MigrateToQuarantine", migrate).isNull());
  const Json::Value items = client->SendRequest("quarantine", "GetItems", Json::Value())["result"];
  ASSERT_EQ(items.size(), 1u);
  const std::string name = items[0]["quaItemName"].asString();
  // The real folder moves away, and a symlink with the same name points at the root-only folder.
  fs::rename(docs, docs.parent_path() / "moved");
  fs::create_directory_symlink(secret.parent_path(), docs);

  Json::Value inPlace;
  inPlace["item"] = name;
  inPlace["addToExclusionList"] = true;
  Json::Value elsewhere = inPlace;
  elsewhere["destinationPath"] = "C:\\home\\docs\\new\\b.txt";
  // Both the in-place restore and the restore to a path must fail with 5 and write nothing through
  // the link.
  for (const auto& [method, request] : {std::pair{"RestoreFromQuarantine", inPlace},
                                        std::pair{"RestoreFromQuarantineToPath", elsewhere}}) {
    try {
      client->SendRequest("quarantine", method, request);
      ADD_FAILURE() << method << " wrote through the link";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), 5) << method;
      EXPECT_TRUE(std::string(e.what()).starts_with("Restore <" + name + "> from quarantine failed")) << e.what();
    }
  }
  EXPECT_FALSE(fs::exists(secret.parent_path() / "a.txt"));
  EXPECT_FALSE(fs::exists(secret.parent_path() / "new"));
  EXPECT_TRUE(client->SendRequest("fileexclusion", "GetExcludedPaths", Json::Value()).isNull())
      << "the exclusion of the failed restore went again";
  // The item is still listed, unchanged.
  EXPECT_EQ(client->SendRequest("quarantine", "GetItems", Json::Value())["result"], items) << "the item stays";

  // With a real folder there again the same restore works as before.
  fs::remove(docs);
  fs::create_directory(docs);
  // The restore itself creates the missing "new" folder under the destination.
  EXPECT_TRUE(client->SendRequest("quarantine", "RestoreFromQuarantineToPath", elsewhere).isNull());
  EXPECT_EQ(ReadText(docs / "new" / "b.txt"), "the user's file");
  client->Stop();
  EndProcess(service.get(), pid);
}

}  // namespace

// A standard user's client that subscribes to the quarantine's events and never
// reads holds up nobody: an administrator's copies are answered while their
// events pile up for it, it is dropped with its Warning, and the stop is quick.
TEST_F(QuarantinePipeTest, ASubscriberThatNeverReadsHoldsUpNeitherCopiesNorTheStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account's client";
  ASSERT_NO_FATAL_FAILURE(StartOpenToOtherAccounts());
  const fs::path log = LogsFolder() / "TarvexService.log";

  // The pipe's bare name, the part after the last backslash, converted to UTF-8 for the helper's
  // arguments.
  const std::string pipe = Platform::ToUtf8(kPipe.substr(kPipe.rfind(L'\\') + 1));
  ChildProcess hostile(HelperProgram("hostile_client"), {pipe, "stall-subscriber", "--event", "quarantine",
                                                         "OnItemAdded", "--as", std::to_string(kUnprivilegedUser)});
  std::string line;
  // Copies start only after the helper prints "ready", waiting up to 300000 ms for it.
  ASSERT_TRUE(hostile.ReadLine(line, 300000));
  ASSERT_EQ(line, "ready");

  const fs::path file = m_root.DriveC() / "Tmp" / "x.bin";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "quarantined bytes\n";
  Json::Value copy = ParseJson(R"({"filePath":"C:\\Tmp\\x.bin","type":1,"engineVersion":"1.0","vdfVersion":"1.0"})");
  // Each event carries the name: far more than a client may leave unread.
  copy["malware"] = std::string(60000, 'M');
  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  for (int i = 0; i < 100; ++i) {
    // Each copy runs on its own thread, so a stuck reply fails the 30 s wait instead of hanging
    // the test. 100 copies with 60000-byte names queue about 6 MB of events for the helper.
    auto reply = std::async(std::launch::async, [&] { return client->SendRequest("quarantine", "CopyToQuarantine", copy); });
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "copy " << i << " got no reply";
    EXPECT_TRUE(reply.get().isNull());
  }
  EXPECT_TRUE(WaitForLogLine(log, ".*Connection dropped: the client does not read.*")) << ReadText(log);

  // Process protection, on by default, refuses the stop.
  client->SendRequest("realtimeprotectionconfigurator", "SetIsProcessProtectionEnabled", ParseJson(R"({"value": false})"));
  // The client is stopped first; the service must then reach SERVICE_STOPPED after sc stop.
  client->Stop();
  ASSERT_EQ(Sc({"stop", "TarvexService"}).first, 0);
  EXPECT_EQ(WaitForState(service.get(), SERVICE_STOPPED).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED))
      << ReadText(log);
}
