/*
 * Tests TelemetryService on its own and through InitializeTelemetry, on a temporary system root
 * whose configuration is an empty JSON object. The fixture points configuration storage at that
 * file in its constructor. Its destructor uninitializes telemetry before restoring the previous
 * path, so no registered objects outlive a test. The tests check that the service answers no
 * message method, logs which keys and proxy it reads at start, and that a second initialization
 * reuses the objects of the first.
 */
#include "telemetry/telemetry_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/testing/log_capture.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"
#include "telemetry/telemetry_logger.h"

namespace Velqa::Tarvex {
namespace {

const std::wstring kServiceConfig = L"C:\\Program Files\\Tarvex\\Tarvex.json";

// Counts the telemetry operation; the rest of a factory is not needed here.
class CountingFactory : public ISdkObjectFactory {
 public:
  void CreateTelemetry(const std::wstring& name) override {
    names.push_back(name);
    DiObjects::Register<ITelemetryService>(std::make_shared<TelemetryService>());
  }
  void CreateHealthMonitor() override {}
  void CreateQuarantine(bool) override {}
  void CreateRemediation(bool) override {}
  void CreateNetProtection() override {}
  void CreateRealtimeProtection() override {}
  void CreateCoreSdk(const std::string&) override {}
  void CreateAmsiEngine(bool) override {}
  void CreateFirewall(std::wstring) override {}
  void CreateScanner(bool) override {}
  std::vector<std::wstring> names;
};

class TelemetryServiceTest : public ::testing::Test {
 protected:
  TelemetryServiceTest() {
    m_configPath = GetConfigStorage().FilePath();
    GetConfigStorage().SetFilePath(kServiceConfig);
    std::filesystem::path host;
    EXPECT_TRUE(Platform::ToHostPath(kServiceConfig, host));
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host) << "{}";
  }
  ~TelemetryServiceTest() override {
    UninitializeTelemetry();
    GetConfigStorage().SetFilePath(m_configPath);
  }
  Platform::Testing::TempSystemRoot m_root;
  std::wstring m_configPath;
};

TEST_F(TelemetryServiceTest, AnswersNoMethod) {
  TelemetryService service;
  EXPECT_EQ(service.GetName(), "telemetry");
  // An unknown method must throw a system_error with code 127 whose text begins by naming that
  // method.
  try {
    service.HandleMessage("GetStatus", Json::Value(), 1, false);
    FAIL() << "no failure";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 127);
    EXPECT_TRUE(std::string(e.what()).starts_with("Method not found (GetStatus).")) << e.what();
  }
}

TEST_F(TelemetryServiceTest, StartReadsTheKeysAndNamesAProxyOnlyWhenOneIsSet) {
  // The pass without a proxy runs first, because the setting made for the second pass stays in the
  // configuration.
  for (const bool withProxy : {false, true}) {
    SCOPED_TRACE(withProxy);
    if (withProxy) {
      Json::Value proxy(Json::objectValue);
      proxy["server"] = "proxy.lan";
      proxy["port"] = 3128;
      GetConfigStorage().Set("ProxySettings", proxy);
    }
    Logging::Testing::LogCapture log;
    {
      TelemetryService service;
      service.Start(L"test");
    }
    EXPECT_EQ(log.Count("[Telemetry] Reading Api keys"), 1u);
    EXPECT_EQ(log.Count("[Telemetry] failed read DCS key. Fallback DCS key will be used."), 1u);
    EXPECT_EQ(log.Count("[Telemetry] failed to read KPC key"), 1u);
    EXPECT_EQ(log.Count("[Telemetry] ProxySettings used: server <proxy.lan> port <3128>"), withProxy ? 1u : 0u);
    // Counting the bare prefix as well shows that no other proxy line is logged.
    EXPECT_EQ(log.Count("[Telemetry] ProxySettings used"), withProxy ? 1u : 0u);
    // Starting may succeed or fail here, but exactly one of the two outcomes is logged.
    EXPECT_EQ(log.Count("[Telemetry] Service has started.") + log.Count("[Telemetry] Service failed to start."), 1u);
    EXPECT_EQ(log.Count("Telemetry service has stopped."), 1u);
  }
}

TEST_F(TelemetryServiceTest, StartingTwiceMakesOneServiceAndOneSetOfObjects) {
  CountingFactory factory;
  InitializeTelemetry(L"console", factory);
  const auto service = DiObjects::Get<ITelemetryService>();
  const auto adapter = DiObjects::Get<ITelemetrySdkAdapter>();
  ASSERT_TRUE(service && adapter && DiObjects::Get<TelemetryLogger>());
  // A second initialization must not call the factory again or replace the service or adapter.
  InitializeTelemetry(L"console", factory);
  EXPECT_EQ(factory.names, std::vector<std::wstring>{L"console"});
  EXPECT_EQ(DiObjects::Get<ITelemetryService>(), service);
  EXPECT_EQ(DiObjects::Get<ITelemetrySdkAdapter>(), adapter);
  UninitializeTelemetry();
  EXPECT_FALSE(DiObjects::Get<ITelemetryService>() || DiObjects::Get<ITelemetrySdkAdapter>());
  UninitializeMixpanel();  // none: nothing happens
}

}  // namespace
}  // namespace Velqa::Tarvex
