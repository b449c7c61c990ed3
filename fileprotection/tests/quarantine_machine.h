#pragma once
// A fresh machine for the quarantine's tests: the stand-in module bound from the
// build (or a test variant copied in its place), its quarantine folder, journal
// and configuration, and a file-operations table over the machine's files.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/di_objects.h"
#include "common/logging.h"
#include "engine/tests/engine_machine.h"
#include "fileprotection/quarantine.h"
#include "fileprotection/tests/rtp_machine.h"
#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/files/file.h"
#include "platform/testing/temp_root.h"

namespace QuarantineTesting {

namespace fs = std::filesystem;
using namespace Velqa::Quarantine;

// The table entries the module uses, over the machine's own file calls.
namespace Table {
struct File {
  const char* path;
  std::uint64_t pathLength;
  std::string name;
  HANDLE handle;
  bool deleteOnClose = false;
};
inline bool Open(void*, const char* path, void** file, std::uint32_t mode, std::uint32_t disposition,
                 std::uint32_t share, std::uint32_t attributes, std::uint32_t flags, std::uint32_t* error) {
  HANDLE handle = CreateFileW(Platform::FromUtf8(path).c_str(), mode, share, nullptr, disposition,
                              attributes | flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return *error = GetLastError(), false;
  auto* opened = new File{nullptr, 0, path, handle};
  opened->path = opened->name.c_str();
  opened->pathLength = opened->name.size();
  *file = opened;
  return *error = 0, true;
}
inline bool Read(void*, void* file, void* buffer, std::uint64_t size, std::uint64_t* done, std::uint32_t* error) {
  DWORD count = 0;
  if (!ReadFile(static_cast<File*>(file)->handle, buffer, static_cast<DWORD>(size), &count, nullptr))
    return *error = GetLastError(), false;
  return *done = count, *error = 0, true;
}
inline bool Write(void*, void* file, void* buffer, std::uint64_t size, std::uint64_t* done, std::uint32_t* error) {
  DWORD count = 0;
  if (!WriteFile(static_cast<File*>(file)->handle, buffer, static_cast<DWORD>(size), &count, nullptr))
    return *error = GetLastError(), false;
  return *done = count, *error = 0, true;
}
inline bool Close(void*, void** file) {
  auto* opened = static_cast<File*>(*file);
  CloseHandle(opened->handle);
  if (opened->deleteOnClose) DeleteFileW(Platform::FromUtf8(opened->name).c_str());
  delete opened;
  *file = nullptr;
  return true;
}
inline bool Remove(void*, void* file, std::uint32_t* error, std::uint64_t) {
  static_cast<File*>(file)->deleteOnClose = true;
  return *error = 0, true;
}
inline bool Seek(void*, void* file, std::int64_t offset, std::uint32_t origin, std::uint32_t* error) {
  LARGE_INTEGER distance{};
  distance.QuadPart = offset;
  if (!SetFilePointerEx(static_cast<File*>(file)->handle, distance, nullptr, origin))
    return *error = GetLastError(), false;
  return *error = 0, true;
}
}  // namespace Table

struct FileTable {
  struct Entry {
    void* context;
    void* function;
  } entries[27]{};
  FileTable() {
    entries[2].function = reinterpret_cast<void*>(&Table::Remove);
    entries[3].function = reinterpret_cast<void*>(&Table::Open);
    entries[4].function = reinterpret_cast<void*>(&Table::Read);
    entries[5].function = reinterpret_cast<void*>(&Table::Write);
    entries[6].function = reinterpret_cast<void*>(&Table::Close);
    entries[8].function = reinterpret_cast<void*>(&Table::Seek);
  }
};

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
    if (module == "quarantine.dll") return Platform::ToUtf8(Platform::ToWindowsPath(EngineTesting::BinFolder()));
    const fs::path folder = m_root.DriveC() / "modules" / module;
    fs::create_directories(folder);
    fs::copy_file(Platform::Testing::HelperProgram(module), folder / "quarantine.dll",
                  fs::copy_options::overwrite_existing);
    return Platform::ToUtf8(Platform::ToWindowsPath(folder));
  }
  std::shared_ptr<Quarantine> Bind(QuarantineStatus& status, const std::string& module = "quarantine.dll") {
    auto quarantine = std::make_shared<Quarantine>();
    status = quarantine->Initialize(kFolder, Logging::GetLogCallbacksV2(), &m_table, ModuleFolder(module), 0);
    return quarantine;
  }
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
    for (std::uint32_t i = 0; i < list.Count(); ++i) names.push_back(list[i].itemName);
    return names;
  }

  Platform::Testing::TempSystemRoot m_root;
  FileTable m_table;
};

}  // namespace QuarantineTesting
