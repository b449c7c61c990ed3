/*
 * Builds a fresh machine for each quarantine test inside a temporary system root. It binds the
 * quarantine module to a fixed quarantine folder: either the build's own module, or a named helper
 * program copied in under the module's file name. The module also gets a file-operations table
 * built over a real-time protection binding. Host maps a Windows path into the temporary root, and
 * Put, Config and Journal all reach the disk through it or through DataFolder. TearDown clears the
 * dependency registry, so the registrations one test makes are gone before the next test starts.
 */
#pragma once
// A fresh machine for the quarantine's tests: the stand-in module bound from the
// build (or a test variant copied in its place), its quarantine folder, journal
// and configuration, and the file-operations table over the real-time stand-in.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/di_objects.h"
#include "common/logging.h"
#include "engine/tests/engine_machine.h"
#include "fileprotection/file_operations.h"
#include "fileprotection/quarantine.h"
#include "fileprotection/realtime_protection_sdk.h"
#include "fileprotection/tests/rtp_machine.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/testing/temp_root.h"

namespace QuarantineTesting {

namespace fs = std::filesystem;
using namespace Velqa::Quarantine;

inline const char* kFolder = "C:\\ProgramData\\Tarvex\\quarantine";

class QuarantineMachine : public ::testing::Test {
 protected:
  void TearDown() override { Velqa::Tarvex::DiObjects::Clear(); }

  fs::path Host(const std::string& windowsPath) const {
    fs::path host;
    Platform::ToHostPath(Platform::FromUtf8(windowsPath), host);
    return host;
  }
  // Writes a machine file, its folders first.
  void Put(const std::string& windowsPath, const std::string& content) const {
    fs::create_directories(Host(windowsPath).parent_path());
    EngineTesting::WriteFile(Host(windowsPath), content);
  }
  fs::path DataFolder() const { return m_root.DriveC() / "ProgramData" / "Quarantine"; }
  fs::path Folder() const { return Host(kFolder); }
  void Config(const std::string& json) const {
    fs::create_directories(DataFolder());
    EngineTesting::WriteFile(DataFolder() / "config.json", json);
  }
  // Each journal line is parsed as one JSON object, and only lines whose "call" member equals the
  // given name are kept. If the journal file does not exist, the stream reads nothing and the
  // result is empty.
  std::vector<Json::Value> Journal(const std::string& call) const {
    std::vector<Json::Value> lines;
    std::ifstream in(DataFolder() / "journal.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json::Value value = RtpTesting::ParseJson(line);
      if (value["call"].asString() == call) lines.push_back(value);
    }
    return lines;
  }
  // A folder holding `module` (a build output) under the name "quarantine.dll".
  std::string ModuleFolder(const std::string& module) const {
    // The default module is used where the build placed it. Any other module is copied into its
    // own folder and renamed, so Initialize finds it under the expected file name.
    // overwrite_existing lets a test bind the same variant twice.
    if (module == "quarantine.dll") return Platform::ToUtf8(Platform::ToWindowsPath(EngineTesting::BinFolder()));
    const fs::path folder = m_root.DriveC() / "modules" / module;
    fs::create_directories(folder);
    fs::copy_file(Platform::Testing::HelperProgram(module), folder / "quarantine.dll",
                  fs::copy_options::overwrite_existing);
    return Platform::ToUtf8(Platform::ToWindowsPath(folder));
  }
  std::shared_ptr<Quarantine> Bind(QuarantineStatus& status, const std::string& module = "quarantine.dll") {
    auto quarantine = std::make_shared<Quarantine>();
    // The module gets the Windows-form quarantine folder, the logging callbacks, the table owned
    // by this fixture and flags 0. The status goes back to the caller through the reference.
    status = quarantine->Initialize(kFolder, Logging::GetLogCallbacksV2(), &m_table, ModuleFolder(module), 0);
    return quarantine;
  }
  // A convenience overload for tests that expect binding to succeed: a nonzero status is reported
  // as a test failure, but the object is still returned.
  std::shared_ptr<Quarantine> Bind(const std::string& module = "quarantine.dll") {
    QuarantineStatus status = 0;
    auto quarantine = Bind(status, module);
    EXPECT_EQ(status, 0u);
    return quarantine;
  }
  // The module's items, by name.
  std::vector<std::string> ItemNames(IQuarantine& quarantine) const {
    QuarantineItemList list;
    EXPECT_EQ(quarantine.GetItems(list), 0u);
    std::vector<std::string> names;
    // The list is indexed from 0 to Count()-1, and only the item names are kept, in the module's
    // order.
    for (std::uint32_t i = 0; i < list.Count(); ++i) names.push_back(list[i].itemName);
    return names;
  }

  Platform::Testing::TempSystemRoot m_root;
  // Declaration order matters here. m_root is built first, then m_rtp, and m_table is built last
  // because it takes m_rtp.get(); moving m_table above m_rtp would hand the table a null binding.
  std::shared_ptr<RtpTesting::RealtimeProtectionSDK> m_rtp = std::make_shared<RtpTesting::RealtimeProtectionSDK>(
      RtpTesting::ModulePath("onaccess.dll"));
  Velqa::FileOperationsTableV2 m_table = Velqa::FileOperations::BuildFileOperationsTable(m_rtp.get());
};

}  // namespace QuarantineTesting
