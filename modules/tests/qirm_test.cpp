// The engine core stand-in: its unique id and its plugin registry.

#include <gtest/gtest.h>

#include <regex>

#include "modules/tests/engine_session.h"
#include "platform/testing/child_process.h"

namespace StandinTests {
namespace {

const std::string kIdFile = "C:\\Program Files\\Tarvex SDK\\coresdk\\randomid";

// length goes in as the capacity and comes back as the needed length, which may exceed it; the id
// is cut to what fits. With capacity 20 and a 40-character id, length becomes 40 and only 20 bytes
// are kept.
qirm::CoreStatus GetUniqueId(qirm::CoreV1* core, std::size_t capacity, std::string& id, std::size_t& length) {
  std::string buffer(capacity, '\0');
  length = capacity;
  const auto status = core->GetConfig()->GetUniqueId(buffer.data(), &length);
  id = buffer.substr(0, std::min(length, capacity));
  return status;
}

TEST(EngineCore, UniqueIdIsTheFirstWordOfTheFile) {
  EngineFolder folder;
  const std::string stored(40, 'b');
  // The leading blanks and newline are skipped and only the first word is returned; the file is
  // left as written.
  folder.Write("randomid", "  \n" + stored + " and more words\n");
  EngineSession engine(folder);
  ASSERT_EQ(engine.core->GetConfig()->SetUniqueIdFile(kIdFile.c_str()), qirm::CoreStatus::ok);
  std::string id;
  std::size_t length = 0;
  EXPECT_EQ(GetUniqueId(engine.core, 64, id, length), qirm::CoreStatus::ok);
  EXPECT_EQ(id, stored);
  EXPECT_EQ(folder.Read("randomid"), "  \n" + stored + " and more words\n");
}

// Without an id file, the core makes a lowercase hex id of 40 characters and writes it to the
// file.
TEST(EngineCore, WithoutAFileANewIdIsWrittenThatTheNextProcessReads) {
  EngineFolder folder;
  std::string id;
  {
    EngineSession engine(folder);
    engine.core->GetConfig()->SetUniqueIdFile(kIdFile.c_str());
    std::size_t length = 0;
    // A capacity of exactly 40 suffices, so no room for a terminator is needed.
    ASSERT_EQ(GetUniqueId(engine.core, 40, id, length), qirm::CoreStatus::ok);
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{40}"))) << id;
  }
  // The file holds the id alone, with no newline. The session's scope ends first, so its core is
  // released before the file is read.
  EXPECT_EQ(folder.Read("randomid"), id);
  // A separate process given the engine folder and the id file must print the same id, showing
  // that the id persists across processes.
  Platform::Testing::ChildProcess reader(Platform::Testing::HelperProgram("unique_id_reader"),
                                         {"C:\\Program Files\\Tarvex SDK\\coresdk", kIdFile});
  EXPECT_EQ(reader.ReadAll(), id + "\n");
  EXPECT_EQ(reader.Wait(), 0);
}

TEST(EngineCore, AShortBufferGetsOutOfMemoryAndTheNeededLength) {
  struct Case {
    std::size_t capacity;
    qirm::CoreStatus status;
  };
  // 39 and 40 mark the boundary: the id needs exactly its 40 characters.
  const Case cases[] = {{20, qirm::CoreStatus::outOfMemory}, {39, qirm::CoreStatus::outOfMemory},
                        {40, qirm::CoreStatus::ok}, {41, qirm::CoreStatus::ok}};
  EngineFolder folder;
  // Mixed case comes back unchanged.
  const std::string stored = "0123456789abcdef0123456789ABCDEF01234567";
  folder.Write("randomid", stored);
  EngineSession engine(folder);
  engine.core->GetConfig()->SetUniqueIdFile(kIdFile.c_str());
  for (const auto& c : cases) {
    std::string id;
    std::size_t length = 0;
    EXPECT_EQ(GetUniqueId(engine.core, c.capacity, id, length), c.status) << c.capacity;
    // The needed length is reported whether or not the buffer was big enough.
    EXPECT_EQ(length, 40u) << c.capacity;
    if (c.status == qirm::CoreStatus::ok) {
      EXPECT_EQ(id, stored);
    }
  }
}

TEST(EngineCore, ASecondLoadOfALibraryAnswersAlreadyInitializedWithItsId) {
  EngineFolder folder;
  EngineSession engine(folder);
  std::uint32_t first = 0, second = 0;
  EXPECT_EQ(engine.LoadPlugin("zarerirez.dll", first), qirm::CoreStatus::ok);
  // An upper-case spelling of the same path counts as the same library, and the repeat load
  // answers alreadyInitialized with the first id.
  EXPECT_EQ(engine.LoadPlugin("ZARERIREZ.DLL", second), qirm::CoreStatus::alreadyInitialized);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(second, first);
}

TEST(EngineCore, PluginsGetIdsAndTheirObjectsByThem) {
  struct Case {
    const char* library;
    const char* internalName;
    qirm::PluginType type;
  };
  const Case cases[] = {{"vivovevevo2.dll", "vivovevevo2", qirm::PluginType::cloudScanner},
                        {"kfpcchecker.dll", "kfpcchecker", qirm::PluginType::fpChecker},
                        {"vedozevizo.dll", "vedozevizo", qirm::PluginType::urlChecker}};
  EngineFolder folder;
  EngineSession engine(folder);
  std::vector<std::uint32_t> ids;
  for (const auto& c : cases) {
    qirm::PluginInfoV1* info = nullptr;
    ASSERT_EQ(engine.core->GetPlugins()->LoadPlugin(EngineFolder::PathUtf8(c.library).c_str(), &info),
              qirm::CoreStatus::ok);
    EXPECT_STREQ(info->GetInternalName(), c.internalName);
    EXPECT_EQ(info->GetType(), c.type);
    ids.push_back(info->GetId());
    info->Release();
  }
  // Only neighbouring ids are compared.
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  qirm::PluginV1* plugin = nullptr;
  ASSERT_EQ(engine.core->GetPlugins()->GetPlugin(&plugin, ids[0]), qirm::CoreStatus::ok);
  EXPECT_NE(dynamic_cast<qirm::plugins::cloudscanner::PluginV1*>(plugin), nullptr);
  EXPECT_EQ(dynamic_cast<qirm::plugins::urlchecker::PluginV1*>(plugin), nullptr);
  plugin->Release();
  ASSERT_EQ(engine.core->GetPlugins()->GetPlugin(&plugin, ids[2]), qirm::CoreStatus::ok);
  EXPECT_NE(dynamic_cast<qirm::plugins::urlchecker::PluginV1*>(plugin), nullptr);
  plugin->Release();
  // Id 99 answers invalidParam, and the out pointer is set to null.
  EXPECT_EQ(engine.core->GetPlugins()->GetPlugin(&plugin, 99), qirm::CoreStatus::invalidParam);
  EXPECT_EQ(plugin, nullptr);
}

TEST(EngineCore, LibrariesThatAreNoPluginsAreRefused) {
  struct Case {
    const char* library;
    qirm::CoreStatus status;
  };
  // A missing file fails as a read error. A library that is not a plugin, or a text file, fails as
  // a plugin error.
  const Case cases[] = {{"missing.dll", qirm::CoreStatus::diskReadError},
                        {"zarerirez_update.dll", qirm::CoreStatus::pluginError},
                        {"signatures.txt", qirm::CoreStatus::pluginError}};
  EngineFolder folder;
  EngineSession engine(folder);
  for (const auto& c : cases) {
    std::uint32_t id = 0;
    EXPECT_EQ(engine.LoadPlugin(c.library, id), c.status) << c.library;
    // Refused loads leave id 0 because no info object comes back.
    EXPECT_EQ(id, 0u) << c.library;
  }
}

TEST(EngineCore, ReleasingTheCoreFreesThePluginLibraries) {
  EngineFolder folder;
  {
    // The plugin library is loaded by the core, not by the folder, so only releasing the core at
    // the end of this scope can unload it.
    EngineSession engine(folder);
    std::uint32_t id = 0;
    ASSERT_EQ(engine.LoadPlugin("vedozevizo.dll", id), qirm::CoreStatus::ok);
    EXPECT_NE(GetModuleHandleW(L"vedozevizo.dll"), nullptr);
  }
  // Once the core is released, the module is no longer loaded in the process.
  EXPECT_EQ(GetModuleHandleW(L"vedozevizo.dll"), nullptr);
}

}  // namespace
}  // namespace StandinTests
