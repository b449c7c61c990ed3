/*
 * Tests MixpanelEventDispatcher against a loopback track endpoint in an installed copy. The cases
 * cover the form body of one event, the token chosen by project, retries after a refusal, aborting
 * a stalled transfer, a missing or unaccepted host, proxy credentials, and how a refused curl
 * proxy option is reported. Errors collects each text passed to the dispatcher's error callback,
 * so a test can tell a silent outcome from a reported failure.
 */
#include "telemetry/mixpanel_event_dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/testing/log_capture.h"
#include "telemetry/tests/track_endpoint.h"

namespace Velqa::MixpanelUserTracker {
namespace {

using Tarvex::Testing::TrackEndpointTest;

struct Errors {
  std::vector<std::string> texts;
  OnErrorCallback Callback() {
    // Captures this, so the Errors object must outlive every dispatch that uses the callback.
    return [this](const char* text) { texts.emplace_back(text); };
  }
};

class MixpanelEventDispatcherTest : public TrackEndpointTest {};

TEST_F(MixpanelEventDispatcherTest, OneEventIsOneFormPostWithTheEncodedJson) {
  if (!InCopy()) return;
  MixpanelEventDispatcher dispatcher(kProjectProd, "0123456789abcdef0123456789abcdef01234567");
  Errors errors;
  // An empty value becomes "undefined", an empty key drops its property, and "&" is
  // percent-encoded in both the name and the values.
  dispatcher.Dispatch("A&B", {{"k", "v w&x"}, {"e", ""}, {"", "dropped"}}, "", 0, "", errors.Callback());

  // The message streams only on failure, when texts has an element for front().
  EXPECT_TRUE(errors.texts.empty()) << errors.texts.front();
  const auto requests = endpoint->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/track/");
  EXPECT_EQ(request.Header("Content-Type"), "application/x-www-form-urlencoded");
  const std::string& body = request.body;
  // The body starts with "data=" and the event JSON, whose properties begin with the built-in $os
  // of Windows.
  EXPECT_EQ(body.rfind(R"(data={"event":"A%26B","ip":"1","properties":{"$os":"Windows",)", 0), 0u) << body;
  EXPECT_NE(body.find(R"("e":"undefined")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("k":"v w%26x")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("token":"71c4e9a03f6b2d58c0e5a8247b3f8d02")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("distinct_id":"0123456789abcdef0123456789abcdef01234567")"), std::string::npos) << body;
  EXPECT_EQ(body.find("dropped"), std::string::npos) << body;
  // The same ip value also closes the form as its own field.
  EXPECT_EQ(body.substr(body.size() - 5), "&ip=1");
}

TEST_F(MixpanelEventDispatcherTest, TheProjectChoosesTheTokenAndACallersKeyReplacesABuiltInOne) {
  if (!InCopy()) return;
  struct Case {
    std::int32_t project;
    std::string token;
  };
  // Undecided expects the same token as the production body in the first test. The unknown project
  // 7 gets an empty token.
  for (const auto& c : {Case{kProjectDev, "3c8e0a41f9c2d6b5e7a0f3c9d46e2d8a"},
                        Case{kProjectUndecided, "71c4e9a03f6b2d58c0e5a8247b3f8d02"}, Case{7, ""}}) {
    MixpanelEventDispatcher dispatcher(c.project, "id");
    // A caller's $os replaces the built-in value, and keys and values are percent-encoded, "/" and
    // "=" included.
    const auto json = dispatcher.BuildEventJson("e", {{"$os", "Plan 9"}, {"x/y", "a=b"}});
    EXPECT_NE(json.find(R"("token":")" + c.token + R"(")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("$os":"Plan 9")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("x%2Fy":"a%3Db")"), std::string::npos) << json;
  }
}

TEST_F(MixpanelEventDispatcherTest, ThreeRefusalsAreThreePostsAndOneFailureWithTheStatus) {
  if (!InCopy()) return;
  endpoint->AnswerStatus(500);
  MixpanelEventDispatcher dispatcher(kProjectProd, "id");
  Errors errors;
  dispatcher.Dispatch("E", {}, "", 0, "", errors.Callback());
  EXPECT_EQ(endpoint->Requests().size(), 3u);
  // A 500 answer is posted three times in all but reported once, with the status in the text.
  EXPECT_EQ(errors.texts, std::vector<std::string>{"HTTP status 500"});

  Errors empty;
  dispatcher.Dispatch("", {}, "", 0, "", empty.Callback());
  // An empty event name is refused before any request is made.
  EXPECT_EQ(empty.texts, std::vector<std::string>{"Event name cannot be empty"});
  EXPECT_EQ(endpoint->Requests().size(), 3u);
}

TEST_F(MixpanelEventDispatcherTest, AnAbortEndsAStalledTransferAtOnceAndLaterEventsStayHome) {
  if (!InCopy()) return;
  endpoint->StallAnswers(true);
  MixpanelEventDispatcher dispatcher(kProjectProd, "id");
  Errors errors;
  auto dispatch = std::async(std::launch::async, [&] { dispatcher.Dispatch("E", {}, "", 0, "", errors.Callback()); });
  // Waits up to five seconds for the stalled request to arrive.
  for (int i = 0; i < 500 && endpoint->Requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(endpoint->Requests().size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  dispatcher.Abort();
  dispatch.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  // An aborted transfer is not reported as an error.
  EXPECT_TRUE(errors.texts.empty());
  endpoint->StallAnswers(false);
  dispatcher.Dispatch("E", {}, "", 0, "", errors.Callback());
  // After Abort the dispatcher sends nothing more, even though the endpoint answers again.
  EXPECT_EQ(endpoint->Requests().size(), 1u);
}

TEST_F(MixpanelEventDispatcherTest, WithoutAConfiguredHostNothingConnects) {
  if (!InCopy()) return;
  WriteConfig(R"({"Mixpanel.Host": ""})");
  Logging::Testing::LogCapture log;
  MixpanelEventDispatcher dispatcher(kProjectProd, "id");
  Errors errors;
  dispatcher.Dispatch("E", {}, "", 0, "", errors.Callback());
  EXPECT_TRUE(endpoint->Requests().empty());
  EXPECT_TRUE(errors.texts.empty());
  // With an empty host nothing connects and the error callback is not called. Only a log line
  // names the event.
  EXPECT_EQ(log.Count("Mixpanel track endpoint not configured, event <E> not sent"), 1u);
}

TEST_F(MixpanelEventDispatcherTest, AnUntrustedEndpointIsAFailureWithoutAnAnswer) {
  if (!InCopy()) return;
  Platform::Testing::LoopbackHttpServer stranger;
  stranger.EnableTls();
  WriteConfig(R"({"Mixpanel.Host": ")" + stranger.HostAndPort() + R"("})");
  MixpanelEventDispatcher dispatcher(kProjectProd, "id");
  Errors errors;
  dispatcher.Dispatch("E", {}, "", 0, "", errors.Callback());
  EXPECT_TRUE(stranger.Requests().empty());
  // The TLS server is not accepted: no request reaches it, and the failure is reported as status
  // 0.
  EXPECT_EQ(errors.texts, std::vector<std::string>{"HTTP status 0"});
}

TEST_F(MixpanelEventDispatcherTest, AProxyGetsTheBasicCredentialsAndNoLogLineShowsThePassword) {
  if (!InCopy()) return;
  Platform::Testing::LoopbackHttpServer proxy;
  proxy.ActAsConnectProxy("agent", "s3cret-pw");
  Logging::Testing::LogCapture log;
  MixpanelEventDispatcher dispatcher(kProjectProd, "id");
  Errors errors;
  // The proxy address, port and "user:password" are passed directly to Dispatch.
  dispatcher.Dispatch("E", {}, "127.0.0.1", proxy.Port(), "agent:s3cret-pw", errors.Callback());

  EXPECT_TRUE(errors.texts.empty()) << errors.texts.front();
  ASSERT_EQ(endpoint->Requests().size(), 1u);
  bool authorized = false;
  for (const auto& request : proxy.Requests()) {
    EXPECT_EQ(request.method, "CONNECT");
    EXPECT_EQ(request.target, endpoint->HostAndPort());
    // Every request to the proxy must be a CONNECT to the endpoint, and at least one must carry
    // these Basic credentials.
    authorized |= request.Header("Proxy-Authorization") == "Basic YWdlbnQ6czNjcmV0LXB3";
  }
  EXPECT_TRUE(authorized);
  // The password must not appear in any captured log line.
  EXPECT_EQ(log.Count("s3cret-pw"), 0u);
}

// Refuses the proxy options, as a libcurl without proxy support would.
class NoProxyAdapter : public CurlRequestAdapter {
 public:
  CURLcode SetOption(CURLoption option, const std::string& value) override {
    if (option == CURLOPT_PROXY || option == CURLOPT_PROXYUSERPWD) return CURLE_UNKNOWN_OPTION;
    return CurlRequestAdapter::SetOption(option, value);
  }
  using CurlRequestAdapter::SetOption;
};

TEST_F(MixpanelEventDispatcherTest, ARefusedProxyOptionNamesTheOptionButNotItsValue) {
  if (!InCopy()) return;
  std::atomic<bool> abort{false};
  HttpRequest request(1000, std::make_shared<NoProxyAdapter>());
  try {
    // Giving a proxy makes the request set CURLOPT_PROXY, which this adapter refuses.
    request.Post(endpoint->Url("/track/"), "data", "text/plain", "proxy.example:8080", 0, "agent:s3cret-pw", abort);
    ADD_FAILURE() << "posted";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    // The error names the option by number but shows its value only as "[redacted]", so the proxy
    // host never appears in it.
    EXPECT_EQ(text.rfind("Failed to set CURL option [" + std::to_string(CURLOPT_PROXY) + "] to the value [[redacted]]: ",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.find("proxy.example"), std::string::npos);
  }
}

}  // namespace
}  // namespace Velqa::MixpanelUserTracker
