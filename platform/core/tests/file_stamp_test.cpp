#include "platform/core/file_stamp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;
using Platform::Testing::TempSystemRoot;

namespace {

std::optional<std::string> ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Waits until the file's last change lies in an earlier step of the file clock.
void LetSettle(const fs::path& path) {
  bool settled = false;
  while (Platform::ReadFileStamp(path, settled), !settled) {
  }
}

}  // namespace

// The value is made again after every change, also one that keeps the size and
// comes within the same step of the file clock; a settled file is read once.
TEST(FileBackedValues, ChangesAreSeenAndAnUnchangedFileIsReadOnce) {
  TempSystemRoot root;
  const fs::path file = root.DriveC() / "value.txt";
  Platform::FileBackedValues<std::string> values;
  int reads = 0;
  const auto get = [&] {
    return *values.Get(file, [&] {
      ++reads;
      return ReadText(file);
    });
  };

  EXPECT_EQ(get(), "") << "missing";
  WriteText(file, "one");
  EXPECT_EQ(get(), "one");
  WriteText(file, "two");
  EXPECT_EQ(get(), "two") << "rewritten in place at once, same size";
  fs::remove(file);
  WriteText(root.DriveC() / "other.txt", "six");
  fs::rename(root.DriveC() / "other.txt", file);
  EXPECT_EQ(get(), "six") << "replaced by a rename";

  LetSettle(file);
  // The last read may already have found the file settled; at most this one reads it again.
  EXPECT_EQ(get(), "six");
  const int before = reads;
  EXPECT_EQ(get(), "six");
  EXPECT_EQ(get(), "six");
  EXPECT_EQ(reads, before) << "kept once settled";
  fs::remove(file);
  EXPECT_EQ(get(), "");
  EXPECT_EQ(get(), "");
  EXPECT_EQ(reads, before + 1) << "a missing file is read once";
}

// A file that is there but could not be read is tried again at the next call.
TEST(FileBackedValues, AFailedReadIsNotKept) {
  TempSystemRoot root;
  const fs::path file = root.DriveC() / "value.txt";
  WriteText(file, "there");
  LetSettle(file);
  Platform::FileBackedValues<std::string> values;
  bool readable = false;
  const auto get = [&] {
    return *values.Get(file, [&]() -> std::optional<std::string> {
      if (!readable) return std::nullopt;
      return ReadText(file);
    });
  };
  EXPECT_EQ(get(), "");
  readable = true;
  EXPECT_EQ(get(), "there");
}

// By a Windows path the file is found in any case of its name, also one that
// appears after the name was missed.
TEST(FileBackedValues, AWindowsPathFindsTheFileInAnyCase) {
  TempSystemRoot root;
  Platform::FileBackedValues<std::string> values;
  const auto get = [&] {
    return *values.GetByWindowsPath(L"C:\\Config\\Value.TXT", [&]() -> std::optional<std::string> {
      fs::path host;
      if (!Platform::ToHostPath(L"C:\\Config\\Value.TXT", host)) return std::nullopt;
      return ReadText(host);
    });
  };
  fs::create_directories(root.DriveC() / "Config");
  LetSettle(root.DriveC() / "Config");
  EXPECT_EQ(get(), "");
  WriteText(root.DriveC() / "Config/value.txt", "lower");
  EXPECT_EQ(get(), "lower");
  fs::rename(root.DriveC() / "Config/value.txt", root.DriveC() / "Config/VALUE.txt");
  WriteText(root.DriveC() / "Config/VALUE.txt", "upper");
  EXPECT_EQ(get(), "upper");
}
