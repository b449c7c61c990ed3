#pragma once
// A fresh machine in which a test starts and stops the telemetry library itself:
// the working directory C:\ProgramData\Telemetry, the log in C:\Logs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/testing/temp_root.h"
#include "telemetry_sdk/core/library.h"
#include "telemetry_sdk/core/tests/library_config.h"
#include "telemetry_sdk/core/tests/library_log.h"
#include "telemetry_sdk/core/utils.h"

namespace Velqa::Telemetry::Testing {

class StartedLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { config = DevelLibraryConfig(); }
  void TearDown() override { Uninit(); }

  std::filesystem::path WorkingFolder() const { return root.DriveC() / "ProgramData" / "Telemetry"; }
  std::vector<std::string> Messages() const {
    std::ifstream in(root.DriveC() / "Logs" / "Qov.log", std::ios::binary);
    return LibraryLog::MessagesOf({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  }
  std::size_t CountStarting(const std::string& start) const {
    std::size_t count = 0;
    for (const auto& line : Messages()) count += line.rfind(start, 0) == 0 ? 1 : 0;
    return count;
  }
  // The report folders in the working directory.
  std::vector<std::string> ReportFolders() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(WorkingFolder(), error))
      if (entry.is_directory()) names.push_back(entry.path().filename().string());
    return names;
  }

  Platform::Testing::TempSystemRoot root;
  InitConfig config;
};

}  // namespace Velqa::Telemetry::Testing
