#pragma once
// A service instance for the client's tests: the real pipe server with
// services whose answers each test scripts, and the client library installed
// beside the test program (the tests run in an installed copy).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <system_error>

#include "cli/command_log.h"
#include "cli/process_log_target.h"
#include "messaging/server.h"
#include "platform/core/last_error.h"
#include "platform/testing/installed_copy.h"
#include "platform/testing/services.h"

namespace ClientTesting {

inline constexpr char kScriptedPipe[] = "\\\\.\\pipe\\CA8C1960-9524-4BE8-8561-69275A2A7AB5";

// Answers with `handler`; `onSubscribe` hears of each subscription first.
class ScriptedService : public Messaging::IService {
 public:
  using Handler = std::function<Json::Value(const std::string& method, const Json::Value& parameters)>;

  ScriptedService(std::string name, Handler handler, std::function<void(const std::string&)> onSubscribe = nullptr)
      : m_name(std::move(name)), m_handler(std::move(handler)), m_onSubscribe(std::move(onSubscribe)) {}

  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t, bool) override {
    return m_handler(method, parameters);
  }
  const std::string& GetName() const override { return m_name; }
  void OnSubscribe(std::uint32_t, const std::string& event) override {
    if (m_onSubscribe) m_onSubscribe(event);
  }

 private:
  std::string m_name;
  Handler m_handler;
  std::function<void(const std::string&)> m_onSubscribe;
};

inline Json::Value Result(const Json::Value& value) {
  Json::Value reply(Json::objectValue);
  reply["result"] = value;
  return reply;
}

[[noreturn]] inline void ErrorReply(int code, const std::string& text) {
  throw std::system_error(code, Platform::Win32Category(), text);
}

// One running instance of the service on the product's pipe.
class Instance {
 public:
  explicit Instance(std::shared_ptr<Messaging::INamedPipeSecurity> clientCheck = nullptr,
                    Messaging::Interceptor interceptor = [](Messaging::InterceptId) {})
      : dispatcher(std::make_shared<Messaging::ServiceDispatcher>(nullptr)),
        server(std::make_unique<Messaging::Server>(kScriptedPipe, std::move(clientCheck), nullptr,
                                                   std::move(interceptor))) {
    server->dispatcher = dispatcher;
  }
  ~Instance() { server->Stop(); }

  void Add(std::shared_ptr<Messaging::IService> service) {
    dispatcher->RegisterService(service->GetName(), service);
  }
  void Run() { server->Run(); }
  // How many connections took the event.
  int Publish(const std::string& service, const std::string& event, const Json::Value& data) {
    return dispatcher->PublishEvent(service, event, data);
  }

  std::shared_ptr<Messaging::ServiceDispatcher> dispatcher;
  std::unique_ptr<Messaging::Server> server;
};

class ClientTest : public Platform::Testing::InstalledCopyTest {
 protected:
  // In the copy: the library beside the program, and the command log as target.
  void SetUp() override {
    InstalledCopyTest::SetUp();
    if (!InCopy()) return;
    std::filesystem::create_hard_link(std::filesystem::path(std::getenv("TARVEX_BIN_DIR")) / "tarvexclient.dll",
                                      ProgramFolder() / "tarvexclient.dll");
    Velqa::Tarvex::InstallProcessLogTarget(L"test", L"TarvexService");
  }
  void TearDown() override {
    if (InCopy()) Velqa::Tarvex::ResetProcessLogCallbacks();
  }

  // The command log so far, without time stamps.
  static std::string CommandLog() {
    if (auto logger = Velqa::Tarvex::GetCommandLogger()) logger->flush();
    const auto path = std::filesystem::path(std::getenv("TARVEX_SYSTEM_ROOT")) / "drive_c" / "ProgramData" /
                      "Tarvex SDK" / "logs" / "TarvexCmd.log";
    return std::regex_replace(Platform::Testing::ReadText(path),
                              std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )"), "");
  }
};

}  // namespace ClientTesting
