/*
 * Tests the process heap: HEAP_ZERO_MEMORY yields zeroed bytes, a zero-byte request still returns
 * a block, and a heap handle other than GetProcessHeap is refused, with HeapFree failing as
 * ERROR_INVALID_HANDLE.
 */
#include "platform/core/heap.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Heap, ZeroedBlocksAndForeignHeaps) {
  auto* block = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 64));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0) << i;
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, block));
  void* empty = HeapAlloc(GetProcessHeap(), 0, 0);
  EXPECT_NE(empty, nullptr) << "a zero-byte block is still a block";
  HeapFree(GetProcessHeap(), 0, empty);

  const HANDLE other = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x2002));
  EXPECT_EQ(HeapAlloc(other, 0, 8), nullptr);
  SetLastError(0);
  EXPECT_FALSE(HeapFree(other, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}
