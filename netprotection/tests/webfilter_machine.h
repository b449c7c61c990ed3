#pragma once
// A fresh machine for the web filter's tests: the stand-in module (or a test
// variant) in a module folder, its data folder, journal, state and triggers,
// and the settings stores inside the temporary system root.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/testing/json_value.h"
#include "common/testing/log_capture.h"
#include "engine/tests/engine_machine.h"
#include "platform/core/system_root.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"

namespace WebFilterTesting {

namespace fs = std::filesystem;
using Velqa::Testing::ParseJson;

class WebFilterMachine : public ::testing::Test {
 protected:
  WebFilterMachine() { Velqa::GetConfigStorage().SetFilePath(Platform::ToWindowsPath(m_root.Path() / "Tarvex.json")); }
  void TearDown() override { Velqa::Tarvex::DiObjects::Clear(); }

  fs::path DataFolder() const { return m_root.DriveC() / "ProgramData" / "WebFilter"; }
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
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (const auto& line : Journal())
      if (line.isMember("call")) calls.push_back(line["call"].asString());
    return calls;
  }
  Json::Value State() const { return ParseJson(EngineTesting::ReadFile(DataFolder() / "state.json")); }

  // A folder holding the module as "webfilter.dll": the installed stand-in or a variant beside the tests.
  std::wstring ModuleFolder(const std::string& variant = "") const {
    const fs::path folder = m_root.DriveC() / "Modules" / (variant.empty() ? "standin" : variant);
    fs::create_directories(folder);
    const fs::path source = variant.empty() ? EngineTesting::BinFolder() / "webfilter.dll"
                                            : Platform::Testing::HelperProgram(variant + ".dll");
    fs::copy_file(source, folder / "webfilter.dll", fs::copy_options::overwrite_existing);
    return Platform::ToWindowsPath(folder);
  }

  // Runs a trigger through the module and answers its outcome.
  Json::Value Trigger(const std::string& name, const std::string& json) const {
    const fs::path folder = DataFolder() / "trigger";
    fs::create_directories(folder);
    EngineTesting::WriteFile(folder / (name + ".tmp"), json);
    fs::rename(folder / (name + ".tmp"), folder / (name + ".json"));
    const fs::path result = folder / (name + ".result.json");
    for (int i = 0; i < 500 && !fs::exists(result); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ParseJson(EngineTesting::ReadFile(result));
  }

  size_t Logged(const std::string& text) const { return m_log.Count(text); }

  // Replaces "AppSettings.json"; the setting as the store reads it.
  void Settings(const std::string& json) const {
    fs::path host;
    Platform::ToHostPath(Velqa::GetAppSettingsStorage().FilePath(), host);
    fs::create_directories(host.parent_path());
    EngineTesting::WriteFile(host, json);
  }
  Json::Value Stored(const std::string& key) const { return Velqa::GetAppSettingsStorage().Get(key, Json::Value()); }

  Platform::Testing::TempSystemRoot m_root;
  Logging::Testing::LogCapture m_log;
};

}  // namespace WebFilterTesting
