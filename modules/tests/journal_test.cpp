// The stand-ins' journals: lines land in call order, in a folder made on the first line.

#include "modules/support/journal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/testing/temp_root.h"

namespace {

// Reads the whole file as bytes; a missing file gives an empty string.
std::string JournalText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StandinJournal, TheFirstLineMakesTheMissingFoldersAndLaterLinesFollowIt) {
  Platform::Testing::TempSystemRoot root;
  // None of the folders under ProgramData exist yet. AppendJournal gets only the folder's Windows
  // path and picks the journal.jsonl name itself.
  const auto file = root.DriveC() / "ProgramData" / "Journaled" / "deeper" / "journal.jsonl";
  for (int n = 1; n <= 3; ++n) {
    Json::Value line(Json::objectValue);
    line["call"] = "Step";
    line["n"] = n;
    Standin::AppendJournal(L"C:\\ProgramData\\Journaled\\deeper", line);
  }
  // One compact JSON object per line, each ending in a newline, in append order.
  EXPECT_EQ(JournalText(file), "{\"call\":\"Step\",\"n\":1}\n{\"call\":\"Step\",\"n\":2}\n{\"call\":\"Step\",\"n\":3}\n");
}

// Whatever happened to the journal between two lines, the next line lands in
// the file found under its path then.
TEST(StandinJournal, ALineFollowsAJournalRemovedOrReplacedSinceTheLastOne) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    // Applied to the journal file just before the second line is appended.
    void (*change)(const fs::path& file);
    const char* expected;
  };
  // The removal cases show that the file and its folders are made again. The emptied and replaced
  // cases show that each append writes to whatever file sits at the path at that moment, keeping
  // content that arrived through another handle or by rename.
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}, "{\"n\":1}\n{\"n\":2}\n"},
      {"removed", [](const fs::path& file) { fs::remove(file); }, "{\"n\":2}\n"},
      {"folder removed", [](const fs::path& file) { fs::remove_all(file.parent_path()); }, "{\"n\":2}\n"},
      {"emptied in place", [](const fs::path& file) { std::ofstream(file, std::ios::trunc); }, "{\"n\":2}\n"},
      {"replaced",
       [](const fs::path& file) {
         std::ofstream(file.string() + ".new") << "old\n";
         fs::rename(file.string() + ".new", file);
       },
       "old\n{\"n\":2}\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh root for each case, so no case sees another's files.
    Platform::Testing::TempSystemRoot root;
    const auto file = root.DriveC() / "ProgramData" / "Changing" / "journal.jsonl";
    for (int n = 1; n <= 2; ++n) {
      if (n == 2) test.change(file);
      Json::Value line(Json::objectValue);
      line["n"] = n;
      Standin::AppendJournal(L"C:\\ProgramData\\Changing", line);
    }
    EXPECT_EQ(JournalText(file), test.expected);
  }
}

}  // namespace
