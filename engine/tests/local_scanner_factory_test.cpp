/*
 * With the dependency registry cleared, CreateLocalScanner must return null and log the loader
 * failure exactly once.
 */
#include "engine/local_scanner_factory.h"

#include <gtest/gtest.h>

#include "common/di_objects.h"
#include "common/testing/log_capture.h"

namespace {

TEST(LocalScannerFactory, NoneWithoutARegisteredLoader) {
  Logging::Testing::LogCapture log;
  Velqa::Tarvex::DiObjects::Clear();
  EXPECT_EQ(Velqa::Tarvex::CreateLocalScanner(0), nullptr);
  EXPECT_EQ(log.Count("Could not load core loader"), 1u);
}

}  // namespace
