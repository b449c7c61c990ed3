/*
 * Tests the process-wide DiObjects registry, which keeps one shared object per type key. Register
 * stores or empties the entry for a type, Get hands it back cast to that type and throws when the
 * stored object is of another type, Store writes a raw entry under a key from KeyOf, and Clear
 * releases every entry, logging each one. The tests expect replaced or cleared objects to be
 * destroyed only after their successor is in place, with Get still callable from their
 * destructors, and they expect concurrent stores and clears to leave no stray survivors.
 */
#include "common/di_objects.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using Velqa::Tarvex::DiObjects;

namespace {

// Each test uses its own types: the registry lives as long as the process.
struct Absent {};
struct NeverStored {};
struct Wanted {};
struct Impostor {};

struct Replaced {
  int generation = 0;
  // When set, the destructor records what Get returns at that moment, so a test can see which
  // object the registry held while this one was being destroyed.
  std::shared_ptr<Replaced>* seenByDestructor = nullptr;
  ~Replaced() {
    if (seenByDestructor) *seenByDestructor = DiObjects::Get<Replaced>();
  }
};

// The destructor writes through destroyed without a check, so a test must set it before the last
// reference goes away.
struct Cleared {
  bool* destroyed = nullptr;
  ~Cleared() {
    *destroyed = true;
    DiObjects::Get<Cleared>();  // the registry stays usable from a destructor
  }
};

struct Counted {
  // Shared by every instance and atomic because the concurrency test creates and destroys them
  // from four threads at once.
  static inline std::atomic<int> alive{0};
  Counted() { ++alive; }
  ~Counted() { --alive; }
};

}  // namespace

TEST(DiObjects, MissingOrEmptiedEntriesReadAsEmpty) {
  EXPECT_EQ(DiObjects::Get<Absent>(), nullptr);
  // Registering null for a type never stored leaves an entry that reads as empty rather than
  // failing.
  DiObjects::Register<NeverStored>(nullptr);
  EXPECT_EQ(DiObjects::Get<NeverStored>(), nullptr);

  auto object = std::make_shared<Wanted>();
  DiObjects::Register(object);
  EXPECT_EQ(DiObjects::Get<Wanted>(), object);
  // Registering null empties the entry, and the use count of 1 below shows the registry dropped
  // its reference.
  DiObjects::Register<Wanted>(nullptr);
  EXPECT_EQ(DiObjects::Get<Wanted>(), nullptr);
  EXPECT_EQ(object.use_count(), 1);
}

TEST(DiObjects, EntryOfAnotherTypeIsRefused) {
  // Store skips Register's typing and puts an Impostor under Wanted's key, so Get itself must
  // detect the mismatch.
  DiObjects::Store(DiObjects::KeyOf<Wanted>(), std::make_shared<Impostor>());
  try {
    DiObjects::Get<Wanted>();
    ADD_FAILURE() << "the impostor was handed out";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid class for the respective instance");
  }
  // The refusal changed nothing, and the registry is not left locked.
  EXPECT_THROW(DiObjects::Get<Wanted>(), std::runtime_error);
  // A correctly typed registration then overwrites the impostor entry.
  auto real = std::make_shared<Wanted>();
  DiObjects::Register(real);
  EXPECT_EQ(DiObjects::Get<Wanted>(), real);
}

TEST(DiObjects, ReplacedObjectIsReleasedAfterItsSuccessorIsInPlace) {
  std::shared_ptr<Replaced> seen;
  auto first = std::make_shared<Replaced>();
  first->seenByDestructor = &seen;
  // Moving first in leaves the registry with its only reference, so replacing it must destroy it.
  DiObjects::Register(std::move(first));
  auto second = std::make_shared<Replaced>();
  second->generation = 2;
  DiObjects::Register(second);
  // seen holding generation 2 means the destructor ran with the successor already stored, and its
  // Get call did not block.
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->generation, 2);
}

TEST(DiObjects, ClearReleasesEveryObjectAndLaterStoresWork) {
  bool destroyed = false;
  auto object = std::make_shared<Cleared>();
  object->destroyed = &destroyed;
  DiObjects::Register(std::move(object));
  {
    Logging::Testing::LogCapture log;
    DiObjects::Clear();
    const auto lines = log.Lines();
    // Start, releasing, released and done lines make four, and entries of other types left by
    // earlier tests can add more.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front().message, "DI objects clear start");
    EXPECT_EQ(lines.back().message, "DI objects clear done");
    EXPECT_EQ(log.Count("DI objects clear releasing entry '" + DiObjects::KeyOf<Cleared>() + "'"), 1u);
    // The trailing " (" matches the released line, which carries more text after the key.
    EXPECT_EQ(log.Count("DI objects clear released entry '" + DiObjects::KeyOf<Cleared>() + "' ("), 1u);
    EXPECT_EQ(DiObjects::KeyOf<DiObjects>(), "Velqa::Tarvex::DiObjects");  // keys read as qualified names
  }
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(DiObjects::Get<Cleared>(), nullptr);
  DiObjects::Clear();  // a second pass over empty entries is harmless

  auto again = std::make_shared<Wanted>();
  DiObjects::Register(again);
  EXPECT_EQ(DiObjects::Get<Wanted>(), again);
}

// Four threads each register 500 objects, read the current one back and clear on every hundredth
// round, so replacements race with reads and clears.
TEST(DiObjects, ConcurrentStoresReleaseEveryReplacedObjectOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        DiObjects::Register(std::make_shared<Counted>());
        auto current = DiObjects::Get<Counted>();
        if (i % 100 == 0) DiObjects::Clear();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Once all threads are joined, at most the last registered object may still be alive; every
  // replaced or cleared one must have been released.
  EXPECT_LE(Counted::alive, 1);
  DiObjects::Register<Counted>(nullptr);
  // Emptying the entry drops that survivor, so the count reaches zero.
  EXPECT_EQ(Counted::alive, 0);
}
