#include "common/path_normalization.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/conversion_exception.h"
#include "platform/testing/temp_root.h"
#include "platform/core/text.h"
#include "platform/windows.h"

using namespace Velqa;

namespace {

// Asks the platform for C:'s volume GUID path. The case below appends "dir" directly, so this path
// must end in a backslash.
std::wstring VolumeOfC() {
  wchar_t volume[MAX_PATH] = {};
  EXPECT_TRUE(GetVolumeNameForVolumeMountPointW(L"C:\\", volume, MAX_PATH));
  return volume;
}

struct PathCase {
  std::wstring input;
  std::wstring expected;
};

}  // namespace

// The machine has C: (\Device\HarddiskVolume3, Windows in C:\Windows) and no Q:.
TEST(PathNormalization, ExampleTable) {
  Platform::Testing::TempSystemRoot root;
  // Surrounding spaces and a newline are trimmed, and only blank input becomes empty. Forward
  // slashes and doubled separators collapse. An unmapped drive (Q:), a drive-relative path and a
  // rooted path without a drive come back unchanged, while a wildcard drive letter still gets the
  // prefix.
  const PathCase cases[] = {
      {L"C:/Windows//System32/", L"\\\\?\\C:\\Windows\\System32\\"},
      {L" c:\\temp\n", L"\\\\?\\c:\\temp"},
      {L"\\Device\\HarddiskVolume3\\Windows", L"\\\\?\\C:\\Windows"},
      {L"\\Device\\HarddiskVolume3", L"\\\\?\\C:\\"},
      {L"\\Device\\Mup\\server\\share\\f.txt", L"\\\\?\\UNC\\server\\share\\f.txt"},
      {L"\\Device\\Mup", L"\\\\?\\UNC\\"},
      {L"\\??\\C:\\x", L"\\\\?\\C:\\x"},
      {VolumeOfC() + L"dir", L"\\\\?\\C:\\dir"},
      {L"\\SystemRoot\\System32\\drivers", L"\\\\?\\C:\\Windows\\System32\\drivers"},
      {L"\\\\server\\share", L"\\\\?\\UNC\\server\\share"},
      {L"\\\\\\\\server\\share", L"\\\\?\\UNC\\server\\share"},
      {L"C:", L"\\\\?\\C:\\"},
      {L"Q:", L"Q:"},
      {L"C:dir", L"C:dir"},
      {L"\\dir\\file", L"\\dir\\file"},
      {L"relative\\path", L"relative\\path"},
      {L"*:\\dir\\file.exe", L"\\\\?\\*:\\dir\\file.exe"},
      {L"\\\\?\\C:\\x", L"\\\\?\\C:\\x"},
      {L"   ", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePath(c.input), c.expected) << Platform::ToUtf8(c.input);
}

TEST(PathNormalization, NativeFormsThatMatchNoDrive) {
  Platform::Testing::TempSystemRoot root;
  // Volume1 and Volume3 are both defined, so the test can show that Volume10 is not taken as
  // Volume1 by string prefix.
  Platform::WriteDriveTable({{L'C', DRIVE_FIXED, L"\\Device\\HarddiskVolume3", L"{c}"},
                             {L'D', DRIVE_FIXED, L"\\Device\\HarddiskVolume1", L"{d}"}});
  const PathCase cases[] = {
      {L"\\Device\\MupX\\a", L"\\Device\\MupX\\a"},
      {L"\\Device\\HarddiskVolume10\\x", L"\\Device\\HarddiskVolume10\\x"},
      {L"\\Device\\HarddiskVolume1\\x", L"\\\\?\\D:\\x"},
      {L"\\\\?\\Volume{no-drive}\\dir", L"\\\\?\\Volume{no-drive}\\dir"},
      {L"\\\\?\\Volume{d}\\dir", L"\\\\?\\D:\\dir"},
      {L"\\\\.\\PhysicalDrive0", L"\\\\?\\UNC\\.\\PhysicalDrive0"},
      {L"d:", L"\\\\?\\d:\\"},
      {L"?:", L"\\\\?\\?:\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePath(c.input), c.expected) << Platform::ToUtf8(c.input);
}

TEST(PathNormalization, RemoveLongPathPrefix) {
  const PathCase cases[] = {
      {L"\\\\?\\C:\\x", L"C:\\x"},
      {L"\\\\?\\UNC\\server\\share", L"\\\\server\\share"},
      {L"\\\\?\\UNC", L"\\\\"},
      {L"\\\\?\\UNCX\\a", L"\\\\?\\UNCX\\a"},
      {L"\\\\?\\Volume{GUID}\\x", L"\\\\?\\Volume{GUID}\\x"},
      {L"relative\\x", L"relative\\x"},
      {L"C:\\x", L"C:\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveLongPathPrefix(c.input), c.expected) << Platform::ToUtf8(c.input);
}

TEST(PathNormalization, ResolveOnDiskPathTakesStoredNames) {
  Platform::Testing::TempSystemRoot root;
  std::filesystem::create_directories(root.DriveC() / "Tools");
  const PathCase cases[] = {
      {L"c:\\WINDOWS\\system32\\NoSuchDir\\File.txt", L"c:\\Windows\\System32\\NoSuchDir\\File.txt"},
      {L"\\\\?\\C:\\windows\\SYSTEM32\\", L"C:\\Windows\\System32\\"},
      {L"C:/programdata", L"C:\\ProgramData"},
      {L"C:\\", L"C:\\"},
      {L"\\\\?\\C:\\", L"\\\\?\\C:\\"},
      {L"relative\\windows", L"relative\\windows"},
      // A pattern names no one entry: it and what follows stay as written.
      {L"C:\\T*\\windows", L"C:\\T*\\windows"},
      {L"C:\\windows\\Sys?em32", L"C:\\Windows\\Sys?em32"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveOnDiskPath(c.input), c.expected) << Platform::ToUtf8(c.input);
}

TEST(PathNormalization, FoldersAreNotCaseSensitive) {
  Platform::Testing::TempSystemRoot root;
  // The call answers false both for an existing folder and for a missing one.
  EXPECT_FALSE(QueryFileInformationNt(L"C:\\Windows"));
  EXPECT_FALSE(QueryFileInformationNt(L"C:\\NoSuchFolder"));
}

TEST(PathNormalization, ExpansionGrowsItsBufferOnce) {
  Platform::Testing::TempSystemRoot root;
  const std::wstring longValue(300, L'v');
  ASSERT_TRUE(SetEnvironmentVariableW(L"TVX_LONG_VALUE", longValue.c_str()));
  // The long value must be expanded in full, with the text around it kept.
  EXPECT_EQ(ExpandEnvironmentVariables("a%TVX_LONG_VALUE%b"), "a" + std::string(300, 'v') + "b");
  // An undefined variable stays as written, percent signs included. Invalid UTF-8 input throws
  // ConversionException.
  EXPECT_EQ(ExpandEnvironmentVariables("%TVX_NOT_DEFINED_HERE%"), "%TVX_NOT_DEFINED_HERE%");
  EXPECT_EQ(ExpandEnvironmentVariables("%SystemDrive%\\x"), "C:\\x");
  EXPECT_THROW(ExpandEnvironmentVariables("\xC3\x28"), ConversionException);
  SetEnvironmentVariableW(L"TVX_LONG_VALUE", nullptr);
}

TEST(DosDevice, DriveLettersInBitOrder) {
  EXPECT_EQ(GetDriveLetters([] { return DWORD{0}; }), std::vector<wchar_t>{});
  // 0x80000005 has bits 0, 2 and 31 set, giving A, C and the character 31 past A. Letters follow
  // bit order with no cap at Z.
  EXPECT_EQ(GetDriveLetters([] { return DWORD{0x80000005}; }), (std::vector<wchar_t>{L'A', L'C', L'A' + 31}));
  // An empty std::function is called as it is, so it throws std::bad_function_call.
  EXPECT_THROW(GetDriveLetters(DriveMaskQuery()), std::bad_function_call);
}

TEST(DosDevice, DeviceNameBufferDoublesOnlyWhenTooSmall) {
  std::vector<DWORD> sizes;
  // Answers like QueryDosDeviceW for a name needing 700 characters.
  auto query = [&](LPCWSTR name, LPWSTR target, DWORD max) -> DWORD {
    sizes.push_back(max);
    if (std::wstring(name) != L"C:") {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    // The device name is 8 + 690 = 698 characters, and the two terminating nulls bring it to 700.
    const std::wstring device = L"\\Device\\" + std::wstring(690, L'x');
    if (max < device.size() + 2) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    std::wmemcpy(target, device.c_str(), device.size());
    target[device.size()] = target[device.size() + 1] = L'\0';
    return static_cast<DWORD>(device.size() + 2);
  };
  EXPECT_EQ(QueryDosDeviceName(L"C:", query), L"\\Device\\" + std::wstring(690, L'x'));
  // Buffers of 260 and 520 are too small, so the size doubles twice to 1040, which holds the 700.
  EXPECT_EQ(sizes, (std::vector<DWORD>{260, 520, 1040}));
  sizes.clear();
  EXPECT_EQ(QueryDosDeviceName(L"Q:", query), L"");
  // An error other than ERROR_INSUFFICIENT_BUFFER ends the query after one call with an empty
  // result.
  EXPECT_EQ(sizes, std::vector<DWORD>{260});
  EXPECT_THROW(QueryDosDeviceName(L"C:", DosDeviceQuery()), std::bad_function_call);

  // The platform's own answer, with a table entry and the real call.
  Platform::Testing::TempSystemRoot root;
  // QueryDosDeviceW itself, answering from the emulated drive table, gives C:'s device.
  EXPECT_EQ(QueryDosDeviceName(L"C:", QueryDosDeviceW), L"\\Device\\HarddiskVolume3");
}

TEST(DosDevice, MapDevicePathNeedsASeparatorAfterTheDevice) {
  // Bits 2 and 3 select drives C and D.
  auto drives = [] { return DWORD{(1u << 2) | (1u << 3)}; };
  auto devices = [](LPCWSTR name, LPWSTR target, DWORD max) -> DWORD {
    // C maps to Volume1 and D to Volume10, so C's device name is a string prefix of D's.
    const std::wstring device = name[0] == L'C' ? L"\\Device\\HarddiskVolume1" : L"\\Device\\HarddiskVolume10";
    if (max < device.size() + 2) return 0;
    std::wmemcpy(target, device.c_str(), device.size());
    target[device.size()] = target[device.size() + 1] = L'\0';
    return static_cast<DWORD>(device.size() + 2);
  };
  // A match needs the device name to end the path or to be followed by a separator. Volume10\x
  // therefore goes to D, not to C with a stray 0, and Volume11 matches neither drive.
  const PathCase cases[] = {
      {L"\\Device\\HarddiskVolume10\\x", L"D:\\x"},
      {L"\\Device\\HarddiskVolume1\\x", L"C:\\x"},
      {L"\\Device\\HarddiskVolume1", L"C:"},
      {L"\\Device\\HarddiskVolume11", L"\\Device\\HarddiskVolume11"},
  };
  for (const auto& c : cases) {
    std::wstring path = c.input;
    MapDevicePathToDrive(path, drives, devices);
    EXPECT_EQ(path, c.expected) << Platform::ToUtf8(c.input);
  }
}
