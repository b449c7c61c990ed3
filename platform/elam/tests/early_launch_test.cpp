/*
 * Checks, against a temporary system root, that installing needs a real driver file, that a second
 * install of one path leaves a single entry with the newer value, and that AM-PPL support turns
 * off once the launch protection switch file exists.
 */
#include "platform/elam/early_launch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/core/last_error.h"
#include "platform/core/win_errors.h"
#include "platform/testing/temp_root.h"

namespace {

using namespace Platform::EarlyLaunch;

TEST(EarlyLaunch, DriversAreInstalledOnlyFromFilesAndOncePerPath) {
  Platform::Testing::TempSystemRoot root;
  EXPECT_FALSE(InstallDriver("C:\\missing.sys", 7));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  std::ofstream(root.DriveC() / "elam.sys") << "driver";
  ASSERT_TRUE(InstallDriver("C:\\elam.sys", 7));
  // The same path again, so the entry with value 7 is replaced rather than joined by a second one.
  ASSERT_TRUE(InstallDriver("C:\\elam.sys", 8));
  const auto drivers = InstalledDrivers();
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(drivers[0].path, "C:\\elam.sys");
  EXPECT_EQ(drivers[0].value, 8u);
}

TEST(EarlyLaunch, AmPplFollowsTheLaunchProtectionSwitch) {
  Platform::Testing::TempSystemRoot root;
  EXPECT_TRUE(AmPplSupported());
  std::ofstream(root.Path() / "services" / "launch-protection-unsupported") << "\n";
  EXPECT_FALSE(AmPplSupported());
}

}  // namespace
