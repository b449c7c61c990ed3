/*
 * Tests SdkDeactivator against a scripted process helper. Each filter-manager run is recorded with
 * its path, arguments, flags and timeout, and is answered with the exit code scripted for its
 * argument text. One test checks, for both unload calls, that exactly two runs happen in a fixed
 * order and how their exit codes combine into the result. The other checks that a run that cannot
 * start throws out to the caller after the first attempt.
 */
#include "cli/sdk_deactivator.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/processes/process.h"

namespace {

using Velqa::InstallerPlugin::SdkDeactivator;

// Answers each filter-manager run with the exit code scripted for its filter.
class ScriptedRuns : public Velqa::IProcessHelper {
 public:
  struct Run {
    std::wstring path, arguments;
    DWORD flags;
    std::uint32_t seconds;
  };
  // Looked up with operator[], so arguments that were not scripted get exit code 0 and return it.
  std::map<std::wstring, DWORD> exitCodes;  // by argument text
  std::vector<Run> runs;
  bool failToStart = false;

  DWORD RunProcessAndWait(const std::wstring& path, const std::wstring& arguments, DWORD flags,
                          const std::uint32_t& seconds) override {
    runs.push_back({path, arguments, flags, seconds});
    // The run is recorded before the throw, so a failed start still counts as a run.
    if (failToStart) throw std::system_error(2, Platform::Win32Category(), "Can't create new process");
    return exitCodes[arguments];
  }
  bool SetPrivilege(const std::vector<std::wstring>&, DWORD) override { return false; }
  DWORD StartProcess(const std::wstring&, const std::wstring&, DWORD) override { return 0; }
  DWORD KillProcess(DWORD, DWORD) override { return 0; }
  std::wstring GetProcessImagePath(DWORD) override { return {}; }
  std::shared_ptr<Velqa::WinHandle> OpenProcess(DWORD, bool, DWORD) override { return nullptr; }
};

TEST(SdkDeactivator, BothRunsHappenAndTheFirstFailureDecides) {
  const DWORD kUnknownFilter = 0x801F0013;
  // Row by row: both 0 gives 0. A kUnknownFilter from the second run alone still gives 0. One from
  // the first run stands when the second run returns 0. The second run's 87 replaces the first
  // run's kUnknownFilter.
  const struct {
    DWORD first, second, expected;
  } cases[] = {
      {0, 0, 0},
      {0, kUnknownFilter, 0},
      {kUnknownFilter, 0, kUnknownFilter},
      {kUnknownFilter, 87, 87},
  };
  // Each table row is run against both unload calls, which differ only in their two argument
  // texts.
  for (const bool drivers : {false, true}) {
    const std::wstring first = drivers ? L"unload onaccess1" : L"unload onaccess_filesystem_filter";
    const std::wstring second = drivers ? L"unload onaccess2" : L"unload onaccess_filter";
    for (const auto& c : cases) {
      auto helper = std::make_shared<ScriptedRuns>();
      helper->exitCodes = {{first, c.first}, {second, c.second}};
      SdkDeactivator deactivator(helper);
      const DWORD result = drivers ? deactivator.UnloadProtectionDrivers() : deactivator.UnloadFileSystemFilters();
      EXPECT_EQ(result, c.expected) << drivers << ' ' << c.first << ' ' << c.second;
      // Both runs happen in every row, even when the first one fails.
      ASSERT_EQ(helper->runs.size(), 2u);
      EXPECT_EQ(helper->runs[0].arguments, first);
      EXPECT_EQ(helper->runs[1].arguments, second);
      for (const auto& run : helper->runs) {
        EXPECT_EQ(run.path, L"C:\\Windows\\System32\\fltmc.exe");
        EXPECT_EQ(run.flags, CREATE_NO_WINDOW);
        EXPECT_EQ(run.seconds, 300u);
      }
    }
  }
}

TEST(SdkDeactivator, ProgramThatCannotRunIsTheCallersError) {
  auto helper = std::make_shared<ScriptedRuns>();
  helper->failToStart = true;
  SdkDeactivator deactivator(helper);
  EXPECT_THROW(deactivator.UnloadFileSystemFilters(), std::system_error);
  // The exception ends the call at its first run, so the second filter is never tried.
  EXPECT_EQ(helper->runs.size(), 1u);
}

}  // namespace
