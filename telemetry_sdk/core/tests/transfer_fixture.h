#pragma once
// Tests of the transfer engine and the protocols over it: each case runs in an
// installed copy, so the CA bundle and "Tarvex.json" lie beside it, and the
// library log is open at C:\Logs\Qov.log.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/core/system_root.h"
#include "platform/testing/installed_copy.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/tests/library_log.h"

namespace Velqa::Telemetry::Testing {

class TransferFixture : public Platform::Testing::InstalledCopyTest {
 protected:
  void SetUp() override {
    InstalledCopyTest::SetUp();
    if (!InCopy()) return;
    curl_global_init(CURL_GLOBAL_ALL);
    TelemetryLogWriter::Instance().Open(L"C:\\Logs\\Qov.log");
    State().caStore = CaStore::Cacert;
  }
  void TearDown() override {
    if (InCopy()) TelemetryLogWriter::Instance().Close();
  }

  static std::string LogBytes() {
    std::filesystem::path host;
    if (!Platform::ToHostPath(L"C:\\Logs\\Qov.log", host)) return {};
    std::ifstream in(host, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static bool Logged(const std::string& message) {
    for (const auto& line : LibraryLog::MessagesOf(LogBytes()))
      if (line == message) return true;
    return false;
  }
  static void WriteBundle(const std::string& pem) {
    std::ofstream(ProgramFolder() / "cabundle.pem", std::ios::binary | std::ios::trunc) << pem;
  }
};

}  // namespace Velqa::Telemetry::Testing
