/*
 * Tests that CoreSdkLoaderFopsFactory builds file objects whose FopsFileV1 methods forward to
 * entries of a copied function table. Each forwarded call passes the handle that the caller's open
 * callback returned. The free functions Open, Close, Read and Ten record their arguments in the
 * shared g_calls, and g_nextHandle decides what Open returns, so both must be set before use.
 * Foreign checks that Close ignores an object the factory did not create.
 */
#include "engine/fops_factory.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace Velqa::CoreSdk;

// Shared record of callback arguments, needed because the callbacks are plain function pointers
// with no context. It is reset by assigning {} at the start of the test.
struct Calls {
  std::vector<std::uint64_t> opened;
  std::vector<std::uint64_t> closed;
  std::vector<std::uint64_t> handlesSeen;
} g_calls;

std::uint64_t g_nextHandle = 0;

// Records userData + a1 so one number shows that both were passed: factory userData 7 and Open(5,
// 0) give 12.
std::uint64_t Open(std::uint64_t userData, std::uint64_t a1, std::uint64_t) {
  g_calls.opened.push_back(userData + a1);
  return g_nextHandle;
}
// Encodes both arguments as userData * 1000 + handle, so userData 7 and handle 0 give 7000.
void Close(std::uint64_t userData, std::uint64_t handle) { g_calls.closed.push_back(userData * 1000 + handle); }
// Returns the sum of its three arguments so the forwarding of each is visible: Read(1, 2, 3) gives
// 6.
std::uint64_t Read(std::uint64_t handle, std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) {
  g_calls.handlesSeen.push_back(handle);
  return a1 + a2 + a3;
}
std::uint64_t Ten(std::uint64_t handle, std::uint64_t, std::uint64_t, std::uint64_t) {
  g_calls.handlesSeen.push_back(handle);
  return 10;
}

// Every method returns 0. The object only serves as a FopsFileV1 that the factory never made.
class Foreign final : public qirm::FopsFileV1 {
 public:
  std::uint64_t Read(std::uint64_t, std::uint64_t, std::uint64_t) noexcept override { return 0; }
  std::uint64_t Size(std::uint64_t, std::uint64_t, std::uint64_t) noexcept override { return 0; }
  std::uint64_t Operation2(std::uint64_t, std::uint64_t, std::uint64_t) noexcept override { return 0; }
  std::uint64_t Operation3(std::uint64_t, std::uint64_t, std::uint64_t) noexcept override { return 0; }
  std::uint64_t Operation4(std::uint64_t, std::uint64_t, std::uint64_t) noexcept override { return 0; }
  std::uint64_t Operation5(std::uint64_t, std::uint64_t, std::uint64_t) noexcept override { return 0; }
  std::uint64_t Operation6(std::uint64_t, std::uint64_t, std::uint64_t) noexcept override { return 0; }
  std::uint64_t Operation7(std::uint64_t, std::uint64_t, std::uint64_t) noexcept override { return 0; }
  std::uint64_t Operation8(std::uint64_t, std::uint64_t, std::uint64_t) noexcept override { return 0; }
  std::uint64_t Operation9(std::uint64_t, std::uint64_t, std::uint64_t) noexcept override { return 0; }
  std::uint64_t Operation10(std::uint64_t, std::uint64_t, std::uint64_t) noexcept override { return 0; }
};

TEST(FopsFactory, FilesForwardToTheCallersTableWithTheirHandle) {
  g_calls = {};
  FopsFunctionTable table{};
  table.operations[0] = &Read;
  table.operations[10] = &Ten;  // 1 to 9 left empty
  // 7 is the userData handed back to both Open and Close.
  CoreSdkLoaderFopsFactory factory(&Open, 7, &Close, table);
  table.operations[0] = nullptr;  // the factory keeps its own copy

  g_nextHandle = 0;  // a failing open still gives a file, with handle 0
  qirm::FopsFileV1* file = factory.Open(5, 0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Read(1, 2, 3), 6u);
  EXPECT_EQ(file->Size(0, 0, 0), 0u) << "an empty entry answers 0";
  EXPECT_EQ(file->Operation10(0, 0, 0), 10u);
  // Only the two non-empty entries ran, and each saw handle 0 from Open.
  EXPECT_EQ(g_calls.handlesSeen, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(g_calls.opened, (std::vector<std::uint64_t>{12}));

  Foreign foreign;
  factory.Close(&foreign);
  EXPECT_TRUE(g_calls.closed.empty()) << "an object the factory did not make";
  factory.Close(file);
  EXPECT_EQ(g_calls.closed, (std::vector<std::uint64_t>{7000}));
}

}  // namespace
