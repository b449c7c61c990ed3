#pragma once
// A fresh machine with a started telemetry library for the report store's tests:
// working directory, local mutex, data-file key and log.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/core/handles.h"
#include "telemetry_sdk/core/crypto.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/report.h"
#include "telemetry_sdk/core/tests/library_log.h"
#include "telemetry_sdk/core/utils.h"

namespace Velqa::Telemetry::Testing {

class ReportStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetWorkingDirectory(L"C:\\ProgramData\\Telemetry");
    ASSERT_EQ(CreateGlobalMutex(), 0u);
    for (std::size_t i = 0; i < DataFileKey().size(); ++i) DataFileKey()[i] = static_cast<std::uint8_t>(7 * i + 1);
    // Until the library's start exists, the tests mark it started themselves.
    State().started = 2;
  }
  void TearDown() override {
    State().started = 0;
    ClearDataFileKey();
    for (HANDLE* mutex : {&State().localMutex, &State().globalMutex}) {
      if (*mutex) CloseHandle(*mutex);
      *mutex = nullptr;
    }
    State().workingDirectory.clear();
  }

  std::filesystem::path WorkingFolder() const { return log.root.DriveC() / "ProgramData" / "Telemetry"; }
  std::filesystem::path FolderOf(const TelemetryReport::Impl& report) const {
    return WorkingFolder() / Utils::ToNarrowString(Utils::GuidToString(report.id));
  }
  // A file of the machine, by its Windows path.
  std::filesystem::path Host(const std::string& windowsPath) const {
    std::string rest = windowsPath.substr(3);
    for (char& c : rest)
      if (c == '\\') c = '/';
    return log.root.DriveC() / rest;
  }
  static std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  // The plain content of an encrypted file.
  static std::string Decrypted(const std::filesystem::path& path) {
    const std::string bytes = ReadBytes(path);
    std::vector<std::uint8_t> buffer(bytes.begin(), bytes.end());
    EXPECT_EQ(DecryptBuffer(buffer), ErrorCode::Success) << path;
    return {buffer.begin(), buffer.end()};
  }
  static std::string Sha256Of(const std::string& bytes) {
    char hex[65] = {};
    EXPECT_EQ(Utils::Sha256Hex(bytes.data(), bytes.size(), hex), 0u);
    return hex;
  }
  // The manifest as stored, read by a second report object.
  ReportManifest Stored(const TelemetryReport::Impl& report) const {
    TelemetryReport::Impl again(0, 0);
    EXPECT_EQ(again.Load(report.id), ErrorCode::Success);
    return again.manifest;
  }

  // Whether a logged message starts with the text.
  bool Logged(const std::string& start) const {
    for (const auto& line : log.Messages())
      if (line.rfind(start, 0) == 0) return true;
    return false;
  }
  static std::string ReportTag(const TelemetryReport::Impl& report) {
    return Utils::Format("[Report %04X] ", unsigned{report.LogId()});
  }

  LibraryLog log;
};

}  // namespace Velqa::Telemetry::Testing
