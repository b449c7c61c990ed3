/*
 * Checks that K32GetPerformanceInfo fills a structure of the Windows size with page figures that
 * match the host's sysconf values and with totals that agree with one another.
 */
#include "platform/processes/performance_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

TEST(PerformanceInfo, FiguresAreConsistent) {
  PERFORMANCE_INFORMATION info{};
  ASSERT_EQ(sizeof(info), 104u) << "the Windows size";
  ASSERT_TRUE(K32GetPerformanceInfo(&info, sizeof(info)));
  EXPECT_EQ(info.cb, sizeof(info));
  EXPECT_EQ(info.PageSize, static_cast<SIZE_T>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(info.PhysicalTotal, static_cast<SIZE_T>(::sysconf(_SC_PHYS_PAGES)));
  EXPECT_GT(info.PhysicalAvailable, 0u);
  EXPECT_LE(info.PhysicalAvailable, info.PhysicalTotal);
  EXPECT_GE(info.CommitLimit, info.PhysicalTotal);
  EXPECT_GE(info.CommitPeak, info.CommitTotal);
  EXPECT_GT(info.ProcessCount, 0u);
  EXPECT_GE(info.ThreadCount, info.ProcessCount);
  EXPECT_GT(info.HandleCount, 0u);

  // A size below the 104-byte structure must be refused with ERROR_BAD_LENGTH rather than filled.
  EXPECT_FALSE(K32GetPerformanceInfo(&info, 100));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
}
