// A machine file updated with the content it already holds is left in place;
// anything else (a missing file, another content, a file another writer changed)
// is written.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/core/machine_file.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

std::string Content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct stat Status(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status;
}

TEST(MachineFileUpdate, TheSameContentLeavesTheFileAndAnythingElseWritesIt) {
  Platform::Testing::TempSystemRoot root;
  const fs::path file = root.Path() / "state.json";
  std::string last;

  ASSERT_TRUE(Platform::UpdateMachineFile(file, "{\"a\" : 1}", last));
  EXPECT_EQ(Content(file), "{\"a\" : 1}");
  const struct stat first = Status(file);
  ASSERT_TRUE(Platform::UpdateMachineFile(file, "{\"a\" : 1}", last));
  const struct stat again = Status(file);
  EXPECT_EQ(again.st_ino, first.st_ino);
  EXPECT_EQ(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(again.st_mtim.tv_sec, first.st_mtim.tv_sec);

  // Deleted meanwhile: written again.
  fs::remove(file);
  ASSERT_TRUE(Platform::UpdateMachineFile(file, "{\"a\" : 1}", last));
  EXPECT_EQ(Content(file), "{\"a\" : 1}");

  // Changed by another writer, in place and by a shorter or longer content.
  for (const char* other : {"{\"a\" : 2}", "{}", "{\"a\" : 1, \"b\" : 2}", ""}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << other;
    ASSERT_TRUE(Platform::UpdateMachineFile(file, "{\"a\" : 1}", last));
    EXPECT_EQ(Content(file), "{\"a\" : 1}") << "after " << other;
  }

  // Another content of this writer.
  ASSERT_TRUE(Platform::UpdateMachineFile(file, "{\"a\" : 3}", last));
  EXPECT_EQ(Content(file), "{\"a\" : 3}");
  EXPECT_EQ(last, "{\"a\" : 3}");
}

TEST(MachineFileUpdate, AFailedWriteIsReportedAndTriedAgain) {
  Platform::Testing::TempSystemRoot root;
  const fs::path file = root.Path() / "missing-folder" / "state.json";
  std::string last;
  EXPECT_FALSE(Platform::UpdateMachineFile(file, "{}", last));
  EXPECT_EQ(last, "");
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(Platform::UpdateMachineFile(file, "{}", last));
  EXPECT_EQ(Content(file), "{}");
}

}  // namespace
