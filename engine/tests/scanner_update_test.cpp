/*
 * Checks the translation of update-library codes into Status, with their names and texts, and that
 * the update operations answer CoreInternalError when given no update object.
 */
#include "engine/scanner_update.h"

#include <gtest/gtest.h>

namespace {

using namespace Velqa::CoreSdk::Update;

TEST(ScannerUpdateStatus, LibraryStatusesTranslateWithTheirNamesAndTexts) {
  struct Case {
    std::uint32_t library;
    Status status;
    const char* name;
    const char* text;
  } cases[] = {
      {0, Status::Success, "Success", "successful"},
      {1, Status::InvalidParam, "InvalidParam", "invalid param"},
      {2, Status::OutOfMemory, "OutOfMemory", "out of memory"},
      {3, Status::ApiMismatch, "ApiMismatch", "api mismatch"},
      {4, Status::NetworkError, "NetworkError", "network error"},
      {5, Status::FileError, "FileError", "generic file read / write error"},
      {6, Status::UpdateServerError, "UpdateServerError", "update server error"},
      {7, Status::LocalScannerError, "LocalScannerError", "local scanner error"},
      {8, Status::MissingModule, "MissingModule", "local scanner engine modules missing"},
      {9, Status::CoreInternalError, "CoreInternalError", "core internal error"},
      {12, Status::CoreInternalError, "CoreInternalError", "core internal error"},
  };
  // Codes 0 through 9 map one to one; 12 lies past them and also becomes CoreInternalError, the
  // same as 9.
  for (const auto& c : cases) {
    EXPECT_EQ(ToUpdateStatus(c.library), c.status) << c.library;
    EXPECT_EQ(UpdateStatusName(ToUpdateStatus(c.library)), c.name) << c.library;
    EXPECT_EQ(ScannerUpdateStatusToString(ToUpdateStatus(c.library)), c.text) << c.library;
  }
  // A Status value outside the enumerators is named by its number and described as "unknown
  // status".
  EXPECT_EQ(UpdateStatusName(static_cast<Status>(10)), "10");
  EXPECT_EQ(ScannerUpdateStatusToString(static_cast<Status>(10)), "unknown status");
}

TEST(ScannerUpdateStatus, OperationsWithoutUpdateObjectAnswerCoreInternalError) {
  bool updated = true;
  RepairLocalScannerModulesDirectoriesFlags flags = 9;
  // With null objects every call returns CoreInternalError, and Update still clears updated from
  // its initial true.
  EXPECT_EQ(ScannerUpdate::Update(nullptr, nullptr, 3, 0, "", "", updated, nullptr), Status::CoreInternalError);
  EXPECT_FALSE(updated);
  EXPECT_EQ(ScannerUpdate::RepairLocalScannerModulesDirectories(nullptr, nullptr, "", "", flags, 0, nullptr),
            Status::CoreInternalError);
  EXPECT_EQ(ScannerUpdate::CleanupLocalScannerModulesDirectories(nullptr, nullptr), Status::CoreInternalError);
}

}  // namespace
