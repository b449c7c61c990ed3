/*
 * Checks how stored exclusion lists are loaded at start. Each list is read from the app settings,
 * its entries are added to a FileExclusion, and the list is written back holding only the entries
 * the store accepted, in normalised form. Invalid entries are dropped and logged once per list.
 * Absent lists are reported as not configured, and malformed values are left alone. A step that
 * throws is caught and logged, and the start goes on.
 */
#include "caching/exclusion_initialization.h"

#include <gtest/gtest.h>

#include <json/value.h>

#include <string>
#include <vector>

#include "common/json_storage.h"
#include "common/testing/log_capture.h"
#include "platform/testing/temp_root.h"

namespace Velqa::Caching {
namespace {

using Strings = std::vector<std::string>;

const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kUpperHash = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

class ExclusionInitializationTest : public ::testing::Test {
 protected:
  // Reads a list back through the same helper the initializer uses.
  Strings Stored(const std::string& key) { return ReadStringListSetting(GetAppSettingsStorage(), key); }

  Platform::Testing::TempSystemRoot m_root;
  Logging::Testing::LogCapture m_log;
  std::shared_ptr<FileExclusion> m_exclusion = std::make_shared<FileExclusion>(nullptr);
};

TEST_F(ExclusionInitializationTest, StoredListsAreRewrittenFromWhatTheStoreTook) {
  auto& storage = GetAppSettingsStorage();
  // The upper- and lower-case forms of one hash collapse to the lower-case one, and the text that
  // is not a hash is dropped.
  storage.SetStringList("ExcludedHashes", {kUpperHash, kHash, "not a hash"});
  storage.SetStringList("ExcludedPaths",
                        {"C:\\Temp\\", "\\\\?\\C:\\Temp", "Temp\\x", "\\\\?\\D:\\a\\*\\b\\", "\\\\?\\C:"});
  // The wildcard entry is refused for processes, the trailing separator is removed, and forward
  // slashes become backslashes.
  storage.SetStringList("ExcludedProcesses", {"C:\\a\\*.exe", "\\\\?\\C:\\p.exe\\", "C:/q.exe"});

  InitializeAllExclusions(m_exclusion);

  EXPECT_EQ(Stored("ExcludedHashes"), Strings{kHash});
  // The rewritten paths come back here in ascending order, with the duplicate merged.
  EXPECT_EQ(Stored("ExcludedPaths"), (Strings{"\\\\?\\C:\\", "\\\\?\\C:\\Temp", "\\\\?\\D:\\a\\*\\b"}));
  EXPECT_EQ(Stored("ExcludedProcesses"), (Strings{"\\\\?\\C:\\p.exe", "\\\\?\\C:\\q.exe"}));
  // The stored wildcard path still matches a concrete folder and a file beneath it.
  EXPECT_TRUE(m_exclusion->IsPathExcluded("D:\\a\\x\\b\\c", nullptr));
  EXPECT_TRUE(m_exclusion->IsProcessExcluded("C:\\q.exe", nullptr));
  EXPECT_FALSE(m_exclusion->IsProcessExcluded("C:\\a\\x.exe", nullptr));
  // The "Initializing" counts are the stored entries before filtering: three hashes and five
  // paths.
  for (const char* line : {"Initializing 3 hash exclusions", "Initializing 5 path exclusions",
                           "Failed to initialize all hash exclusions - at least one hash was invalid.",
                           "Failed to initialize all path exclusions - at least one path was invalid.",
                           "Failed to initialize all process exclusions - at least one process was invalid."})
    EXPECT_EQ(m_log.Count(line), 1u) << line;
}

TEST_F(ExclusionInitializationTest, CleanListsAreReportedAsInitialized) {
  GetAppSettingsStorage().SetStringList("ExcludedPaths", {"\\\\?\\C:\\a", "\\\\?\\C:\\b"});
  InitializeAllExclusions(m_exclusion);
  EXPECT_EQ(m_log.Count("Successfully initialized 2 path exclusions"), 1u);
  EXPECT_EQ(m_log.Count("No hash exclusions configured"), 1u);
  EXPECT_EQ(m_log.Count("No process exclusions configured"), 1u);
  // The rewrite does not create an absent list.
  EXPECT_FALSE(GetAppSettingsStorage().HasKey("ExcludedHashes"));
}

// A value that is not a list of texts reads as empty and is left as it is.
TEST_F(ExclusionInitializationTest, MalformedOrUnservedListsStayUntouched) {
  auto& storage = GetAppSettingsStorage();
  Json::Value mixed(Json::arrayValue);
  mixed.append("\\\\?\\C:\\a");
  mixed.append(5);
  storage.Set("ExcludedPaths", mixed);
  storage.Set("ExcludedProcesses", "C:\\p.exe");
  storage.SetStringList("ExcludedHashes", {kHash});

  // With no store, the hash step logs that its manager is not available, and the stored hashes
  // stay as they were.
  InitializeAllExclusions(nullptr);

  // The mixed array and the plain string are kept exactly as they were, not rewritten to an empty
  // list.
  EXPECT_EQ(storage.Get("ExcludedPaths", Json::Value()), mixed);
  EXPECT_EQ(storage.Get("ExcludedProcesses", std::string()), "C:\\p.exe");
  EXPECT_EQ(Stored("ExcludedHashes"), Strings{kHash});
  EXPECT_EQ(m_log.Count("hash exclusion manager not available - feature may be disabled"), 1u);
  EXPECT_EQ(m_log.Count("No path exclusions configured"), 1u);
}

TEST_F(ExclusionInitializationTest, AFailingStepIsLoggedAndTheStartGoesOn) {
  GetAppSettingsStorage().SetStringList("ExcludedPaths", {"\\\\?\\C:\\a"});
  // Runs a single step directly with an adder that throws; the exception's text is appended to the
  // logged failure.
  InitializeExclusions(
      m_exclusion, "ExcludedPaths", "path", [](const std::string&) -> bool { throw std::runtime_error("boom"); },
      [] { return Strings{}; }, nullptr);
  EXPECT_EQ(m_log.Count("Failed to initialize path exclusions during service start: boom"), 1u);
  // The stored list is not rewritten after a failed step.
  EXPECT_EQ(Stored("ExcludedPaths"), Strings{"\\\\?\\C:\\a"});
}

}  // namespace
}  // namespace Velqa::Caching
