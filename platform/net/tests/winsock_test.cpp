/*
 * Checks WSAStartup's argument errors and that WSACleanup succeeds once for each successful start:
 * two starts allow two cleanups, and a third reports WSANOTINITIALISED.
 */
#include "platform/net/winsock.h"

#include <gtest/gtest.h>

#include "platform/core/last_error.h"

TEST(WinsockTest, StartsAndCleanupsPairUp) {
  WSADATA data;
  EXPECT_EQ(WSAStartup(0x0101, &data), WSAVERNOTSUPPORTED);
  EXPECT_EQ(WSAStartup(0x0202, nullptr), WSAEFAULT);
  ASSERT_EQ(WSAStartup(0x0202, &data), 0);
  EXPECT_EQ(data.wVersion, 0x0202);
  ASSERT_EQ(WSAStartup(0x0202, &data), 0);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSANOTINITIALISED));
}
