// The stand-ins' journals: lines land in call order, in a folder made on the first line.

#include "modules/support/journal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/testing/temp_root.h"

namespace {

std::string JournalText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StandinJournal, TheFirstLineMakesTheMissingFoldersAndLaterLinesFollowIt) {
  Platform::Testing::TempSystemRoot root;
  const auto file = root.DriveC() / "ProgramData" / "Journaled" / "deeper" / "journal.jsonl";
  for (int n = 1; n <= 3; ++n) {
    Json::Value line(Json::objectValue);
    line["call"] = "Step";
    line["n"] = n;
    Standin::AppendJournal(L"C:\\ProgramData\\Journaled\\deeper", line);
  }
  EXPECT_EQ(JournalText(file), "{\"call\":\"Step\",\"n\":1}\n{\"call\":\"Step\",\"n\":2}\n{\"call\":\"Step\",\"n\":3}\n");
}

}  // namespace
