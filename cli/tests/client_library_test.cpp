/*
 * Exercises how the client library loads tarvexclient.dll from beside the program and how callers
 * see the outcome. The cases are a missing library, a library without the factory export,
 * reference-counted unloading when the last object is released, the codes Connect returns against
 * scripted service instances, and the pipe name read from the configuration beside the library.
 * Each test returns at once when InCopy() is false.
 */
#include "cli/client_library.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "cli/client_commands.h"
#include "cli/internal_client.h"
#include "cli/tests/scripted_instance.h"

namespace {

namespace fs = std::filesystem;
using namespace ClientTesting;
using Velqa::TarvexSdk::Sdk;
namespace InternalClient = Velqa::InternalClient;

class ClientLibrary : public ClientTest {};

// Without a usable library every numeric operation answers the load error and
// both boolean ones false.
TEST_F(ClientLibrary, WithoutTheLibraryEveryOperationAnswersTheLoadError) {
  if (!InCopy()) return;
  const struct {
    const char* library;  // what lies beside the program as "tarvexclient.dll"
    int error;
  } cases[] = {
      {nullptr, 126},       // none
      {"ntdll.dll", 127},   // a library without the factory export
  };
  // The file is removed before each case, because fs::copy_file with default options fails when
  // the target already exists.
  const fs::path beside = ProgramFolder() / "tarvexclient.dll";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library ? c.library : "no library");
    fs::remove(beside);
    if (c.library) fs::copy_file(fs::path(std::getenv("TARVEX_BIN_DIR")) / c.library, beside);
    // Seeded with 77 so the check after the loop shows that a failed Uninstall leaves its output
    // parameter untouched.
    std::uint32_t processId = 77;
    const std::pair<const char*, std::function<int()>> numeric[] = {
        {"Uninstall", [&] { return InternalClient::Uninstall("", processId); }},
        {"MakeDump", [] { return InternalClient::MakeDump(); }},
        {"MakeFullDump", [] { return InternalClient::MakeFullDump(); }},
        {"UpdateFromSource", [] { return InternalClient::UpdateFromSource("https://server.example/download/"); }},
        {"makeDump", [] { return Velqa::Tarvex::TvxCmdCommands::MakeDump(); }},
        {"updateSdk", [] { return Velqa::Tarvex::TvxCmdCommands::UpdateSdk(); }},
    };
    // Each operation must both return the load error and leave that same value in
    // Sdk::GetLastError.
    for (const auto& [name, operation] : numeric) {
      EXPECT_EQ(operation(), c.error) << name;
      EXPECT_EQ(Sdk::GetLastError(), c.error) << name;
    }
    EXPECT_EQ(processId, 77u);
    EXPECT_FALSE(InternalClient::IsServiceReachable());
    EXPECT_FALSE(InternalClient::SetUninstallSecurityLevel(1));
    // A failed load must leave no counted object behind.
    EXPECT_EQ(Sdk::LiveObjects(), 0);
  }
}

// The last release frees the library; the next request goes back to the file.
TEST_F(ClientLibrary, TheLastReleaseFreesTheLibraryAndTheNextRequestLoadsItAgain) {
  if (!InCopy()) return;
  auto client = Sdk::CreateClient(0);
  ASSERT_TRUE(client);
  auto uninstaller = Sdk::CreateUninstaller(client);
  ASSERT_TRUE(uninstaller);
  // The client and the uninstaller each count as one live object, and either one keeps the library
  // loaded.
  EXPECT_EQ(Sdk::LiveObjects(), 2);
  // The client is released first, so the uninstaller alone is what keeps the library loaded.
  client.reset();
  EXPECT_TRUE(Sdk::IsLoaded()) << "the uninstaller still holds it";
  uninstaller.reset();
  EXPECT_EQ(Sdk::LiveObjects(), 0);
  EXPECT_FALSE(Sdk::IsLoaded());

  const fs::path beside = ProgramFolder() / "tarvexclient.dll";
  // With the file moved away, CreateClient can only fail with 126 if it loads from disk rather
  // than reusing a module kept in memory.
  fs::rename(beside, ProgramFolder() / "away.dll");
  EXPECT_FALSE(Sdk::CreateClient(0));
  EXPECT_EQ(Sdk::GetLastError(), 126) << "a freed library is loaded from its file again";
  fs::rename(ProgramFolder() / "away.dll", beside);
  client = Sdk::CreateClient(0);
  EXPECT_TRUE(client);
  EXPECT_TRUE(Sdk::IsLoaded());
  // A successful load resets the last error from the earlier 126 to 0.
  EXPECT_EQ(Sdk::GetLastError(), 0);
}

// Connect answers 0, 2 without a pipe, 1236 when the service ends the
// handshake, 1460 when it stays silent; a connection the service closes reads
// as closed.
TEST_F(ClientLibrary, ConnectAnswersWhatBecameOfTheConnection) {
  if (!InCopy()) return;
  constexpr std::uint32_t kTimeoutMs = 2000;
  {
    auto client = Sdk::CreateClient(0);
    // No service is running, so the pipe does not exist and Connect returns 2.
    EXPECT_EQ(client->Connect(kTimeoutMs), 2);
    EXPECT_FALSE(client->IsConnected());
  }
  {
    // This scripted instance throws at AfterAttach, so the service ends the handshake and Connect
    // returns 1236.
    Instance cutting(nullptr, [](Messaging::InterceptId id) {
      if (id == Messaging::InterceptId::AfterAttach) throw std::runtime_error("the service goes away");
    });
    cutting.Run();
    EXPECT_EQ(Sdk::CreateClient(0)->Connect(kTimeoutMs), 1236);
  }
  {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The callback blocks at AfterChannels until the promise is set, so Connect with 300 ms times
    // out with 1460 after at least 300 ms have passed.
    Instance silent(nullptr, [released](Messaging::InterceptId id) {
      if (id == Messaging::InterceptId::AfterChannels) released.wait();
    });
    silent.Run();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Sdk::CreateClient(0)->Connect(300), 1460);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // Unblocks the callback so the instance is not left waiting when it is destroyed at the end of
    // the block.
    release.set_value();
  }
  {
    Instance instance;
    instance.Run();
    auto client = Sdk::CreateClient(0);
    EXPECT_EQ(client->Connect(kTimeoutMs), 0);
    EXPECT_TRUE(client->IsConnected());
    instance.server->Stop();
    // The client notices the closed connection asynchronously, so the test polls every 10 ms for
    // up to 30 s.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (client->IsConnected() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(client->IsConnected());
  }
}

}  // namespace

namespace {

// The library speaks on the pipe that "PipeName" beside it names; a damaged
// file leaves the default name.
TEST_F(ClientLibrary, ThePipeIsTheOneConfiguredBesideTheLibrary) {
  if (!InCopy()) return;
  Messaging::Server elsewhere("\\\\.\\pipe\\Elsewhere", nullptr, nullptr);
  elsewhere.dispatcher = std::make_shared<Messaging::ServiceDispatcher>(nullptr);
  elsewhere.Run();
  // The server listens only on the Elsewhere pipe, so success proves the library took the name
  // from the configuration.
  WriteConfig(R"({"PipeName": "Elsewhere"})");
  EXPECT_EQ(Sdk::CreateClient(0)->Connect(2000), 0);
  // The JSON is truncated, so the default name is used. Nothing listens on that pipe, so Connect
  // returns 2.
  WriteConfig(R"({"PipeName": "Elsewhere")");
  EXPECT_EQ(Sdk::CreateClient(0)->Connect(2000), 2);
  elsewhere.Stop();
}

}  // namespace
