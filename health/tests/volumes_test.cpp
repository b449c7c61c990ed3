/*
 * Tests for the volume and USB-device lookups, run against drive and device tables written into a
 * temporary system root rather than real hardware. The Volumes fixture installs a fixed C: drive
 * and a USB stick at E: with its disk and USB nodes, and each test reshapes those tables as it
 * needs. A volume's record is built from its volume information, its storage descriptor and the
 * USB node that shares the disk's container. The remaining tests cover the pure helpers:
 * descriptor parsing, the name tables, instance-id parsing and the disk search order.
 */
#include "health/volumes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/testing/log_capture.h"
#include "health/usb_devices.h"
#include "platform/devices/setup_api.h"
#include "platform/devices/storage.h"
#include "platform/files/volume.h"
#include "platform/testing/temp_root.h"

namespace Velqa {
namespace {

using Logging::Testing::LogCapture;

// 2024-01-02T03:04:05Z as a FILETIME.
constexpr ULONGLONG kArrival = (1704164645ull + 11644473600ull) * 10000000ull;
// Volume creation time in the same tick form; ToJson must render it as the volumeCreationTime text
// the first test expects.
constexpr ULONGLONG kCreated = (1700000000ull + 11644473600ull) * 10000000ull;
// Container id shared by the stick's disk node and its USB node. GetUsbDeviceDataForContainer
// joins the two through it.
const GUID kStickContainer = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kUsbClass = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// The stick as a removable drive. The vendor "  Generic " is padded so trimming and normalizing
// are exercised. Serial 0x1A2B3C4 is 27440068 in decimal, the JSON serialNumber. Bus type 7 is
// what IsSupportedUsbVolume and BusTypeToString treat as USB.
Platform::Drive Stick(wchar_t letter, const wchar_t* volume) {
  Platform::Drive drive{letter, DRIVE_REMOVABLE, L"\\Device\\HarddiskVolume9", volume, 0x1A2B3C4};
  drive.label = L"STICK";
  drive.fileSystem = L"FAT32";
  drive.creationTime = kCreated;
  drive.storage = Platform::Drive::Storage{7, "  Generic ", "Flash Disk", "8.07", "0123456789"};
  return drive;
}

// The disk node's instance id carries VEN_GENERIC, PROD_FLASH_DISK, REV_8.07 and the serial, which
// are the normalized storage texts, so FindDiskContainerId selects it. The USB node supplies
// VID/PID, the arrival time and the bus-reported description used as the name fallback.
std::vector<Platform::DeviceNode> StickNodes() {
  Platform::DeviceNode disk;
  disk.instanceId = L"USBSTOR\\DISK&VEN_GENERIC&PROD_FLASH_DISK&REV_8.07\\0123456789&0";
  disk.classGuid = GUID_DEVCLASS_DISKDRIVE;
  disk.containerId = kStickContainer;
  Platform::DeviceNode usb;
  usb.instanceId = L"USB\\VID_1234&PID_ABCD\\0123456789";
  usb.classGuid = kUsbClass;
  usb.containerId = kStickContainer;
  usb.busReportedDescription = L"USB Flash Disk";
  usb.lastArrival = kArrival;
  return {disk, usb};
}

// SetUp gives C: its own volume id and the stick at E:. Tests may overwrite either table before
// calling the code under test.
class Volumes : public ::testing::Test {
 protected:
  Platform::Testing::TempSystemRoot root;
  void SetUp() override {
    Platform::Drive c{L'C', DRIVE_FIXED, L"\\Device\\HarddiskVolume3", L"{3b5a0c1e-7d24-4f6a-9c41-0c0000000003}", 7};
    Platform::WriteDriveTable({c, Stick(L'E', L"{e0000000-0000-0000-0000-00000000000e}")});
    Platform::WriteDeviceTable(StickNodes());
  }
};

// The stick has no friendlyName property, so the name comes from the bus-reported description. Its
// flags are unset, so readOnly is false.
TEST_F(Volumes, AUsbStickIsDescribedFromItsVolumeStorageDescriptorAndUsbNode) {
  const auto volumes = GetVolumesFromDeviceInterface(
      Platform::VolumeInterfaceName(Stick(L'E', L"{e0000000-0000-0000-0000-00000000000e}")));
  ASSERT_EQ(volumes.size(), 1u);
  const VolumeData& v = volumes[0];
  EXPECT_TRUE(IsSupportedUsbVolume(v.busType, v.driveType, v.fileSystemName));
  EXPECT_FALSE(v.readOnly);
  EXPECT_EQ(v.deviceSerialNumber, "0123456789");
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // jsoncpp objects keep keys in sorted order, which is why the expected text is alphabetical
  // rather than in ToJson's assignment order.
  EXPECT_EQ(Json::writeString(builder, v.ToJson()),
            R"({"deviceProductId":"ABCD","deviceSerialNumber":"0123456789","deviceVendorId":"1234",)"
            R"("fileSystem":"FAT32","friendlyName":"USB Flash Disk","lastArrivalTime":"2024-01-02T03:04:05Z",)"
            R"("product":"Flash Disk","rootPath":"E:\\","serialNumber":27440068,"vendor":"Generic",)"
            R"("volumeCreationTime":"2023-11-14T22:13:20Z","volumeName":"STICK"})");
  // VolumeSerial splits 0x1A2B3C4 into 0x1A2B3C4 >> 16 = 01a2 and & 0xFFFF = b3c4.
  EXPECT_EQ(DescribeVolume(v),
            "Device info [E:\\]: \n       VolumeName: STICK, VolumeSerial: 01a2-b3c4, FileSystem: FAT32, \n"
            "       driveType: Removable, busType: USB, Vendor: Generic, Product: Flash Disk, \n"
            "       friendlyName: USB Flash Disk, deviceVendorId: 1234, deviceProductId: ABCD, "
            "deviceSerial: 0123456789, \n       volumeReadOnly: false");
}

// Here E: and F: share one volume id while C: has its own. Only E: carries FILE_READ_ONLY_VOLUME.
TEST_F(Volumes, MountPointsUnitMasksAndFlagsGiveOneRecordEach) {
  auto readOnly = Stick(L'E', L"{e0000000-0000-0000-0000-00000000000e}");
  readOnly.flags = FILE_READ_ONLY_VOLUME;
  Platform::WriteDriveTable({Stick(L'C', L"{c0000000-0000-0000-0000-00000000000c}"), readOnly,
                             Stick(L'F', L"{e0000000-0000-0000-0000-00000000000e}")});
  LogCapture log;
  // Mask 0x14 has bits 2 and 4 set, which map to C: and E:. {:#08x} pads to eight characters
  // including the prefix, giving 0x000014.
  const auto masked = GetVolumesFromUnitMask(0x14);
  ASSERT_EQ(masked.size(), 2u);
  EXPECT_EQ(masked[0].rootPath, L"C:\\");
  EXPECT_EQ(masked[1].rootPath, L"E:\\");
  EXPECT_TRUE(masked[1].readOnly);
  EXPECT_EQ(log.Count("GetDrives for mask: 0x000014"), 1u);
  EXPECT_TRUE(GetVolumesFromUnitMask(0).empty());

  const auto mounted = GetVolumesFromDeviceInterface(Platform::VolumeInterfaceName(readOnly));
  ASSERT_EQ(mounted.size(), 2u);
  EXPECT_EQ(mounted[0].rootPath, L"E:\\");
  EXPECT_EQ(mounted[1].rootPath, L"F:\\");
}

TEST_F(Volumes, AVolumeWithoutStorageOrUsbNodeKeepsItsVolumeData) {
  Platform::WriteDeviceTable({});
  auto bare = Stick(L'E', L"{e0000000-0000-0000-0000-00000000000e}");
  bare.storage.reset();
  bare.creationTime = 0;
  Platform::WriteDriveTable({bare});
  const auto volumes = CollectVolumesData({L"E:\\", L"", L"Q:\\"});
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].volumeName, L"STICK");
  EXPECT_EQ(volumes[0].busType, 0u);
  // A zero creation time renders as the epoch text, not as an empty string.
  EXPECT_EQ(volumes[0].creationTime.ToIsoString(), "1970-01-01T00:00:00Z");
  EXPECT_TRUE(volumes[0].deviceVendorId.empty());
  EXPECT_EQ(volumes[1].volumeSerialNumber, 0u) << "an unknown drive gives up after its retries";
}

// Raw descriptor bytes: the first 36 bytes of a STORAGE_DEVICE_DESCRIPTOR with the given Size and
// text offsets, then the tail texts. Nothing bounds the offsets, so tests can point past the
// buffer.
std::vector<unsigned char> Descriptor(DWORD size, DWORD vendor, DWORD product, DWORD serial, const char* tail,
                                      std::size_t tailSize) {
  std::vector<unsigned char> bytes(36 + tailSize);
  STORAGE_DEVICE_DESCRIPTOR head{};
  head.Size = size;
  head.VendorIdOffset = vendor;
  head.ProductIdOffset = product;
  head.SerialNumberOffset = serial;
  head.BusType = 7;
  std::memcpy(bytes.data(), &head, 36);
  std::memcpy(bytes.data() + 36, tail, tailSize);
  return bytes;
}

// The texts are 28 bytes: vendor at 36, product at 36 + 11 = 47, serial at 36 + 22 = 58, and Size
// 64. Cutting to 50 bytes leaves 3 bytes of product ("Fla") and puts the serial offset beyond the
// limit.
TEST(StorageDescriptor, TextsStayInsideTheDescriptorAndTheBytesReturned) {
  const char texts[] = "  Generic \0Flash Disk\0SERIAL";  // the serial has no NUL of its own
  const auto bytes = Descriptor(36 + sizeof(texts) - 1, 36, 47, 58, texts, sizeof(texts) - 1);
  auto info = ParseStorageDeviceDescriptor(bytes.data(), bytes.size());
  EXPECT_EQ(info.busType, 7u);
  EXPECT_EQ(info.vendor, "Generic");
  EXPECT_EQ(info.product, "Flash Disk");
  EXPECT_EQ(info.serialNumber, "SERIAL");
  EXPECT_EQ(info.revision, "") << "offset 0";
  info = ParseStorageDeviceDescriptor(bytes.data(), 50);
  EXPECT_EQ(info.product, "Fla") << "cut at the bytes returned";
  EXPECT_EQ(info.serialNumber, "");
  // Size 5000 is larger than the 64 bytes returned, so the limit stays 64 and offset 4000 lies
  // outside it. Ten bytes is too short for the fixed fields, so nothing is parsed.
  const auto lying = Descriptor(5000, 36, 4000, 0, texts, sizeof(texts) - 1);
  info = ParseStorageDeviceDescriptor(lying.data(), lying.size());
  EXPECT_EQ(info.vendor, "Generic");
  EXPECT_EQ(info.product, "") << "an offset past the bytes returned";
  EXPECT_EQ(ParseStorageDeviceDescriptor(bytes.data(), 10).busType, 0u);
}

// 17 is the last bus-type index, so 18 falls outside the table. Matching is case-sensitive, so
// "ntfs" fails. Drive types 4 and 5 and bus 11 are rejected.
TEST(VolumeNames, TablesAndTheAnnouncementTest) {
  EXPECT_EQ(BusTypeToString(7), "USB");
  EXPECT_EQ(BusTypeToString(17), "NVMe");
  EXPECT_EQ(BusTypeToString(18), "Unknown");
  EXPECT_EQ(BusTypeToString(0), "Unknown");
  EXPECT_EQ(DriveTypeToString(5), "CD-ROM or DVD-ROM");
  EXPECT_EQ(DriveTypeToString(7), "Unknown");
  const struct {
    std::uint32_t bus, drive;
    const wchar_t* fileSystem;
    bool supported;
  } cases[] = {{7, 2, L"FAT32", true}, {7, 3, L"NTFS", true},  {7, 2, L"exFAT", true}, {7, 2, L"FAT", true},
               {7, 3, L"ntfs", false}, {7, 3, L"ReFS", false}, {7, 5, L"FAT32", false}, {7, 4, L"NTFS", false},
               {11, 3, L"NTFS", false}};
  for (const auto& c : cases)
    EXPECT_EQ(IsSupportedUsbVolume(c.bus, c.drive, c.fileSystem), c.supported) << c.bus << " " << c.drive;
}

// VID_ ends at '&'. PID_ has no later '&', so it ends at the next '\'. A bare "PID_ABCD" runs to
// the end of the id.
TEST(UsbIds, InstanceIdPartsAndHardwareIdTexts) {
  const struct {
    const wchar_t* id;
    const wchar_t* prefix;
    const wchar_t* value;
  } cases[] = {{L"USB\\VID_1234&PID_ABCD\\0123456789", L"VID_", L"1234"},
               {L"USB\\VID_1234&PID_ABCD\\0123456789", L"PID_", L"ABCD"},
               {L"USB\\ROOT_HUB30\\4&1", L"VID_", L""},
               {L"USB\\PID_ABCD", L"PID_", L"ABCD"}};
  for (const auto& c : cases) EXPECT_EQ(ExtractIdValue(c.id, c.prefix), c.value) << c.id;
  EXPECT_EQ(NormalizeHardwareIdPart("  Generic "), L"GENERIC");
  EXPECT_EQ(NormalizeHardwareIdPart("Flash Disk"), L"FLASH_DISK");
  EXPECT_EQ(NormalizeHardwareIdPart("   "), L"");
  // The arrival ticks are split into low and high DWORDs the way a FILETIME holds them.
  EXPECT_EQ(FileTimeToDateTime(static_cast<DWORD>(kArrival), static_cast<DWORD>(kArrival >> 32)).ToIsoString(),
            "2024-01-02T03:04:05Z");
}

// Each disk's container Data1 is its number, so a test can read which disk won, and 0 means none.
class DiskSearch : public ::testing::Test {
 protected:
  Platform::Testing::TempSystemRoot root;
  static Platform::DeviceNode Disk(const wchar_t* id, std::uint32_t container) {
    Platform::DeviceNode node;
    node.instanceId = id;
    node.classGuid = GUID_DEVCLASS_DISKDRIVE;
    node.containerId = GUID{container, 1, 0, {}};
    return node;
  }
};

// One match on vendor and product wins even without a revision match. A serial match after a
// revision match breaks the search. An empty serial accepts the first revision match. A revision
// match is kept over later non-matching disks. Without any revision match, the last vendor/product
// match wins. A wrong vendor finds nothing.
TEST_F(DiskSearch, SerialThenRevisionThenVendorAndProductDecide) {
  const struct {
    std::vector<Platform::DeviceNode> disks;
    const wchar_t* serial;
    std::uint32_t expected;
  } cases[] = {
      {{Disk(L"USBSTOR\\DISK&VEN_V&PROD_P&REV_9\\S1", 1)}, L"S1", 1},
      {{Disk(L"USBSTOR\\DISK&VEN_V&PROD_P&REV_1\\A", 1), Disk(L"USBSTOR\\DISK&VEN_V&PROD_P&REV_1\\S1", 2)}, L"S1", 2},
      {{Disk(L"USBSTOR\\DISK&VEN_V&PROD_P&REV_1\\A", 1), Disk(L"USBSTOR\\DISK&VEN_V&PROD_P&REV_1\\B", 2)}, L"", 1},
      {{Disk(L"USBSTOR\\DISK&VEN_V&PROD_P&REV_1\\A", 1), Disk(L"USBSTOR\\DISK&VEN_V&PROD_P&REV_9\\B", 2)}, L"S", 1},
      {{Disk(L"USBSTOR\\DISK&VEN_V&PROD_P&REV_9\\A", 1), Disk(L"USBSTOR\\DISK&VEN_V&PROD_P&REV_8\\B", 2)}, L"S", 2},
      {{Disk(L"USBSTOR\\DISK&VEN_X&PROD_P&REV_1\\S1", 1)}, L"S1", 0},
  };
  for (const auto& c : cases) {
    Platform::WriteDeviceTable(c.disks);
    EXPECT_EQ(FindDiskContainerId(L"V", L"P", L"1", c.serial, false).Data1, c.expected) << c.disks.size();
  }
}

// A friendlyName is preferred over the bus description. A missing arrival gives the zero time. A
// GUID whose Data1 and Data2 are zero is skipped even with other fields set. Information lines
// appear only on the verbose repeat, which supported=true triggers after a quiet miss.
TEST_F(DiskSearch, UsbNodeOfTheContainerWithItsNameFallbackAndQuietSearches) {
  auto nodes = StickNodes();
  nodes[1].friendlyName = L"My Stick";
  Platform::WriteDeviceTable(nodes);
  EXPECT_EQ(GetUsbDeviceDataForContainer(kStickContainer, false).friendlyName, L"My Stick");
  nodes[1].lastArrival.reset();
  Platform::WriteDeviceTable(nodes);
  EXPECT_EQ(GetUsbDeviceDataForContainer(kStickContainer, false).lastArrivalTime.ToIsoString(),
            "1970-01-01T00:00:00Z");
  LogCapture log;
  const GUID almostNone = {0, 0, 1, {9, 9, 9, 9, 9, 9, 9, 9}};
  EXPECT_TRUE(GetUsbDeviceDataForContainer(almostNone, true).vendorId.empty());
  EXPECT_EQ(log.Count("Skip looking for usb device data"), 1u);
  log.Clear();
  EXPECT_TRUE(GetUsbDeviceInfo("Other", "Disk", "1", "", false).vendorId.empty());
  for (const auto& line : log.Lines()) EXPECT_NE(line.level, Logging::LogSeverity::Information) << line.message;
  EXPECT_EQ(GetUsbDeviceInfo("Other", "Disk", "1", "", true).vendorId, L"");
  EXPECT_EQ(log.Count("Searching for containerID. Vendor: OTHER, Product: DISK, Revision: 1, Serial: "), 1u);
}

}  // namespace
}  // namespace Velqa
