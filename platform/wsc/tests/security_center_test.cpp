/*
 * Checks the product store against a fresh TempSystemRoot in each test. It covers registering,
 * replacing, pausing and removing products as Products() reports them, and the ERROR_NOT_FOUND
 * answer for a name that was never registered.
 */
#include "platform/wsc/security_center.h"

#include <gtest/gtest.h>

#include "platform/core/last_error.h"
#include "platform/core/win_errors.h"
#include "platform/testing/temp_root.h"

namespace {

using namespace Platform::SecurityCenter;

TEST(SecurityCenter, ProductsFollowRegisterPauseAndUnregister) {
  Platform::Testing::TempSystemRoot root;
  EXPECT_TRUE(Products().empty());
  ASSERT_TRUE(RegisterProduct({"Tarvex", "C:\\old.exe", 1, ProductState::Paused}));
  // Registering again replaces the entry and reports again.
  ASSERT_TRUE(RegisterProduct({"Tarvex", "C:\\wsc_repair.exe", 1700000000, ProductState::Reporting}));
  ASSERT_TRUE(RegisterProduct({"Other", "", 0, ProductState::Reporting}));
  ASSERT_TRUE(SetProductState("Tarvex", ProductState::Paused));
  auto products = Products();
  ASSERT_EQ(products.size(), 2u);
  // The replaced Tarvex entry keeps its first place, ahead of Other, and carries the second
  // registration's fields.
  EXPECT_EQ(products[0].repairPath, "C:\\wsc_repair.exe");
  EXPECT_EQ(products[0].installTime, 1700000000);
  EXPECT_EQ(products[0].state, ProductState::Paused);
  ASSERT_TRUE(UnregisterProduct("Tarvex"));
  ASSERT_EQ(Products().size(), 1u);
  EXPECT_EQ(Products()[0].name, "Other");
}

TEST(SecurityCenter, AnUnknownProductIsNotFound) {
  Platform::Testing::TempSystemRoot root;
  EXPECT_FALSE(SetProductState("Tarvex", ProductState::Paused));
  // The failure shows in the last error as well as in the false result.
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  EXPECT_FALSE(UnregisterProduct("Tarvex"));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
}

}  // namespace
