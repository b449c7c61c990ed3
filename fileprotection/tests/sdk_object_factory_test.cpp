// The module factory: its paths, the engine core it brings up, and the hooks
// through which later subsystems hand it their objects.

#include "fileprotection/sdk_object_factory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "common/di_objects.h"
#include "engine/core_sdk_loader.h"
#include "engine/tests/engine_machine.h"
#include "platform/core/last_error.h"
#include "platform/core/win_errors.h"
#include "platform/testing/installed_copy.h"

namespace {

using namespace Velqa::Tarvex;
namespace fs = std::filesystem;

// GetModuleFileNameW's contract over a fixed path: truncation reports 122.
const std::wstring* g_modulePath = nullptr;
DWORD FixedModuleFileName(HMODULE, LPWSTR fileName, DWORD size) {
  const std::wstring& path = *g_modulePath;
  if (path.size() < size) {
    std::wmemcpy(fileName, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
  }
  std::wmemcpy(fileName, path.c_str(), size - 1);
  fileName[size - 1] = L'\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

TEST(ExecutableDirectory, CutsAfterTheLastBackslashOfAPathOfAnyLength) {
  const std::wstring longFolder = L"C:\\" + std::wstring(70, L'a') + L"\\" + std::wstring(60, L'b') + L"\\";
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"C:\\Program Files\\Tarvex SDK\\tarvex.exe", L"C:\\Program Files\\Tarvex SDK\\"},
      {longFolder + L"tarvex.exe", longFolder},
      {longFolder + std::wstring(64 - longFolder.size() % 64, L'x'), longFolder},
      {L"tarvex.exe", L"tarvex.exe"},
  };
  for (const auto& [path, folder] : cases) {
    g_modulePath = &path;
    EXPECT_EQ(GetExecutableDirectory(&FixedModuleFileName), folder) << path.size();
  }
}

TEST(ModulePath, JoinsFolderAndFileWithOneSeparator) {
  const std::wstring program = GetExecutableDirectory();
  ASSERT_EQ(program.back(), L'\\');
  const std::pair<const char*, std::wstring> cases[] = {
      {nullptr, program + L"quarantine.dll"},
      {"", program + L"quarantine.dll"},
      {"C:\\Modules\\", L"C:\\Modules\\quarantine.dll"},
      {"C:/Modules/", L"C:/Modules/quarantine.dll"},
      {"C:\\Modules", L"C:\\Modules\\quarantine.dll"},
      {"C:\\M\xC3\xB6" "dule", L"C:\\M\u00F6dule\\quarantine.dll"},
  };
  for (const auto& [folder, path] : cases) EXPECT_EQ(BuildModulePath(folder, "quarantine.dll"), path);
}

class FakeTelemetry : public ITelemetryService {};

struct LoggedLine {
  Logging::LogSeverity severity;
  std::string text;
};

class FactoryHooks : public ::testing::Test {
 protected:
  void TearDown() override { DiObjects::Clear(); }
  SdkObjectFactoryLog Recorder() {
    return [this](Logging::LogSeverity severity, const std::string& text) { m_lines.push_back({severity, text}); };
  }
  std::vector<LoggedLine> m_lines;
};

TEST_F(FactoryHooks, TelemetryIsCreatedOnceAndASystemErrorIsLoggedAndPassedOn) {
  std::vector<std::wstring> started;
  SdkObjectFactoryHooks hooks;
  hooks.createTelemetry = [&](const std::wstring& name) {
    started.push_back(name);
    DiObjects::Register<ITelemetryService>(std::make_shared<FakeTelemetry>());
  };
  SdkObjectFactory factory(hooks, Recorder());
  factory.CreateTelemetry(L"TarvexService");
  factory.CreateTelemetry(L"Other");
  EXPECT_EQ(started, std::vector<std::wstring>{L"TarvexService"});
  EXPECT_TRUE(m_lines.empty());

  DiObjects::Register<ITelemetryService>(nullptr);
  SdkObjectFactoryHooks failing;
  failing.createTelemetry = [](const std::wstring&) {
    throw std::system_error(5, std::generic_category(), "access denied");
  };
  SdkObjectFactory failingFactory(failing, Recorder());
  EXPECT_THROW(failingFactory.CreateTelemetry(L"TarvexService"), std::system_error);
  ASSERT_EQ(m_lines.size(), 1u);
  EXPECT_EQ(m_lines[0].severity, Logging::LogSeverity::Error);
  EXPECT_EQ(m_lines[0].text.rfind("Could not initialize telemetry. Status: access denied", 0), 0u) << m_lines[0].text;
}

TEST_F(FactoryHooks, AFailingHealthMonitorIsLoggedAndPassedOn) {
  SdkObjectFactoryHooks hooks;
  hooks.createHealthMonitor = [] { throw std::runtime_error("no dump folder"); };
  SdkObjectFactory factory(hooks, Recorder());
  EXPECT_THROW(factory.CreateHealthMonitor(), std::runtime_error);
  ASSERT_EQ(m_lines.size(), 1u);
  EXPECT_EQ(m_lines[0].text, "Could not initialize the health monitor. Status: no dump folder");
}

TEST_F(FactoryHooks, WithoutHooksTheLaterSubsystemsAreAbsent) {
  SdkObjectFactory factory({}, Recorder());
  factory.CreateTelemetry(L"TarvexService");
  factory.CreateHealthMonitor();
  factory.CreateNetProtection();
  factory.CreateFirewall(L"TarvexService");
  EXPECT_FALSE(DiObjects::Get<ITelemetryService>());
  EXPECT_FALSE(DiObjects::Get<IHealthService>());
  EXPECT_FALSE(DiObjects::Get<INetProtectionWrapper>());
  EXPECT_FALSE(DiObjects::Get<IFirewallEngine>());
  EXPECT_TRUE(m_lines.empty());
}

class FactoryEngine : public Platform::Testing::InstalledCopyTest {
 protected:
  void TearDown() override { DiObjects::Clear(); }
};

// The engine core keeps the address of the factory's proxy callback; a second
// start replaces both, and the first callback goes only with its loader.
TEST_F(FactoryEngine, ASecondEngineStartKeepsOnlyTheNewProxyCallback) {
  if (!InCopy()) return;
  EngineTesting::InstallStandIns(ProgramFolder() / "coresdk");
  WriteConfig(R"({"UniqueId":")" + EngineTesting::kValidId + R"("})");
  SdkObjectFactory factory;
  factory.CreateCoreSdk(EngineTesting::kValidId);
  const std::weak_ptr<Velqa::CoreSdk::CheckProxyChangeCallback> first = factory.CheckProxyChange();
  const std::weak_ptr<Velqa::CoreSdk::CoreSdkLoader> firstLoader = DiObjects::Get<Velqa::CoreSdk::CoreSdkLoader>();
  ASSERT_FALSE(first.expired());
  ASSERT_TRUE(DiObjects::Get<ICoreSdkLoader>());

  factory.CreateCoreSdk(EngineTesting::kValidId);
  const auto loader = DiObjects::Get<Velqa::CoreSdk::CoreSdkLoader>();
  ASSERT_TRUE(loader);
  EXPECT_TRUE(firstLoader.expired());
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(loader->ProxyRefreshHook(), factory.CheckProxyChange().get());
}

}  // namespace
