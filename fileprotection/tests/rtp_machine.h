#pragma once
// A fresh machine for the real-time module's tests: the stand-in module (or
// one of its test variants) bound from the build, its data folder, journal and
// configuration, and the machine models it writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/di_objects.h"
#include "common/telemetry_reporter.h"
#include "common/testing/json_value.h"
#include "engine/tests/engine_machine.h"
#include "fileprotection/realtime_protection_sdk.h"
#include "platform/core/system_root.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"

namespace RtpTesting {

namespace fs = std::filesystem;
using Velqa::RealtimeProtection::CppLoader::RealtimeProtectionSDK;

// The stand-in and its setup tool beside the program, the variants beside the tests.
inline fs::path ModuleHost(const std::string& name) {
  const bool installed = name == "onaccess.dll" || name == "onaccess_setup.exe";
  return installed ? EngineTesting::BinFolder() / name : Platform::Testing::HelperProgram(name);
}
inline std::wstring ModulePath(const std::string& name) { return Platform::ToWindowsPath(ModuleHost(name)); }

using Velqa::Testing::ParseJson;

// Collects the telemetry events sent, errors and warnings alike.
class Warnings : public Velqa::ITelemetryReporter {
 public:
  void ReportError(const std::string& message, const Velqa::TelemetryProperties&) override { sent.push_back(message); }
  void ReportWarning(const std::string& message, const Velqa::TelemetryProperties&, bool) override {
    sent.push_back(message);
  }
  std::vector<std::string> sent;
};

class RtpMachine : public ::testing::Test {
 protected:
  void TearDown() override { Velqa::Tarvex::DiObjects::Clear(); }

  fs::path DataFolder() const { return m_root.DriveC() / "ProgramData" / "Onaccess"; }
  fs::path Host(const std::string& windowsPath) const {
    fs::path host;
    Platform::ToHostPath(std::wstring(windowsPath.begin(), windowsPath.end()), host);
    return host;
  }
  void Config(const std::string& json) const {
    fs::create_directories(DataFolder());
    EngineTesting::WriteFile(DataFolder() / "config.json", json);
  }
  // Journal lines, only the export calls named `call` when given.
  std::vector<Json::Value> Journal(const std::string& call = "") const {
    std::vector<Json::Value> lines;
    std::ifstream in(DataFolder() / "journal.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json::Value value = ParseJson(line);
      if (call.empty() || value["call"].asString() == call) lines.push_back(value);
    }
    return lines;
  }
  std::shared_ptr<RealtimeProtectionSDK> Bind(const std::string& name = "onaccess.dll") const {
    return std::make_shared<RealtimeProtectionSDK>(ModulePath(name));
  }

  Platform::Testing::TempSystemRoot m_root;
};

}  // namespace RtpTesting
