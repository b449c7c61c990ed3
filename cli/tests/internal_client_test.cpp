/*
 * Drives the client's service calls against scripted service instances and checks three things:
 * what each call returns or throws, the requests the script recorded, and the lines the client
 * wrote to its command log. The update cases script more than one reply: the first instance's
 * updater answers, and may then stop its server and start a second "twin" instance. The client
 * must reconnect to that twin and wait for its deferred result. Background threads publish events
 * until the number of takers shows the client subscribed or unsubscribed, so the timing follows
 * the client, not fixed sleeps. The last test swaps in a fake client library that journals its
 * subscription calls, to check that they are paired up on every way out.
 */
#include "cli/internal_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/tests/scripted_instance.h"

namespace {

using namespace ClientTesting;
namespace InternalClient = Velqa::InternalClient;

// The download server handed to UpdateFromSource; the scripted updater expects it back as
// "downloadServer" in the StartUpdate parameters.
constexpr char kSource[] = "https://updates.example/download/";

// A StatusChanged payload; Status(1, 3) is what the client logs as "Update step 1/3" in the
// success case.
Json::Value Status(int current, int total) {
  Json::Value data(Json::objectValue);
  data["data"]["currentStep"] = current;
  data["data"]["totalSteps"] = total;
  return data;
}

// An UpdateFinished payload whose "data" is the bare result code; the cases expect 0 as Success, 1
// as SuccessReloadNeeded, 2 as DownloadError and 42 as Unknown.
Json::Value Finished(int result) {
  Json::Value data(Json::objectValue);
  data["data"] = result;
  return data;
}

// Publishes until `done` says so or 60 s have passed; the client's
// subscriptions are what the scripted service waits on.
void PublishUntil(Instance& instance, const std::string& event, const Json::Value& data,
                  const std::function<bool(int)>& done) {
  // Each round passes Publish's return value, the number of takers, to `done`; the loop also ends
  // at the 60 s deadline without failing, leaving the check to the caller's expectations.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done(instance.Publish("updater", event, data)) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The lines appear in the text in this order.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  // The search for each line starts just past the previous match, so a line that only appears
  // earlier in the text fails the assertion; the assertion returns only from this helper.
  size_t at = 0;
  for (const auto& line : lines) {
    const auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\nin:\n" << text;
    at = found + line.size();
  }
}

// What the first instance does once the client stops listening: Stays keeps serving, GoesAway
// stops its server, HandsOver stops it and starts the twin.
enum class After { Stays, GoesAway, HandsOver };

// What the scripted "updater" of the running instance does, and what the
// update then answers.
struct UpdateCase {
  const char* name;
  bool running = false;
  int runningError = 0;              // an error reply to "IsUpdateRunning"
  bool accepts = true;               // the answer to "StartUpdate"
  std::optional<int> result = {};    // "UpdateFinished" while the start is handled
  After after = After::Stays;        // once the client stops listening
  std::optional<int> deferred = {};  // "UpdateFinished" of the twin, once the client listens to it
  std::optional<int> answer = {};    // what UpdateFromSource returns ...
  const char* thrown = nullptr;      // ... or the text it throws
  std::vector<std::string> lines;    // in the command log, in this order
};

// Lets googletest show a failing case by its name.
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class Update : public ClientTest, public ::testing::WithParamInterface<UpdateCase> {
 protected:
  // Runs one case against a scripted service instance (and its twin).
  void Run(const UpdateCase& c) {
    // These locals are captured by reference in handlers that run on the instances' own threads;
    // `starts` is shared with them under `mutex`, and both threads must be joined before the
    // locals go away.
    std::mutex mutex;
    std::vector<Json::Value> starts;
    std::thread handOver;
    std::thread deferredPublisher;
    std::unique_ptr<Instance> twin;
    Instance first;
    // Marks where this case's output begins, since the command log keeps growing across cases.
    const size_t logged = CommandLog().size();

    // The twin's updater answers false to every request; its subscription callback starts a single
    // publisher of the deferred result the first time the client subscribes to "UpdateFinished".
    // The joinable check keeps a second subscription from starting another thread.
    auto makeTwin = [&] {
      twin = std::make_unique<Instance>();
      twin->Add(std::make_shared<ScriptedService>(
          "updater", [](const std::string&, const Json::Value&) -> Json::Value { return Result(false); },
          [&](const std::string& event) {
            if (event != "UpdateFinished" || !c.deferred || deferredPublisher.joinable()) return;
            deferredPublisher = std::thread([&] {
              PublishUntil(*twin, "UpdateFinished", Finished(*c.deferred), [](int taken) { return taken > 0; });
            });
          }));
      twin->Run();
    };
    first.Add(std::make_shared<ScriptedService>(
        "updater", [&](const std::string& method, const Json::Value& parameters) -> Json::Value {
          // With runningError set, IsUpdateRunning gets an error reply of that code instead of the
          // running flag.
          if (method == "IsUpdateRunning") {
            if (c.runningError) ErrorReply(c.runningError, "Method not found (IsUpdateRunning).");
            return Result(c.running);
          }
          // The test pairs code 127 with "Method not found" for any method this updater does not
          // script.
          if (method != "StartUpdate") ErrorReply(127, "Method not found (" + method + ").");
          {
            std::lock_guard lock(mutex);
            starts.push_back(parameters);
          }
          // A refused start still records its parameters first, so the check on `starts` holds for
          // it too.
          if (!c.accepts) return Result(false);
          // Both events are published inside the StartUpdate handler, before its reply, so they
          // only reach a client that subscribed before sending StartUpdate.
          if (c.result) {
            first.Publish("updater", "StatusChanged", Status(1, 3));
            first.Publish("updater", "UpdateFinished", Finished(*c.result));
          }
          if (c.after != After::Stays) {
            // The hand-over runs on its own thread because this handler must first return
            // Result(true); publishing until no one takes the event is how it learns that the
            // client has unsubscribed.
            handOver = std::thread([&] {
              // The client stops listening once it has the result, then waits to be cut off.
              PublishUntil(first, "StatusChanged", Status(3, 3), [](int taken) { return taken == 0; });
              first.server->Stop();
              if (c.after == After::HandsOver) makeTwin();
            });
          }
          return Result(true);
        }));
    first.Run();

    std::optional<int> answer;
    std::string thrown;
    try {
      answer = InternalClient::UpdateFromSource(kSource);
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    // The threads are joined before the twin is reset, because they use the twin and the locals of
    // this frame.
    if (handOver.joinable()) handOver.join();
    if (deferredPublisher.joinable()) deferredPublisher.join();
    twin.reset();

    if (c.thrown) {
      EXPECT_EQ(thrown, c.thrown);
    } else {
      EXPECT_EQ(thrown, "");
      EXPECT_EQ(answer, c.answer);
    }
    std::lock_guard lock(mutex);
    // Only when IsUpdateRunning succeeded and said false may the client send StartUpdate, exactly
    // once, with the source and forceUpdate set to true; otherwise it must not start at all.
    if (c.runningError == 0 && !c.running) {
      ASSERT_EQ(starts.size(), 1u);
      EXPECT_EQ(starts[0]["downloadServer"], kSource);
      EXPECT_EQ(starts[0]["forceUpdate"], true);
    } else {
      EXPECT_TRUE(starts.empty());
    }
    ExpectInOrder(CommandLog().substr(logged), c.lines);
  }
};

std::string Trigger() { return std::string("[info] Trigger updater from <") + kSource + "> ..."; }

// For example, "reload" publishes 1 (SuccessReloadNeeded), hands over to a twin that publishes 0
// once subscribed, and expects 0 with both results logged; "start refused" expects its answer 4320
// to appear as the logged system error id.
const UpdateCase kCases[] = {
      {.name = "success",
       .result = 0,
       .answer = 0,
       .lines = {"[info] Running updater", "[info] Connect to service ...", "[info] Create updater ...", Trigger(),
                 "[info] Update step 1/3", "[info] Return status: Success", "[info] Update result: Success"}},
      {.name = "download error",
       .result = 2,
       .answer = -1,
       .lines = {Trigger(), "[info] Return status: DownloadError", "[info] Update result: DownloadError"}},
      {.name = "unknown value", .result = 42, .answer = -1, .lines = {"Return status: Unknown", "Update result: Unknown"}},
      {.name = "reload",
       .result = 1,
       .after = After::HandsOver,
       .deferred = 0,
       .answer = 0,
       .lines = {"[info] Return status: SuccessReloadNeeded", "[info] Update result: Success",
                 "[info] Disconnected from old service", "[info] Trying to reconnect ...",
                 "[info] Reconnected to server", "[info] Return status: Success",
                 "[info] Deferred engine/vdf update done"}},
      {.name = "reload, deferred failure",
       .result = 1,
       .after = After::HandsOver,
       .deferred = 5,
       .answer = -1,
       .lines = {"[info] Reconnected to server", "[info] Return status: InternalError", "[info] Update result: Error",
                 "[info] Deferred engine/vdf update done"}},
      {.name = "already running",
       .running = true,
       .thrown = "Update is already running",
       .lines = {"[info] Update is already running.", "[error] Error: Update is already running\n\n"}},
      {.name = "no updater",
       .runningError = 127,
       .thrown = "Check if update is running failed",
       .lines = {"[info] Check if update is running failed.", "[error] Error: Check if update is running failed"}},
      {.name = "start refused",
       .accepts = false,
       .answer = 4320,
       .lines = {Trigger(), "[error] System Error: id = 4320; message = Start update failed"}},
      {.name = "no result",
       .thrown = "Update did not finish in time",
       .lines = {Trigger(), "[info] Update did not finish in time.", "[error] Error: Update did not finish in time"}},
      {.name = "old instance stays",
       .result = 1,
       .thrown = "Client was not disconnected from old service in time",
       .lines = {"[info] Return status: SuccessReloadNeeded",
                 "[info] Client was not disconnected from old service in time."}},
      {.name = "no twin",
       .result = 1,
       .after = After::GoesAway,
       .answer = 109,
       .lines = {"[info] Disconnected from old service", "[info] Trying to reconnect ...",
                 "[info] Could not reconnect to server",
                 "[error] System Error: id = 109; message = Could not reconnect to server"}},
      {.name = "twin without result",
       .result = 1,
       .after = After::HandsOver,
       .thrown = "Deferred engine/vdf update did not finish in time",
       .lines = {"[info] Reconnected to server", "[info] Deferred engine/vdf update did not finish in time."}},
};

// Each case against its own scripted instance; the waits shortened tenfold.
TEST_P(Update, EndsAsTheScriptedUpdaterReports) {
  // Returns quietly where the test setup is not in its copy.
  if (!InCopy()) return;
  ::setenv("TARVEX_TIME_SCALE", "0.1", 1);
  Run(GetParam());
}

// googletest names may hold only letters, digits and underscores, so "reload, deferred failure"
// becomes "reload__deferred_failure".
INSTANTIATE_TEST_SUITE_P(Cases, Update, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

}  // namespace

namespace {

class ServiceRequests : public ClientTest {};

// Dumps and the uninstall reach "uninstaller"; the service's answer, or its
// error reply's code, is the result.
TEST_F(ServiceRequests, DumpsAndTheUninstallAnswerWhatTheServiceAnswers) {
  if (!InCopy()) return;
  std::mutex mutex;
  std::vector<std::string> seen;
  Json::Value reply;
  int errorCode = 0;
  Instance instance;
  instance.Add(std::make_shared<ScriptedService>("uninstaller", [&](const std::string& method, const Json::Value& parameters) {
    std::lock_guard lock(mutex);
    // Dump calls arrive without parameters and are recorded by method alone; the uninstall is
    // recorded with its "yocParameter" appended.
    seen.push_back(parameters.empty() ? method : method + " " + parameters["yocParameter"].asString());
    // A nonzero errorCode makes the reply an error with that code instead of `reply`.
    if (errorCode) ErrorReply(errorCode, "Access is denied");
    return reply;
  }));
  instance.Run();

  // Each row is one scripted answer. An integer result is passed through, and an error reply's
  // code becomes the result. A result that is not an integer, such as the string "0", yields 1359.
  const struct {
    const char* name;
    Json::Value reply;
    int errorCode;
    int dump;  // MakeDump and MakeFullDump
  } cases[] = {
      {"written", Result(0), 0, 0},
      {"the service's dump failed", Result(112), 0, 112},
      {"refused", Json::Value(), 5, 5},
      {"a reply of another shape", Result("0"), 0, 1359},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      reply = c.reply;
      errorCode = c.errorCode;
      seen.clear();
    }
    EXPECT_EQ(InternalClient::MakeDump(), c.dump);
    EXPECT_EQ(InternalClient::MakeFullDump(), c.dump);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"SaveDump", "SaveFullDump"}));
  }

  {
    std::lock_guard lock(mutex);
    reply = Result(4321);
    errorCode = 0;
    seen.clear();
  }
  std::uint32_t processId = 0;
  // On success the service's integer result lands in processId; on an error reply the code is
  // returned and processId keeps its 0.
  EXPECT_EQ(InternalClient::Uninstall("a b", processId), 0);
  EXPECT_EQ(processId, 4321u);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "InvokeUninstallWithYocParameter a b");
    errorCode = 5;
  }
  processId = 0;
  EXPECT_EQ(InternalClient::Uninstall("", processId), 5);
  EXPECT_EQ(processId, 0u);
  EXPECT_NE(CommandLog().find("[info] Invoke uninstallation"), std::string::npos);
}

// The trusted-status step asks "trustedprocesslauncher" about the given
// process; only a failed question stops the uninstall.
TEST_F(ServiceRequests, TrustedStatusDecidesTheSecurityLevelStep) {
  if (!InCopy()) return;
  // With no instance running yet, the service is unreachable and the security-level step fails,
  // logging the connection error.
  EXPECT_FALSE(InternalClient::IsServiceReachable());
  EXPECT_FALSE(InternalClient::SetUninstallSecurityLevel(42));
  EXPECT_NE(CommandLog().find("[error] Can't connect to the RTP for checking trusted status"), std::string::npos);

  std::mutex mutex;
  Json::Value asked;
  int errorCode = 0;
  bool trusted = false;
  Instance instance;
  instance.Add(std::make_shared<ScriptedService>(
      "trustedprocesslauncher", [&](const std::string& method, const Json::Value& parameters) {
        std::lock_guard lock(mutex);
        if (method != "IsTrustedProcess") ErrorReply(127, "Method not found (" + method + ").");
        asked = parameters["pid"];
        if (errorCode) ErrorReply(errorCode, "failed");
        return Result(trusted);
      }));
  instance.Run();
  EXPECT_TRUE(InternalClient::IsServiceReachable());

  // A trusted and an untrusted answer both let the step succeed; each time, the process id 42 must
  // arrive as "pid".
  for (const bool isTrusted : {true, false}) {
    {
      std::lock_guard lock(mutex);
      trusted = isTrusted;
    }
    EXPECT_TRUE(InternalClient::SetUninstallSecurityLevel(42)) << isTrusted;
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked, 42);
  }
  {
    std::lock_guard lock(mutex);
    errorCode = 5;
  }
  // Only an error reply to IsTrustedProcess makes the step fail.
  EXPECT_FALSE(InternalClient::SetUninstallSecurityLevel(42));
  EXPECT_NE(CommandLog().find("[error] Can't get the trusted status"), std::string::npos);
}

}  // namespace

namespace {

class UpdateSubscriptions : public ClientTest {};

// However the update ends, both handlers are unsubscribed before the updater
// is released: a later event must not reach a handler that is gone.
TEST_F(UpdateSubscriptions, BothHandlersLeaveOnEveryWayOut) {
  if (!InCopy()) return;
  const auto library = ProgramFolder() / "tarvexclient.dll";
  // The old library is removed first because copy_file fails when the target already exists.
  std::filesystem::remove(library);
  // Built beside the test programs.
  std::filesystem::copy_file(
      std::filesystem::path(std::getenv("TARVEX_BIN_DIR")).parent_path() / "tests" / "fake_tarvexclient.dll", library);
  const auto journal = ProgramFolder() / "journal.txt";
  ::setenv("FAKE_CLIENT_JOURNAL", journal.c_str(), 1);
  ::setenv("TARVEX_TIME_SCALE", "0.01", 1);
  const struct {
    const char* script;
    int answer;             // what UpdateFromSource returns ...
    const char* thrown;     // ... or throws
  } cases[] = {
      {"refuse", 4320, nullptr},
      {"silent", 0, "Update did not finish in time"},
      {"reload", 0, "Client was not disconnected from old service in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Each script starts from an empty journal, so the comparison sees only that run's calls.
    std::filesystem::remove(journal);
    ::setenv("FAKE_CLIENT_UPDATE", c.script, 1);
    std::string thrown;
    int answer = 0;
    try {
      answer = InternalClient::UpdateFromSource(kSource);
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    EXPECT_EQ(thrown, c.thrown ? c.thrown : "");
    EXPECT_EQ(answer, c.answer);
    // Both subscriptions must be undone, in the order they were made, before the updater is
    // released with no subscribers left.
    EXPECT_EQ(Platform::Testing::ReadText(journal),
              "subscribe StatusChanged\nsubscribe UpdateFinished\nunsubscribe StatusChanged\n"
              "unsubscribe UpdateFinished\nrelease updater with 0 subscribers\n");
  }
}

}  // namespace
