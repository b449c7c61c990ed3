/*
 * Tests ConfigureLocalDumps, IsForeignLocalDumpsKey and RemoveLocalDumps against per-program
 * sub-keys of the Windows Error Reporting LocalDumps key in the 64-bit view of HKEY_LOCAL_MACHINE.
 * The fixture creates six executables under C:\Program Files\Tarvex SDK inside a temporary system
 * root. Helpers write and read the registry directly, so each check sees the exact value and type
 * left behind. The cases cover which entries count as owned or foreign, the values written for
 * each dump setting, empty arguments, and removal by product ID.
 */
#include "health/local_dumps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "platform/registry/registry.h"
#include "platform/testing/temp_root.h"

namespace Velqa::Health::AppDumps {
namespace {

namespace fs = std::filesystem;
using Platform::Testing::TempSystemRoot;

constexpr wchar_t kKey[] = L"SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps";
constexpr wchar_t kWer[] = L"C:\\ProgramData\\Tarvex SDK WER";

class LocalDumpsTest : public ::testing::Test {
 protected:
  // The "*.exe" pattern finds these files. Their contents do not matter, and unins000.exe is
  // excluded by Programs().
  LocalDumpsTest() {
    const fs::path folder = m_root.DriveC() / "Program Files" / "Tarvex SDK";
    fs::create_directories(folder);
    for (const char* name : {"tarvex.exe", "crasher.exe", "unins000.exe", "foreign.exe", "cased.exe", "own.exe"})
      std::ofstream(folder / name) << "program";
  }
  static std::wstring Sub(const std::wstring& program) { return std::wstring(kKey) + L"\\" + program; }
  // The byte count includes the terminating NUL at 2 bytes per character: L"tvx-sdk" is written as
  // 16 bytes. KEY_WOW64_64KEY selects the 64-bit view whatever the test's bitness.
  static void SetText(const std::wstring& program, const wchar_t* name, const std::wstring& text,
                      DWORD type = REG_EXPAND_SZ) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, Sub(program).c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * 2));
    RegCloseKey(key);
  }
  static void SetDword(const std::wstring& program, const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, Sub(program).c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
  }
  // RRF_NOEXPAND returns REG_EXPAND_SZ text unexpanded, so it compares literally. A missing key or
  // value, or one of a non-string type, gives nullopt. The size is in bytes, so at most 1024 bytes
  // are read.
  static std::optional<std::wstring> Text(const std::wstring& program, const wchar_t* name, DWORD* type = nullptr) {
    wchar_t buffer[1024] = {};
    DWORD size = sizeof(buffer) / 2;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, Sub(program).c_str(), name,
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND | RRF_SUBKEY_WOW6464KEY, type, buffer,
                     &size) != ERROR_SUCCESS)
      return std::nullopt;
    return std::wstring(buffer);
  }
  // A missing value, or one that is not REG_DWORD, gives nullopt, so the tests can assert that a
  // value was deleted.
  static std::optional<DWORD> Dword(const std::wstring& program, const wchar_t* name) {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, Sub(program).c_str(), name, RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY,
                     nullptr, &value, &size) != ERROR_SUCCESS)
      return std::nullopt;
    return value;
  }
  // Reads sub-key names until enumeration fails, which happens at the end of the list. A missing
  // LocalDumps key gives an empty set.
  static std::set<std::wstring> Entries() {
    std::set<std::wstring> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
      wchar_t name[260];
      DWORD length = 260;
      if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.insert(name);
    }
    RegCloseKey(key);
    return names;
  }
  // Files only, with "unins000" excluded, so unins000.exe never gets an entry.
  static EnumerateOptions Programs() {
    EnumerateOptions options;
    options.includeFiles = true;
    options.excludePattern = L"unins000";
    return options;
  }
  TempSystemRoot m_root;
};

TEST_F(LocalDumpsTest, WritesOwnEntriesAndLeavesForeignOnes) {
  const std::wstring wer = kWer;
  SetText(L"foreign.exe", L"DumpFolder", wer);  // the WER folder itself, no trailing backslash
  SetText(L"cased.exe", L"DumpFolder", L"C:\\ProgramData\\TARVEX SDK WER\\1.0.0.0\\cased.exe");
  // This folder lies beneath the WER folder even with "old\.." in it, so the entry counts as
  // owned. Its value type, custom flags and dump count are expected to be replaced.
  SetText(L"own.exe", L"DumpFolder", wer + L"\\old\\..\\0.9\\own.exe", REG_SZ);
  SetDword(L"own.exe", L"CustomDumpFlags", 7);
  SetDword(L"own.exe", L"DumpCount", 3);

  // The trailing arguments are dump count, dump type and custom flags: 0, 1, 0 writes DumpType 1
  // and leaves no DumpCount or CustomDumpFlags, as the checks below show.
  ConfigureLocalDumps(wer, L"C:\\Program Files\\Tarvex SDK\\*.exe", Programs(), "1.2.3.4", "tvx-sdk", 0, 1, 0);

  DWORD type = 0;
  // The folder is the WER folder, then the version, then the program name, stored as
  // REG_EXPAND_SZ.
  EXPECT_EQ(Text(L"tarvex.exe", L"DumpFolder", &type), wer + L"\\1.2.3.4\\tarvex.exe");
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(Dword(L"tarvex.exe", L"DumpType"), 1u);
  // ProductID is plain REG_SZ; RemoveLocalDumps matches on it.
  EXPECT_EQ(Text(L"tarvex.exe", L"ProductID", &type), L"tvx-sdk");
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(Dword(L"tarvex.exe", L"CustomDumpFlags"), std::nullopt);
  EXPECT_EQ(Dword(L"tarvex.exe", L"DumpCount"), std::nullopt);
  EXPECT_EQ(Text(L"crasher.exe", L"DumpFolder"), wer + L"\\1.2.3.4\\crasher.exe");

  EXPECT_EQ(Text(L"own.exe", L"DumpFolder"), wer + L"\\1.2.3.4\\own.exe") << "below the WER folder: ours";
  EXPECT_EQ(Dword(L"own.exe", L"CustomDumpFlags"), std::nullopt);
  EXPECT_EQ(Dword(L"own.exe", L"DumpCount"), std::nullopt);
  // An entry pointing at the WER folder itself, or at a differently cased path, is foreign: its
  // folder is unchanged and no ProductID is added.
  EXPECT_EQ(Text(L"foreign.exe", L"DumpFolder"), wer);
  EXPECT_EQ(Text(L"foreign.exe", L"ProductID"), std::nullopt);
  EXPECT_EQ(Text(L"cased.exe", L"DumpFolder"), L"C:\\ProgramData\\TARVEX SDK WER\\1.0.0.0\\cased.exe");
  EXPECT_FALSE(Entries().count(L"unins000.exe"));

  // Either a full path or a bare program name identifies the entry. A trailing separator on the
  // WER folder is accepted, "/" matches "\", and case differences make an entry foreign. A missing
  // entry or an empty WER folder gives false.
  EXPECT_TRUE(IsForeignLocalDumpsKey(wer, L"C:\\Program Files\\Tarvex SDK\\foreign.exe"));
  EXPECT_TRUE(IsForeignLocalDumpsKey(wer + L"\\", L"cased.exe"));
  EXPECT_FALSE(IsForeignLocalDumpsKey(L"C:/ProgramData/Tarvex SDK WER/", L"tarvex.exe")) << "separators are one";
  EXPECT_FALSE(IsForeignLocalDumpsKey(wer, L"missing.exe"));
  EXPECT_FALSE(IsForeignLocalDumpsKey(L"", L"tarvex.exe"));

  // Dump type 0 keeps the custom flags; a dump count is written; no version gives "nodata".
  ConfigureLocalDumps(wer, L"C:\\Program Files\\Tarvex SDK\\tarvex.exe", Programs(), "", "tvx-sdk", 5, 0, 0x21);
  EXPECT_EQ(Text(L"tarvex.exe", L"DumpFolder"), wer + L"\\nodata\\tarvex.exe");
  EXPECT_EQ(Dword(L"tarvex.exe", L"CustomDumpFlags"), 0x21u);
  EXPECT_EQ(Dword(L"tarvex.exe", L"DumpCount"), 5u);
}

TEST_F(LocalDumpsTest, EmptyArgumentsAndNoProgramsTouchNothing) {
  const struct {
    const wchar_t* wer;
    const wchar_t* programs;
    const char* productId;
  } invalid[] = {{L"", L"C:\\Program Files\\Tarvex SDK\\*.exe", "tvx-sdk"},
                 {kWer, L"", "tvx-sdk"},
                 {kWer, L"C:\\Program Files\\Tarvex SDK\\*.exe", ""}};
  // An empty WER folder, program pattern or product ID each throw ERROR_INVALID_PARAMETER.
  for (const auto& c : invalid) {
    try {
      ConfigureLocalDumps(c.wer, c.programs, Programs(), "1.0", c.productId, 0, 1, 0);
      ADD_FAILURE() << "accepted an empty argument";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), static_cast<int>(ERROR_INVALID_PARAMETER));
    }
  }
  // The pattern matches no file, so the LocalDumps key itself is expected to stay absent.
  ConfigureLocalDumps(kWer, L"C:\\Program Files\\Tarvex SDK\\*.none", Programs(), "1.0", "tvx-sdk", 0, 1, 0);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ | KEY_WOW64_64KEY, &key), ERROR_FILE_NOT_FOUND)
      << "no programs: the key is not even made";
  // An empty product ID is refused as well.
  EXPECT_THROW(RemoveLocalDumps(""), std::system_error);
}

// Expected to be removed: a, d and g, where the match is exact and case-sensitive and either
// string type counts. Expected to be kept: b (case differs), e (no ProductID), f (a longer ID) and
// c (has a sub-key). RemoveLocalDumps must not throw on c.
TEST_F(LocalDumpsTest, RemoveDeletesExactlyTheProductsEntries) {
  SetText(L"a.exe", L"ProductID", L"tvx-sdk", REG_SZ);
  SetText(L"b.exe", L"ProductID", L"TVX-SDK", REG_SZ);
  SetText(L"c.exe", L"ProductID", L"tvx-sdk", REG_SZ);
  SetText(L"c.exe\\child", L"ProductID", L"x", REG_SZ);  // an entry with a sub-key cannot be deleted
  SetText(L"d.exe", L"ProductID", L"tvx-sdk", REG_EXPAND_SZ);
  SetDword(L"e.exe", L"DumpType", 1);
  SetText(L"f.exe", L"ProductID", L"tvx-sdk-2", REG_SZ);
  SetText(L"g.exe", L"ProductID", L"tvx-sdk", REG_SZ);

  RemoveLocalDumps("tvx-sdk");
  EXPECT_EQ(Entries(), (std::set<std::wstring>{L"b.exe", L"c.exe", L"e.exe", L"f.exe"}));
}

}  // namespace
}  // namespace Velqa::Health::AppDumps
