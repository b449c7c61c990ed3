#pragma once
// Product code reads its configuration beside the running executable. A test
// that needs a configuration of its own runs its body in a copy of the test
// program installed into a fresh system root at C:\Program Files\Tarvex SDK\,
// as an installation lays it out:
//
//   class Settings : public Platform::Testing::InstalledCopyTest {};
//   TEST_F(Settings, Something) {
//     if (!InCopy()) return;
//     ... the body, in the copy ...
//   }

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <ctime>

#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"

namespace Platform::Testing {

// Writes a file stamped with the precise time, as the settings store stamps
// its writes: the file system's own stamp may lag behind a read just before.
// Replaced whole, as the store writes: a running service that reads a settings
// file while it is empty deletes it.
inline void WriteFileNow(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path temporary = path.string() + "." + std::to_string(::getpid()) + ".tmp";
  std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::rename(temporary, path);
  timespec now[2];
  ::clock_gettime(CLOCK_REALTIME, &now[0]);
  now[1] = now[0];
  ::utimensat(AT_FDCWD, path.c_str(), now, 0);
}

class InstalledCopyTest : public ::testing::Test {
 protected:
  static constexpr const char* kVariable = "TARVEX_TEST_INSTALLED_COPY";

  static bool InCopy() { return std::getenv(kVariable) != nullptr; }

  // The folder of the running program: in the copy, the installation folder.
  static std::filesystem::path ProgramFolder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
  }
  // Writes "Tarvex.json" beside the running program.
  static void WriteConfig(const std::string& json) { WriteFileNow(ProgramFolder() / "Tarvex.json", json); }

  void SetUp() override {
    if (InCopy()) return;
    TempSystemRoot root;
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const auto folder = root.DriveC() / "Program Files" / "Tarvex SDK";
    std::filesystem::create_directories(folder);
    std::error_code ec;
    std::filesystem::create_hard_link(self, folder / self.filename(), ec);
    if (ec) std::filesystem::copy_file(self, folder / self.filename());
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The copy finds the build's shared libraries where the original does.
    const std::string libraries = self.parent_path().string() + ":" + (self.parent_path() / "../bin").string();
    ::setenv(kVariable, "1", 1);
    ::setenv("LD_LIBRARY_PATH", libraries.c_str(), 1);
    ChildProcess copy(folder / self.filename(),
                      {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()});
    ::unsetenv(kVariable);
    ::unsetenv("LD_LIBRARY_PATH");
    const std::string output = copy.ReadAll();
    const int code = copy.Wait();
    EXPECT_EQ(code, 0) << "in the installed copy:\n" << output;
  }
};

}  // namespace Platform::Testing
