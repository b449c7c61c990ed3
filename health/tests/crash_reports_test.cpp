#include "health/crash_reports.h"

#include <gtest/gtest.h>

#include "platform/processes/os_version.h"
#include "platform/testing/temp_root.h"

namespace Velqa {
namespace {

TEST(CrashReports, BuildRangeIgnoresMajorAndMinorVersion) {
  Platform::Testing::TempSystemRoot root;
  const struct {
    DWORD major, minor, build;
    bool inRange;
  } cases[] = {
      {10, 0, 14392, false}, {10, 0, 14393, true},  {10, 0, 17763, true},
      {10, 0, 18363, true},  {10, 0, 18364, false}, {10, 0, 19045, false},
      {6, 3, 14393, true},   {11, 0, 18363, true},  {6, 3, 9600, false},
  };
  for (const auto& c : cases) {
    Platform::OsVersion version;
    version.major = c.major, version.minor = c.minor, version.build = c.build;
    Platform::WriteOsVersion(version);
    EXPECT_EQ(IsWindowsBuild14393To18363(), c.inRange) << c.major << "." << c.minor << "." << c.build;
  }
}

}  // namespace
}  // namespace Velqa
