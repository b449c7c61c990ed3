/*
 * Tests UpdateUninstallSync, which keeps remediation, update start and run, uninstall pending and
 * run, and shutdown apart through flags, and answers whether a scan may start. Each successful
 * take returns a PollingLock that compares non-null and keeps its flag until its last copy is
 * gone. A refusal returns an empty lock and leaves the flag free. Scan state comes from whatever
 * IScanner is registered in DiObjects, which the fixture clears after each test. UninstallScanner
 * lets a test see the first time a waiting acquisition asks it.
 */
#include "service/update_uninstall_sync.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/di_objects.h"
#include "service/scanner_interface.h"

namespace Velqa::Tarvex {
namespace {

class UninstallScanner : public IScanner {
 public:
  bool HasActiveScan() override {
    // exchange makes only the first call fulfil the promise, since a second set_value on it would
    // throw.
    if (asked.exchange(true) == false) firstAsk.set_value();
    if (fails) throw std::runtime_error("scanner gone");
    return active.load();
  }
  void StopAllInstances() override {}

  // Atomic because the waiting acquisition's thread reads it while the test thread changes it.
  std::atomic<bool> active{true};
  bool fails = false;
  std::atomic<bool> asked{false};
  std::promise<void> firstAsk;
};

// The taken flags, in a fixed order.
std::string Flags(UpdateUninstallSync& s) {
  std::string flags;
  if (s.IsRemediationRunning()) flags += "remediation ";
  if (s.IsUpdateStarting()) flags += "update-start ";
  if (s.IsUpdateRunning()) flags += "update-run ";
  if (s.IsUninstallPending()) flags += "uninstall-pending ";
  if (s.IsUninstallRunning()) flags += "uninstall-run ";
  if (s.IsShuttingDown()) flags += "shutdown ";
  if (s.IsSpareFlagSet()) flags += "spare ";
  return flags;
}

class UpdateUninstallSyncTest : public ::testing::Test {
 protected:
  // Set for every test and removed in the destructor; one test removes it at its own start.
  UpdateUninstallSyncTest() { ::setenv("TARVEX_TIME_SCALE", "0.01", 1); }
  ~UpdateUninstallSyncTest() override {
    DiObjects::Clear();
    ::unsetenv("TARVEX_TIME_SCALE");
  }

  UpdateUninstallSync sync;
};

// What each operation answers while one flag is held (or a scan runs); a
// refused operation leaves its own flag free again.
TEST_F(UpdateUninstallSyncTest, EachHeldFlagRefusesWhatItExcludes) {
  struct Case {
    const char* held;
    std::function<PollingLock(UpdateUninstallSync&)> take;
    bool remediation, updateStart, updateRun, uninstallRun, uninstallPending, shutdown, canScan;
  };
  // Reading a row: with update-start held, remediation and another update start are refused, the
  // update run may still be taken, and no scan may start.
  const Case cases[] = {
      {"", nullptr, true, true, true, true, true, true, true},
      {"remediation ", [](auto& s) { return s.TryLockRemediation(); }, false, true, false, false, true, true, true},
      {"update-start ", [](auto& s) { return s.TryLockUpdateStart(); }, false, false, true, true, true, true, false},
      {"update-run ", [](auto& s) { return s.AcquireUpdateLock(1); }, false, true, false, false, true, true, true},
      {"uninstall-pending ", [](auto& s) { return s.MarkUninstallPending(); }, false, false, false, true, false, true,
       false},
      {"uninstall-run ", [](auto& s) { return s.AcquireUninstallLock(1); }, false, true, true, false, true, true,
       true},
      {"shutdown ", [](auto& s) { return s.LockShutdown(); }, true, true, false, false, true, false, false},
      {"", nullptr, true, true, false, false, true, true, true},  // a scan runs
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(i) + " " + c.held);
    UpdateUninstallSync s;
    std::shared_ptr<UninstallScanner> scanner;
    // The last case holds no flag but registers a scanner whose scan is active, and both run locks
    // then fail within their one-second try.
    if (i + 1 == std::size(cases)) {
      scanner = std::make_shared<UninstallScanner>();
      DiObjects::Register<IScanner>(scanner);
    }
    // Kept for the whole iteration, so the flag stays held through every check below.
    PollingLock held;
    if (c.take) {
      held = c.take(s);
      ASSERT_TRUE(held);
    }
    // Each operation is given back at once, so the next one sees only the held flag.
    EXPECT_EQ(s.TryLockRemediation() != nullptr, c.remediation);
    EXPECT_EQ(Flags(s), c.held);
    EXPECT_EQ(s.TryLockUpdateStart() != nullptr, c.updateStart);
    EXPECT_EQ(Flags(s), c.held);
    EXPECT_EQ(s.AcquireUpdateLock(1) != nullptr, c.updateRun);
    EXPECT_EQ(Flags(s), c.held);
    EXPECT_EQ(s.AcquireUninstallLock(1) != nullptr, c.uninstallRun);
    EXPECT_EQ(Flags(s), c.held);
    EXPECT_EQ(s.MarkUninstallPending() != nullptr, c.uninstallPending);
    EXPECT_EQ(Flags(s), c.held);
    EXPECT_EQ(s.LockShutdown() != nullptr, c.shutdown);
    EXPECT_EQ(Flags(s), c.held);
    EXPECT_EQ(s.CanStartScan(), c.canScan);
    DiObjects::Clear();
  }
}

TEST_F(UpdateUninstallSyncTest, FlagStaysTakenUntilTheLastCopyGoes) {
  PollingLock first = sync.MarkUninstallPending();
  ASSERT_TRUE(first);
  // The copy shares the same flag, so resetting first leaves it pending until the copy goes too.
  PollingLock copy = first;
  EXPECT_FALSE(sync.MarkUninstallPending());
  first.reset();
  EXPECT_TRUE(sync.IsUninstallPending());
  EXPECT_FALSE(sync.MarkUninstallPending());
  copy.reset();
  EXPECT_EQ(Flags(sync), "");
  EXPECT_TRUE(sync.MarkUninstallPending());
}

TEST_F(UpdateUninstallSyncTest, NoAttemptsTakeNothing) {
  for (std::uint64_t seconds : {std::uint64_t{0}, ~std::uint64_t{0}}) {  // the latter counts as negative
    EXPECT_FALSE(sync.AcquireUpdateLock(seconds));
    EXPECT_FALSE(sync.AcquireUninstallLock(seconds));
    // Refused attempts leave no flag behind.
    EXPECT_EQ(Flags(sync), "");
  }
}

TEST_F(UpdateUninstallSyncTest, ScanStateComesFromTheRegisteredScanner) {
  // No registered scanner reads as no scan, and a throwing scanner does too.
  EXPECT_FALSE(sync.IsScanRunning());
  auto scanner = std::make_shared<UninstallScanner>();
  DiObjects::Register<IScanner>(scanner);
  EXPECT_TRUE(sync.IsScanRunning());
  scanner->active = false;
  EXPECT_FALSE(sync.IsScanRunning());
  scanner->active = true;
  scanner->fails = true;
  EXPECT_FALSE(sync.IsScanRunning());
}

// A 600-second acquisition that waits for a running scan, and what ends its wait.
TEST_F(UpdateUninstallSyncTest, WaitingAcquisitionEndsWithTheFirstChange) {
  ::unsetenv("TARVEX_TIME_SCALE");
  // An announced uninstall makes a waiting update give up. A waiting uninstall is granted once the
  // scan ends and refused when shutdown is taken.
  struct Case {
    const char* what;
    bool update;  // else an uninstall
    std::function<PollingLock(UpdateUninstallSync&, UninstallScanner&)> change;
    bool acquired;
    std::string flagsAfter;
  } cases[] = {
      {"uninstall announced", true, [](auto& s, auto&) { return s.MarkUninstallPending(); }, false,
       "uninstall-pending "},
      {"scan ended", false, [](auto&, auto& scanner) { scanner.active = false; return PollingLock(); }, true,
       "uninstall-run "},
      {"shutdown", false, [](auto& s, auto&) { return s.LockShutdown(); }, false, "shutdown "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateUninstallSync s;
    auto scanner = std::make_shared<UninstallScanner>();
    DiObjects::Register<IScanner>(scanner);
    // Runs on its own thread, since a 600-second acquisition keeps waiting while the scan is
    // active.
    auto waiting = std::async(std::launch::async, [&] { return c.update ? s.AcquireUpdateLock(600) : s.AcquireUninstallLock(600); });
    // Blocks until the acquisition has asked the scanner once, so it is known to be waiting before
    // the change.
    scanner->firstAsk.get_future().wait();
    EXPECT_FALSE(s.TryLockRemediation()) << "a waiting acquisition refuses remediations";
    // The returned lock is kept, so the pending or shutdown flag is still held when Flags is read.
    PollingLock changed = c.change(s, *scanner);
    PollingLock result = waiting.get();
    EXPECT_EQ(result != nullptr, c.acquired);
    EXPECT_EQ(Flags(s), c.flagsAfter);
  }
}

// The uninstaller marks itself pending, then waits for its run lock; the update
// gives way to a pending uninstall. However their calls interleave, the two
// never hold their run locks together.
TEST_F(UpdateUninstallSyncTest, UpdateAndUninstallNeverRunTogether) {
  // The barrier lines both threads up at the start of every round and is reused for the next.
  std::barrier start(2);
  for (int round = 0; round < 500; ++round) {
    // Declared per round, so all three locks are released before the next round begins.
    PollingLock update, pending, uninstall;
    std::thread other([&] {
      start.arrive_and_wait();
      pending = sync.MarkUninstallPending();
      uninstall = sync.AcquireUninstallLock(1);
    });
    start.arrive_and_wait();
    update = sync.AcquireUpdateLock(1);
    other.join();
    // Only the combination is checked, since which side wins may differ from round to round.
    ASSERT_FALSE(update && uninstall) << "round " << round;
  }
}

}  // namespace
}  // namespace Velqa::Tarvex
