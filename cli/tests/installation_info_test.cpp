#include "cli/installation_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/registry_value.h"
#include "platform/processes/os_version.h"
#include "platform/registry/registry.h"
#include "platform/testing/child_process.h"
#include "platform/testing/installed_copy.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using Platform::Testing::TempSystemRoot;
using Record = std::map<std::string, std::string>;

fs::path ProgramFolder(const TempSystemRoot& root) { return root.DriveC() / "Program Files" / "Tarvex SDK"; }

// The record as the probe program reports it, installed into the machine
// without a version of its own.
Record Probe(const TempSystemRoot& root) {
  fs::create_directories(ProgramFolder(root));
  const fs::path program = ProgramFolder(root) / "probe.exe";
  if (!fs::exists(program)) fs::copy_file(Platform::Testing::HelperProgram("installation_info_probe"), program);
  const auto self = fs::read_symlink("/proc/self/exe").parent_path();
  ::setenv("LD_LIBRARY_PATH", (self.string() + ":" + (self / "../bin").string()).c_str(), 1);
  Platform::Testing::ChildProcess probe(program, {});
  ::unsetenv("LD_LIBRARY_PATH");
  Record record;
  // Lines without '=' are ignored. A key that appears twice keeps its last value.
  for (std::string line; probe.ReadLine(line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) record[line.substr(0, equals)] = line.substr(equals + 1);
  }
  EXPECT_EQ(probe.Wait(), 0);
  return record;
}

// The CurrentVersion key is created if it is absent. A null edition deletes EditionID so the probe
// finds none.
void SetEdition(const char* edition) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (edition)
    Velqa::WriteRegistryValue(key, "EditionID", edition);
  else
    RegDeleteValueW(key, L"EditionID");
  RegCloseKey(key);
}

TEST(InstallationInfo, FreshInstallationIsReadWithoutCreatingAnId) {
  TempSystemRoot root;
  EXPECT_EQ(Probe(root), (Record{{"OS bitness", "x64"},
                                 {"OS type", "Client"},
                                 {"TVX bitness", "x64"},
                                 {"Tvx Version", "0.0.0.0"},
                                 {"Unique ID", "N/A"}}));
  EXPECT_FALSE(fs::exists(ProgramFolder(root) / "Tarvex.json")) << "the record never creates an id";

  Platform::Testing::WriteFileNow(ProgramFolder(root) / "Tarvex.json", R"({"UniqueId": "not-an-id"})");
  EXPECT_EQ(Probe(root)["Unique ID"], "not-an-id") << "read as stored, unchecked";
}

TEST(InstallationInfo, EditionDecidesTheOsType) {
  const struct {
    BYTE productType;
    const char* edition;
    const char* expected;
  } cases[] = {
      {VER_NT_SERVER, "ServerStandard", "Server"},
      {VER_NT_WORKSTATION, "Professional", "Client"},
      // A server that cannot tell its edition: only that entry falls back.
      {VER_NT_SERVER, nullptr, "N/A"},
  };
  for (const auto& c : cases) {
    TempSystemRoot root;
    // Only the product type differs between cases. The version numbers are the same in each one.
    Platform::WriteOsVersion({10, 0, 20348, 0, 0, c.productType});
    SetEdition(c.edition);
    const Record record = Probe(root);
    EXPECT_EQ(record.at("OS type"), c.expected) << (c.edition ? c.edition : "(no edition)");
    EXPECT_EQ(record.at("OS bitness"), "x64");
  }
}

}  // namespace
