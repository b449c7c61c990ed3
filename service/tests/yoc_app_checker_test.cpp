/*
 * Checks that YocAppChecker::Check maps each kind of path to the right status: fixture executables
 * with various manifests, a copied binary without a manifest, a folder, missing paths and an empty
 * path. It also checks that a regular file that is not a module throws, that YocAppStatusName
 * handles the end of its table, and where ValidateYocUninstallParameter draws its limits.
 */
#include "service/yoc_app_checker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace Velqa::Tarvex {
namespace {

namespace fs = std::filesystem;

// Fixtures are looked up next to the running test binary, so the current working directory does
// not matter.
fs::path TestsFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

TEST(YocAppChecker, StatusFollowsTheFileAndItsManifest) {
  Platform::Testing::TempSystemRoot root;
  const fs::path script = root.Path() / "confirm.cmd";
  // The script is a regular file, so Check gets as far as loading it as a module; the load fails
  // and Check throws rather than returning a status.
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  fs::create_directories(root.Path() / "folder");
  // The copy sits under the temporary root, so the fixture folder stays untouched; it is expected
  // to read as Valid because it carries no manifest resource.
  fs::copy_file(TestsFolder() / "shell_test_service", root.Path() / "plain.exe");
  const struct {
    fs::path path;
    YocAppStatus status;
  } cases[] = {
      {TestsFolder() / "yoc_as_invoker.exe", YocAppStatus::Valid},  // any letter case
      {TestsFolder() / "yoc_without_level.exe", YocAppStatus::Valid},
      {TestsFolder() / "yoc_require_administrator.exe", YocAppStatus::InvalidManifest},
      {TestsFolder() / "yoc_prefixed_first.exe", YocAppStatus::InvalidManifest},  // a prefix makes another name
      {TestsFolder() / "yoc_malformed.exe", YocAppStatus::InvalidManifest},
      {root.Path() / "plain.exe", YocAppStatus::Valid},  // no manifest at all
      {root.Path() / "folder", YocAppStatus::NoRegularFile},
      {root.Path() / "missing.exe", YocAppStatus::FileNotExisting},
      {root.Path() / "missing" / "deeper.exe", YocAppStatus::FileNotExisting},
  };
  YocAppChecker checker;
  for (const auto& c : cases) {
    // Check turns the Windows form back into a host path, so each case exercises both conversions.
    EXPECT_EQ(checker.Check(Platform::ToWindowsPath(c.path)), c.status) << c.path;
  }
  EXPECT_EQ(checker.Check(L""), YocAppStatus::NotConfigured);

  try {
    checker.Check(Platform::ToWindowsPath(script));
    ADD_FAILURE() << "a script is no module";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 193);
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to load YOC app module")) << e.what();
  }
  // Index 5 is the last entry of the name table, and 6 lies just past it.
  EXPECT_EQ(YocAppStatusName(5), "InvalidManifest");
  EXPECT_EQ(YocAppStatusName(6), "");
}

// The boundaries are 256 characters, which passes, and 257, which fails; anything other than ASCII
// letters and digits fails.
TEST(YocAppChecker, UninstallParameterIsShortAndPlain) {
  const struct {
    std::string parameter;
    bool valid;
  } cases[] = {
      {"", true},
      {std::string(256, 'a'), true},
      {std::string(255, 'Z') + "9", true},
      {std::string(257, 'a'), false},
      {"two words", false},
      {"under_score", false},
      {"caf\xc3\xa9", false},  // a letter outside English
      {"line\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateYocUninstallParameter(c.parameter), c.valid) << c.parameter;
}

}  // namespace
}  // namespace Velqa::Tarvex
