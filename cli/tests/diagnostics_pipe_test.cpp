// Start diagnostics of the installed service: the loaded filters at every
// start, and the folder listings and event summaries of a failed start.

#include "cli/tests/tarvex_exe_fixture.h"
#include "platform/core/clock.h"
#include "platform/files/filter_manager.h"
#include "platform/testing/sha256.h"
#include "platform/tracing/event_log.h"

namespace TarvexExe {
namespace {

using Platform::FilterManager::Filter;

// Reads the service log that the fixture's runs write; both tests end or lose the service before
// reading it, so the log holds the whole run.
class DiagnosticsPipeTest : public TarvexExeTest {
 protected:
  fs::path Log() const { return LogsFolder() / "TarvexService.log"; }

  // The filter lines of the n-th (1-based) "Loaded minifilters:" message.
  std::vector<std::string> FilterListing(int n) {
    const auto lines = LogMessages(Log());
    int seen = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      // A header is matched only exactly, trailing space included, and only headers advance seen,
      // because the increment is skipped once the first test fails.
      if (lines[i] != "Loaded minifilters: " || ++seen != n) continue;
      std::vector<std::string> listing;
      // The listing is the run of lines right after the header that start with two spaces, and the
      // first line without them ends it. For example, the lines "Loaded minifilters: ", "  a 1", "
      // b 2" and "Done" give n=1 the two indented lines.
      for (size_t j = i + 1; j < lines.size() && lines[j].rfind("  ", 0) == 0; ++j) listing.push_back(lines[j]);
      return listing;
    }
    // With fewer than n headers, the whole log goes into the failure message, and the empty result
    // also fails the caller's comparison.
    ADD_FAILURE() << "no listing #" << n << " in\n" << ReadText(Log());
    return {};
  }
};

TEST_F(DiagnosticsPipeTest, EachStartListsTheFiltersLoadedThen) {
  // Each filter is logged as its name padded to one width, then its second field. The entry with
  // an empty second field keeps the padding, so its line ends in spaces.
  ASSERT_TRUE(Platform::FilterManager::WriteLoadedFilters({
      {u"onaccess1", u"328010", 0, 3, false},
      {u"onaccess2", u"328020", 0, 1, false},
      {u"LegacyCompanyFilter", u"", 0, 0, true},
  }));
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  EndProcess(service.get(), StartRunning(service.get()));
  EXPECT_EQ(FilterListing(1), (std::vector<std::string>{"  onaccess1                328010",
                                                        "  onaccess2                328020",
                                                        "  LegacyCompanyFilter      "}));

  ChildProcess fltmc(m_root.DriveC() / "Windows" / "System32" / "fltmc.exe", {"unload", "onaccess1"});
  ASSERT_EQ(fltmc.Wait(), 0);
  // Removing the log makes the second start's listing the first one, so FilterListing(1) cannot
  // return the earlier three-filter listing.
  fs::remove(Log());
  EndProcess(service.get(), StartRunning(service.get()));
  EXPECT_EQ(FilterListing(1), (std::vector<std::string>{"  onaccess2                328020",
                                                        "  LegacyCompanyFilter      "}));
}

TEST_F(DiagnosticsPipeTest, AFailedStartListsBothFoldersAndBothEventLogs) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // FILETIME ticks are 100 ns, so 600 * 10000000 ticks place the System event ten minutes back and
  // 60 * 10000000 place the Application event one minute back. Only the System event appears in
  // the expected lines, and the Application log is reported as having none.
  const ULONGLONG ticks = Platform::TicksFromFileTime(now);
  ASSERT_TRUE(Platform::EventLog::WriteEvents(
      "System", {{ticks - 600 * 10000000ULL, 2, 812, "Service Control Manager", "The disk service hung."}}));
  ASSERT_TRUE(Platform::EventLog::WriteEvents(
      "Application", {{ticks - 60 * 10000000ULL, 4, 77, "Installer", "Only information."}}));
  // Without this library under coresdk the start fails, and only a failed start writes the folder
  // listings and event summaries.
  fs::remove(InstallFolder() / "coresdk" / "qirm.dll");
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  ASSERT_TRUE(StartWith(service.get()));
  const auto status = WaitUntilGone(service.get());
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));

  const auto lines = LogMessages(Log());
  // Each escaped pair of backslashes in the literal leaves two backslashes in the pattern, and
  // those match the single backslash of the logged path.
  const std::string program = "C:\\\\Program Files\\\\Tarvex SDK\\\\";
  EXPECT_TRUE(InOrder(lines, {
                                 "Error starting service! Code=.*",
                                 "Collecting binary file diagnostics from: " + program,
                                 " - " + program + "tarvex\\.exe, Version: 1\\.0\\.0\\.0, Hash: " +
                                     Sha256Hex(ReadText(Program())),
                                 "Collecting binary file diagnostics from: " + program + "coresdk",
                                 " - " + program + "coresdk\\\\zarerirez\\.dll, Version: .*, Hash: [0-9a-f]{64}",
                                 "Error and warning events found in System event log",
                                 " - \\[.*\\] \\[2\\] \\[Pid=812\\] The disk service hung\\.",
                                 "No error and warning events found in Application event log",
                                 "The service has stopped\\.",
                             }))
      << ReadText(Log());
  // Only the program's own folder holds tarvex.exe; text files and sub-folders are not listed.
  EXPECT_EQ(CountMatching(lines, " - .*tarvex\\.exe, .*"), 1u);
  EXPECT_EQ(CountMatching(lines, " - .*(\\.json|\\.txt|coresdk), .*"), 0u);
}

}  // namespace
}  // namespace TarvexExe
