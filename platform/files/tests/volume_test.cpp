/*
 * Checks the drive table behind the Windows volume calls. A machine with no table gets one fixed
 * drive C. A written table shows up in the drive mask, device names, volume names and path lists.
 * A malformed table makes calls fail with ERROR_INVALID_DATA, and serial numbers are drawn once
 * and stored back. Each test starts from a temporary system root, and the helpers turn a failing
 * call into "<code>" so expected errors sit in the same case tables as expected results.
 */
#include "platform/files/volume.h"

#include <gtest/gtest.h>

#include <fstream>
#include <tuple>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace {

// Matches the volume id of the default table in ReadDriveTable; as a volume path it is 49
// characters long, which the size cases below rely on.
const std::wstring kVolumeC = L"\\\\?\\Volume{3b5a0c1e-7d24-4f6a-9c41-0c0000000003}\\";

// Prefills with '#' so any position the call did not write stays visible; on success it checks the
// two trailing nulls and returns the device text without them.
std::wstring Device(const wchar_t* name, DWORD size = 260) {
  std::wstring buffer(size, L'#');
  const DWORD n = QueryDosDeviceW(name, buffer.data(), size);
  if (n == 0) return L"<" + std::to_wstring(GetLastError()) + L">";
  EXPECT_EQ(buffer[n - 1], L'\0');
  EXPECT_EQ(buffer[n - 2], L'\0');
  return buffer.substr(0, n - 2);
}

// Returns the text up to the first null the call wrote, or the error code in angle brackets.
std::wstring VolumeOf(const wchar_t* mount, DWORD size = 50) {
  std::wstring buffer(size, L'#');
  if (!GetVolumeNameForVolumeMountPointW(mount, buffer.data(), size)) return L"<" + std::to_wstring(GetLastError()) + L">";
  return buffer.c_str();
}

}  // namespace

TEST(Volume, FreshMachineHasDriveC) {
  Platform::Testing::TempSystemRoot root;
  // No table is written, so the default table applies: only bit 2, drive C.
  EXPECT_EQ(GetLogicalDrives(), 1u << 2);
  struct Case {
    const wchar_t* name;
    DWORD size;
    std::wstring expected;
  } devices[] = {
      {L"C:", 260, L"\\Device\\HarddiskVolume3"},
      {L"c:", 260, L"\\Device\\HarddiskVolume3"},
      {L"C:", 25, L"\\Device\\HarddiskVolume3"},  // the text and both nulls just fit
      {L"C:", 24, L"<122>"},
      {L"Q:", 260, L"<2>"},
      {L"C:\\", 260, L"<2>"},
  };
  // The device text is 23 characters and needs 2 more for the nulls, so 25 fits and 24 gives
  // ERROR_INSUFFICIENT_BUFFER (122); a missing letter and the form with a backslash both give
  // ERROR_FILE_NOT_FOUND (2).
  for (const auto& c : devices) EXPECT_EQ(Device(c.name, c.size), c.expected) << c.name << " " << c.size;

  struct VolumeCase {
    const wchar_t* mount;
    DWORD size;
    std::wstring expected;
  } volumes[] = {
      {L"C:\\", 50, kVolumeC},
      {L"C:\\", 49, L"<206>"},
      {L"C:", 50, L"<123>"},
      {L"Q:\\", 50, L"<2>"},
  };
  // A size of 50 holds the 49 characters and the terminator, 49 gives ERROR_FILENAME_EXCED_RANGE
  // (206), and "C:" without the backslash is ERROR_INVALID_NAME (123).
  for (const auto& c : volumes) EXPECT_EQ(VolumeOf(c.mount, c.size), c.expected) << c.mount << " " << c.size;

  struct TypeCase {
    const wchar_t* root;
    UINT type;
  } types[] = {{L"C:\\", DRIVE_FIXED}, {L"c:", DRIVE_FIXED}, {L"Q:\\", DRIVE_NO_ROOT_DIR}, {L"C:\\Windows", DRIVE_NO_ROOT_DIR}};
  // Anything that is not a bare drive root, such as a folder, counts as having no root directory.
  for (const auto& c : types) EXPECT_EQ(GetDriveTypeW(c.root), c.type) << c.root;
}

TEST(Volume, VolumePathNamesListTheDrives) {
  Platform::Testing::TempSystemRoot root;
  Platform::WriteDriveTable({{L'C', DRIVE_FIXED, L"\\Device\\HarddiskVolume3", L"{aaaa}"},
                             {L'E', DRIVE_REMOVABLE, L"\\Device\\HarddiskVolume7", L"{bbbb}"},
                             {L'F', DRIVE_REMOVABLE, L"\\Device\\HarddiskVolume7", L"{bbbb}"}});
  // Bits 2, 4 and 5 stand for C, E and F.
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 4) | (1u << 5));
  EXPECT_EQ(GetDriveTypeW(L"E:\\"), DRIVE_REMOVABLE);

  wchar_t names[16];
  DWORD needed = 0;
  // E and F share one volume, so the list "E:\", "F:\" plus a final null is 4 + 4 + 1 = 9
  // characters; the needed size is reported even when 4 is too small.
  EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(L"\\\\?\\Volume{bbbb}\\", names, 4, &needed));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(needed, 9u);
  ASSERT_TRUE(GetVolumePathNamesForVolumeNameW(L"\\\\?\\Volume{bbbb}\\", names, 16, &needed));
  EXPECT_EQ(std::wstring(names, 9), std::wstring(L"E:\\\0F:\\\0\0", 9));

  // An unknown id that still has the volume prefix is a missing file rather than a bad name.
  EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(L"\\\\?\\Volume{cccc}\\", names, 16, &needed));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Volume, MalformedTableFailsClearly) {
  Platform::Testing::TempSystemRoot root;
  // Unparsable text, a two-letter drive, and a type above DRIVE_RAMDISK; each one rejects the
  // whole table.
  for (const char* text : {"{", R"({"Drives": [{"Letter": "CD", "Type": 3, "Device": "", "Volume": ""}]})",
                           R"({"Drives": [{"Letter": "C", "Type": 9, "Device": "", "Volume": ""}]})"}) {
    std::ofstream(Platform::MachineFolder("os") / "drives.json") << text;
    // An empty table also gives 0, so 0 means failure only together with the error.
    EXPECT_EQ(GetLogicalDrives(), 0u) << text;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  }
}

namespace {

DWORD SerialOf(const wchar_t* root) {
  DWORD serial = 0;
  DWORD flags = 0;
  // Returns 0 for failure, which the tests can tell apart because a drawn serial is never 0.
  if (!GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, &flags, nullptr, 0)) return 0;
  return serial;
}

// A serial number is drawn once per drive and then kept in the machine's table,
// so every later ask, in any process, sees the same one.
TEST(Volume, SerialNumbersAreMadeOnceAndKept) {
  Platform::Testing::TempSystemRoot root;
  Platform::WriteDriveTable({{L'C', DRIVE_FIXED, L"\\Device\\HarddiskVolume3", L"{c}"},
                             {L'D', DRIVE_FIXED, L"\\Device\\HarddiskVolume4", L"{d}", 0xDEADBEEF},
                             {L'N', DRIVE_REMOTE, L"\\Device\\Mup", L"{n}"}});
  const DWORD c = SerialOf(L"C:\\");
  // C has no serial in the table, so this first call draws one; the nonzero check also shows the
  // call succeeded.
  EXPECT_NE(c, 0u);
  // Letters match in either case, and a null root means C.
  EXPECT_EQ(SerialOf(L"c:\\"), c);
  EXPECT_EQ(SerialOf(nullptr), c);
  // A serial already in the table is used as it is.
  EXPECT_EQ(SerialOf(L"D:\\"), 0xDEADBEEFu);
  std::vector<Platform::Drive> drives;
  // Reading the table back shows the drawn serials were written, including one for the network
  // drive N that no call asked for.
  ASSERT_TRUE(Platform::ReadDriveTable(drives));
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[0].serial, c);
  EXPECT_NE(drives[2].serial, 0u);

  // Local disks keep access lists; a network drive does not.
  for (const auto& [drive, acls, name] : {std::tuple{L"C:\\", true, L"NTFS"}, std::tuple{L"N:\\", false, L"SMB"}}) {
    DWORD flags = 0;
    wchar_t fileSystem[8];
    ASSERT_TRUE(GetVolumeInformationW(drive, nullptr, 0, nullptr, nullptr, &flags, fileSystem, 8));
    EXPECT_EQ((flags & FILE_PERSISTENT_ACLS) != 0, acls) << drive;
    EXPECT_EQ(std::wstring(fileSystem), name);
  }
  // "NTFS" needs five characters with its terminator, so a buffer of four fails.
  wchar_t tooSmall[4];
  EXPECT_FALSE(GetVolumeInformationW(L"C:\\", nullptr, 0, nullptr, nullptr, nullptr, tooSmall, 4));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
  const struct {
    const wchar_t* root;
    DWORD error;
  } failures[] = {{L"E:\\", ERROR_PATH_NOT_FOUND}, {L"C:", ERROR_INVALID_NAME}, {L"C:\\Windows\\", ERROR_INVALID_NAME}};
  // A missing drive reports ERROR_PATH_NOT_FOUND; a root without the backslash, or a folder, is
  // ERROR_INVALID_NAME.
  for (const auto& f : failures) {
    EXPECT_FALSE(GetVolumeInformationW(f.root, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0)) << f.root;
    EXPECT_EQ(GetLastError(), f.error) << f.root;
  }
}

}  // namespace
