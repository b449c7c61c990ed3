/*
 * Tests AutoLogger's registry handling against a temporary system root, reading the values back
 * with plain registry calls. Registering writes the session's values and a provider subkey, and
 * unregistering removes the key, logging differently the second time. Relative log paths are
 * refused before anything is written. IsRegistered is shown to depend on the type of "Start", not
 * its value, and FormatGuid's text form is checked.
 */
#include "health/auto_logger.h"

#include <gtest/gtest.h>

#include <string>

#include "common/string_utils.h"
#include "common/testing/log_capture.h"
#include "platform/testing/temp_root.h"

namespace Velqa::Tarvex {
namespace {

// The key under HKLM where the session named "S1" is described.
const std::wstring kSessionKey = L"SYSTEM\\CurrentControlSet\\Control\\WMI\\Autologger\\S1";

bool KeyExists(const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// The value starts non-zero, so a read that fails and leaves it untouched cannot pass for an
// expected 0.
DWORD Dword(const std::wstring& key, const wchar_t* name) {
  DWORD value = 0xDEAD, size = sizeof value;
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size), 0)
      << WideToUtf8(name);
  return value;
}

// The size is in bytes (1024 for 512 wide chars). The zeroed buffer makes a failed read return an
// empty string.
std::wstring Text(const std::wstring& key, const wchar_t* name) {
  wchar_t buffer[512]{};
  DWORD size = sizeof buffer;
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size), 0);
  return buffer;
}

AutoLoggerConfig SessionS1() {
  AutoLoggerConfig config;
  config.sessionName = "S1";
  config.sessionGuid = {0x7B2C8F4A, 0xE1D3, 0x4A5B, {0x9C, 0x6E, 0x8F, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};
  config.logFilePath = L"C:\\Windows\\SystemTemp\\S1.etl";
  config.logFileMode = 2;
  config.maximumFileSize = 5;
  config.bufferSize = 64;
  config.minimumBuffers = 4;
  config.maximumBuffers = 16;
  config.flushTimer = 5;
  config.configVersion = 2;
  // Given in lower case: the key is named in upper case.
  config.providers.push_back({{0xacb3d9bc, 0x3e5f, 0x4732, {0x98, 0xa3, 0xbc, 0x54, 0x6f, 0xd5, 0x6e, 0xdd}}, 3, 0x800000});
  return config;
}

TEST(AutoLogger, RegistersTheWholeDescriptionAndRemovesIt) {
  Platform::Testing::TempSystemRoot root;
  Logging::Testing::LogCapture log;
  ASSERT_TRUE(AutoLogger::Register(SessionS1()));
  EXPECT_EQ(Text(kSessionKey, L"Guid"), L"{7B2C8F4A-E1D3-4A5B-9C6E-8F1A2B3C4D5E}");
  EXPECT_EQ(Text(kSessionKey, L"FileName"), L"C:\\Windows\\SystemTemp\\S1.etl");
  const struct {
    const wchar_t* name;
    DWORD value;
  } numbers[] = {{L"LogFileMode", 2},    {L"MaximumFileSize", 5}, {L"BufferSize", 64},   {L"MinimumBuffers", 4},
                 {L"MaximumBuffers", 16}, {L"FlushTimer", 5},      {L"ConfigVersion", 2}, {L"Start", 1}};
  // "Start" is not part of the config, yet Register writes it as 1.
  for (const auto& number : numbers) EXPECT_EQ(Dword(kSessionKey, number.name), number.value) << WideToUtf8(number.name);
  const std::wstring provider = kSessionKey + L"\\{ACB3D9BC-3E5F-4732-98A3-BC546FD56EDD}";
  EXPECT_EQ(Dword(provider, L"Enabled"), 1u);
  EXPECT_EQ(Dword(provider, L"EnableLevel"), 3u);
  // The keyword mask is stored as a 64-bit REG_QWORD, so it is read into a ULONGLONG.
  ULONGLONG mask = 0;
  DWORD type = 0, size = sizeof mask;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, provider.c_str(), L"MatchAnyKeyword", RRF_RT_REG_QWORD, &type, &mask,
                         &size),
            0);
  EXPECT_EQ(mask, 0x800000u);
  EXPECT_EQ(log.Count("ETL: Registering provider {ACB3D9BC-3E5F-4732-98A3-BC546FD56EDD}"), 1u);
  EXPECT_EQ(log.Count("ETL: Successfully registered AutoLogger session 'S1'"), 1u);

  EXPECT_TRUE(AutoLogger::IsRegistered("S1"));
  EXPECT_EQ(AutoLogger::GetConfigVersion("S1"), 2u);
  AutoLogger::Unregister("S1");
  EXPECT_FALSE(KeyExists(kSessionKey));
  EXPECT_FALSE(AutoLogger::IsRegistered("S1"));
  // Once unregistered, the version reads as 0, and the failed read is logged exactly once.
  EXPECT_EQ(AutoLogger::GetConfigVersion("S1"), 0u);
  EXPECT_EQ(log.Count("ETL: Error reading config version for 'S1'"), 1u);

  // The log is cleared so the checks below see only the second, redundant Unregister.
  log.Clear();
  AutoLogger::Unregister("S1");
  EXPECT_EQ(log.Count("ETL: AutoLogger 'S1' was not registered"), 1u);
  // Only the "was not registered" line may have another level; every other line must be
  // Information.
  for (const auto& line : log.Lines())
    if (line.message.find("was not registered") == std::string::npos)
      EXPECT_EQ(line.level, Logging::LogSeverity::Information) << line.message;
}

TEST(AutoLogger, ARelativePathIsRefusedBeforeAnyKeyIsWritten) {
  Platform::Testing::TempSystemRoot root;
  Logging::Testing::LogCapture log;
  auto config = SessionS1();
  config.logFilePath = L"TvxTrace.etl";
  EXPECT_FALSE(AutoLogger::Register(config));
  // The refusal happens before any registry write, so the session key never appears.
  EXPECT_FALSE(KeyExists(kSessionKey));
  EXPECT_EQ(log.Count("ETL: Rejecting non-absolute log file path for AutoLogger session 'S1'"), 1u);
}

TEST(AutoLogger, OnlyAKeyWithANumericStartIsRegistered) {
  Platform::Testing::TempSystemRoot root;
  ASSERT_TRUE(AutoLogger::Register(SessionS1()));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionKey.c_str(), 0, KEY_SET_VALUE, &key), 0);
  const DWORD zero = 0;
  const wchar_t text[] = L"1";
  const struct {
    const char* what;
    DWORD type;
    const BYTE* data;
    DWORD size;
    bool registered;
  } cases[] = {
      {"Start 0", REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof zero, true},
      {"Start as text", REG_SZ, reinterpret_cast<const BYTE*>(text), 4, false},
      {"no Start", REG_NONE, nullptr, 0, false},
  };
  for (const auto& c : cases) {
    // The cases run in order on the same key, and the last one deletes the value instead of
    // writing it.
    if (c.data)
      ASSERT_EQ(RegSetValueExW(key, L"Start", 0, c.type, c.data, c.size), 0);
    else
      ASSERT_EQ(RegDeleteValueW(key, L"Start"), 0);
    EXPECT_EQ(AutoLogger::IsRegistered("S1"), c.registered) << c.what;
  }
  RegCloseKey(key);
}

TEST(AutoLogger, GuidText) {
  // FormatGuid gives upper-case hex, braces and the 8-4-4-4-12 grouping.
  EXPECT_EQ(FormatGuid({0x75FE3017, 0xEC86, 0x4446, {0xBF, 0xB8, 0xE9, 0x93, 0x8B, 0xA7, 0x45, 0x00}}),
            "{75FE3017-EC86-4446-BFB8-E9938BA74500}");
}

}  // namespace
}  // namespace Velqa::Tarvex
