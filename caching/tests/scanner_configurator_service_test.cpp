/*
 * Tests the scanner configurator as a front for the fileexclusion service. Path and process calls
 * pass through to that service, which raises its own ConfigurationChanged; its callback then makes
 * the configurator announce a second one. The fixture builds the service, the security checker and
 * the event sink. Each test reads the stored lists, the recorded events and the checker's calls.
 * Hash calls are shown to reach only the service, and the callback is shown to stop once the
 * configurator is gone.
 */
#include "caching/scanner_configurator_service.h"

#include <gtest/gtest.h>

#include "caching/tests/exclusion_service_fixture.h"

namespace Velqa::Tarvex::Testing {
namespace {

const std::string kConfiguredHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Wired as the host wires them: the fileexclusion service's callback reaches
// the configurator through a weak reference.
class ScannerConfiguratorTest : public ExclusionServiceTest {
 protected:
  void SetUp() override {
    ExclusionServiceTest::SetUp();
    // The configurator wraps the fixture's service, so both share one stored configuration.
    m_configurator = std::make_shared<ScannerConfiguratorService>(m_service);
    m_configurator->securityChecker = m_checker;
    m_configurator->SetEventCallback(Sink());
    // A weak reference, so the service's callback neither keeps the configurator alive nor reaches
    // it after it is destroyed.
    std::weak_ptr<ScannerConfiguratorService> weak = m_configurator;
    m_service->SetOnConfigurationChanged([weak] {
      if (auto live = weak.lock()) live->OnConfigurationChanged();
    });
  }
  std::shared_ptr<ScannerConfiguratorService> m_configurator;
};

TEST_F(ScannerConfiguratorTest, ForwardsAndAnnouncesFromBothServices) {
  // The trailing backslash is dropped and the long-path prefix added, as the stored value on the
  // next line shows.
  EXPECT_EQ(Call(*m_configurator, "AddExcludedPath", Payload("path", "C:\\Temp\\")), Json::Value());
  EXPECT_EQ(Stored("ExcludedPaths"), Strings{"\\\\?\\C:\\Temp"});
  // The service's own announcement comes first, then the configurator's.
  EXPECT_EQ(m_events, (std::vector<Event>{{"fileexclusion", "ConfigurationChanged", Json::Value()},
                                          {"scannerconfigurator", "ConfigurationChanged", Json::Value()}}));
  EXPECT_EQ(Call(*m_configurator, "GetExcludedPaths"), Result(Strings{"\\\\?\\C:\\Temp"}));
  EXPECT_EQ(Call(*m_configurator, "AddExcludedProcess", Payload("process", "C:\\p.exe")), Json::Value());
  EXPECT_EQ(Call(*m_configurator, "GetExcludedProcesses"), Result(Strings{"\\\\?\\C:\\p.exe"}));
  EXPECT_EQ(Call(*m_configurator, "RemoveExcludedProcess", Payload("process", "C:\\p.exe")), Json::Value());
  EXPECT_EQ(Call(*m_configurator, "RemoveExcludedPath", Payload("path", "C:\\Temp")), Json::Value());
  EXPECT_EQ(Call(*m_configurator, "GetExcludedPaths"), Json::Value());
  // Four changes (add path, add process, remove process, remove path) at two events each; the
  // reads announce nothing.
  EXPECT_EQ(m_events.size(), 8u);
  // One check per change; the reads are not checked.
  EXPECT_EQ(m_checker->calls.size(), 4u);
}

TEST_F(ScannerConfiguratorTest, HashesAreNotItsBusiness) {
  ExpectError(*m_configurator, "AddExcludedHash", Payload("hash", kConfiguredHash), 127,
              "Method not found (AddExcludedHash).");
  // The service itself accepts the hash and announces once, with no configurator event after it.
  EXPECT_EQ(Call(*m_service, "AddExcludedHash", Payload("hash", kConfiguredHash)), Result(kConfiguredHash));
  EXPECT_EQ(m_events, (std::vector<Event>{{"fileexclusion", "ConfigurationChanged", Json::Value()}}));
}

TEST_F(ScannerConfiguratorTest, ErrorsAndChecksAreThoseOfTheFileExclusionService) {
  // A wildcard in a process path is refused with code 13 before any change is made.
  ExpectError(*m_configurator, "AddExcludedProcess", Payload("process", "C:\\a\\*.exe"), 13,
              "Invalid exclusion path: C:\\a\\*.exe");
  m_checker->refuse = true;
  ExpectError(*m_configurator, "AddExcludedPath", Payload("path", "C:\\a"), 5, "refused by the test");
  // The same add succeeds when the extra argument is true, though the checker still refuses.
  EXPECT_EQ(Call(*m_configurator, "AddExcludedPath", Payload("path", "C:\\a"), true), Json::Value());
  m_configurator->securityChecker = nullptr;
  // With no checker the removal is refused, and the path added above stays stored.
  ExpectError(*m_configurator, "RemoveExcludedPath", Payload("path", "C:\\a"), 5, "Administrator rights required");
  EXPECT_EQ(Stored("ExcludedPaths"), Strings{"\\\\?\\C:\\a"});

  // A configurator built without a service answers code 50 to every call and throws when notified.
  ScannerConfiguratorService alone(nullptr);
  ExpectError(alone, "GetExcludedPaths", Json::Value(), 50, "File exclusion service feature not available");
  EXPECT_THROW(alone.OnConfigurationChanged(), std::system_error);
}

// The module's list replacement is a path change too.
TEST_F(ScannerConfiguratorTest, ModuleChangesAreAnnounced) {
  const char* paths[] = {"C:\\x"};
  // A list replaced through the module's callback also yields the configurator's event after the
  // service's.
  FileExclusionService::SetExclusionListCallback(m_service.get(), 1, paths, 1);
  EXPECT_EQ(m_events.size(), 2u);
  EXPECT_EQ(m_events[1].service, "scannerconfigurator");
}

// A destroyed configurator is never called again.
TEST_F(ScannerConfiguratorTest, DestructionDetachesFromTheFileExclusionService) {
  auto* raw = m_configurator.get();
  // This callback holds a raw pointer with no weak guard, so only the configurator's destructor
  // detaching it keeps it from being called.
  m_service->SetOnConfigurationChanged([raw] { raw->OnConfigurationChanged(); });
  m_configurator.reset();
  EXPECT_EQ(Call(*m_service, "AddExcludedPath", Payload("path", "C:\\x")), Result("\\\\?\\C:\\x"));
  // Only the service's event: the destroyed configurator was not reached.
  EXPECT_EQ(m_events.size(), 1u);
}

}  // namespace
}  // namespace Velqa::Tarvex::Testing
