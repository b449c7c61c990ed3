// The installed service's usage-event identity: the distinct id under HKCR and
// the rollout cohorts of the trace reporters, made at the first start and kept.
#include <regex>

#include "cli/tests/tarvex_exe_fixture.h"
#include "common/registry_value.h"
#include "platform/registry/registry.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

// Checks the id and the cohorts across two starts of one installed service.
class UsageIdentityTest : public TarvexExeTest {
 protected:
  fs::path Log() const { return LogsFolder() / "TarvexService.log"; }
  // Returns an empty object when AppSettings.json is missing, and its parsed contents otherwise.
  Json::Value State() const {
    Json::Value state(Json::objectValue);
    const fs::path file = m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "settings" / "AppSettings.json";
    if (fs::exists(file)) std::istringstream(ReadText(file)) >> state;
    return state;
  }
  static std::string DistinctId() {
    HKEY key = nullptr;
    // Returns an empty string when the key cannot be opened or the value cannot be read; the key
    // is closed in both of the other cases.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"{E4BA4655-58DA-474C-969A-6C45ED9B3AC3}", 0, KEY_READ, &key) != 0) return {};
    std::string id;
    try {
      id = Velqa::ReadRegistryValue(key, "telemetry");
    } catch (const std::exception&) {
    }
    RegCloseKey(key);
    return id;
  }
  // Process protection refuses a stop: the instance is ended without a restart.
  void End(SC_HANDLE service) {
    // Restarts are switched off first, so the killed instance is not started again.
    SwitchRestartsOff("TarvexService");
    const auto status = QueryStatus(service);
    // A zero pid means no process is running, so nothing is killed.
    if (status.dwProcessId) ::kill(static_cast<pid_t>(status.dwProcessId), SIGKILL);
    WaitUntilGone(service);
  }
};

TEST_F(UsageIdentityTest, TheFirstStartStoresTheDistinctIdAndTheCohortsAndTheNextStartKeepsThem) {
  const auto service = CreateTarvexService();
  ASSERT_TRUE(service);
  // CohortMax 0 before the first start turns the SystemProcessValidation reporter off.
  SetConfig("SystemProcessValidation.CohortMax", 0);
  ASSERT_NE(StartRunning(service.get()), 0u);
  EXPECT_TRUE(WaitForLogLine(Log(), "ETL SystemProcessValidation: Feature disabled \\(CohortMax=0\\)"))
      << ReadText(Log());
  EXPECT_TRUE(WaitForLogLine(Log(), "ETL LuaCrash: (Creating reporter|Machine not in cohort).*")) << ReadText(Log());
  const std::string id = DistinctId();
  // The id is 40 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{40}"))) << id;
  const Json::Value cohort = State()["Campaign.LuaCrash.CohortId"];
  ASSERT_TRUE(cohort.isInt()) << State().toStyledString();
  EXPECT_GE(cohort.asInt(), 1);
  EXPECT_LE(cohort.asInt(), 1000);
  // The disabled feature stores no cohort.
  EXPECT_FALSE(State().isMember("Campaign.SystemProcessValidation.CohortId"));

  // CohortMax 1000 for the second start turns that reporter on.
  SetConfig("SystemProcessValidation.CohortMax", 1000);
  End(service.get());
  // The old log is removed so the waits below see only the second start's lines.
  fs::remove(Log());
  ASSERT_NE(StartRunning(service.get()), 0u);
  EXPECT_TRUE(WaitForLogLine(Log(), "ETL SystemProcessValidation: Creating reporter.*")) << ReadText(Log());
  EXPECT_TRUE(WaitForLogLine(Log(), "ETL LuaCrash: (Creating reporter|Machine not in cohort).*")) << ReadText(Log());
  // The second start keeps the same id and the same LuaCrash cohort, and the newly enabled feature
  // still stores no cohort.
  EXPECT_EQ(DistinctId(), id);
  EXPECT_EQ(State()["Campaign.LuaCrash.CohortId"], cohort);
  EXPECT_FALSE(State().isMember("Campaign.SystemProcessValidation.CohortId"));
  End(service.get());
}

}  // namespace
