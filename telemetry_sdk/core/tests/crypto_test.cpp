/*
 * Tests the crypto helpers. It covers MemoryKeySlot's protect and unprotect cycle, random bytes,
 * SHA-256 hex digests, GUID uniqueness, and how NTSTATUS values map to ErrorCode along with the
 * log lines that mapping writes. It also covers the data file key derived from the system volume's
 * serial and a template setting. That last test runs under a temporary system root with a written
 * drive table, so it never touches the real volume.
 */
#include "telemetry_sdk/core/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/files/volume.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"
#include "telemetry_sdk/core/tests/library_log.h"
#include "telemetry_sdk/core/utils.h"

namespace Velqa::Telemetry {
namespace {

// Each call gives the slot a fresh random 16-byte key and IV, and returns the slot so a call can
// chain on it.
MemoryKeySlot& ReadySlot(MemoryKeySlot& slot) {
  std::uint8_t key[16];
  std::uint8_t iv[16];
  EXPECT_TRUE(GenerateRandomBytes(key, sizeof key));
  EXPECT_TRUE(GenerateRandomBytes(iv, sizeof iv));
  EXPECT_TRUE(slot.Init(key, sizeof key, iv));
  return slot;
}

TEST(MemoryKeySlot, AValueReadsBackWithItsTerminatingZero) {
  MemoryKeySlot slot;
  EXPECT_TRUE(ReadySlot(slot).Unprotect().Empty()) << "nothing stored yet";
  ASSERT_TRUE(slot.Protect("12345", 5));
  PlainBuffer plain = slot.Unprotect();
  // Six bytes for five stored: Unprotect appends a terminating zero.
  ASSERT_EQ(plain.Size(), 6u);
  EXPECT_EQ(std::memcmp(plain.Data(), "12345\0", 6), 0);

  // The caller's bytes need not end in a zero: only `length` of them are read.
  const char unterminated[3] = {'a', 'b', 'c'};
  ASSERT_TRUE(slot.Protect(unterminated, 2));
  EXPECT_STREQ(slot.Unprotect().Text(), "ab") << "a second value replaces the first";
  const std::string long_(1000, 'k');
  ASSERT_TRUE(slot.Protect(long_.data(), long_.size()));
  EXPECT_EQ(std::string(slot.Unprotect().Text()), long_);

  // A null value is refused.
  EXPECT_FALSE(slot.Protect(nullptr, 0));
  EXPECT_EQ(std::string(slot.Unprotect().Text()), long_) << "a refused value leaves the stored one";
  // After Clear the slot refuses Protect, just as a slot whose Init failed does.
  slot.Clear();
  EXPECT_FALSE(slot.Protect("x", 1));
  MemoryKeySlot wrongKey;
  const std::uint8_t shortKey[8] = {};
  // An 8-byte key is rejected by Init.
  EXPECT_FALSE(wrongKey.Init(shortKey, sizeof shortKey, shortKey));
  EXPECT_FALSE(wrongKey.Protect("x", 1));
}

TEST(CryptoHelpers, RandomBytesHashesAndGuids) {
  // A null buffer with a nonzero length fails, while a zero length succeeds and leaves the byte
  // unchanged.
  EXPECT_FALSE(GenerateRandomBytes(nullptr, 4));
  std::uint8_t untouched = 7;
  EXPECT_TRUE(GenerateRandomBytes(&untouched, 0));
  EXPECT_EQ(untouched, 7);

  char hex[65] = {};
  // Sha256Hex returns 0 on success and writes 64 lower-case hex digits plus a terminator, hence
  // the 65-byte buffer.
  ASSERT_EQ(Utils::Sha256Hex(nullptr, 0, hex), 0u);
  EXPECT_STREQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ASSERT_EQ(Utils::Sha256Hex("abc", 3, hex), 0u);
  EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Longer than one 10240-byte piece: the pieces make one digest.
  const std::string million(1000000, 'a');
  ASSERT_EQ(Utils::Sha256Hex(million.data(), million.size(), hex), 0u);
  EXPECT_STREQ(hex, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  std::set<std::wstring> seen;
  // 64 GUIDs rendered as strings must all be distinct.
  for (int i = 0; i < 64; ++i) seen.insert(Utils::GuidToString(Utils::GenerateGuid()));
  EXPECT_EQ(seen.size(), 64u);
}

TEST(CryptoHelpers, UnknownCipherFailuresAreLoggedUnderTheirContext) {
  Testing::LibraryLog log;
  const struct {
    std::uint32_t status;
    ErrorCode code;
  } cases[] = {{0, ErrorCode::DecryptFailed},
               {0xC0000008, ErrorCode::BCryptStatusInvalidHandle},
               {0xC000000D, ErrorCode::BCryptStatusInvalidParameter},
               {0xC0000023, ErrorCode::BCryptStatusBufferTooSmall},
               {0xC00000BB, ErrorCode::BCryptStatusNotSupported},
               {0xC0000206, ErrorCode::BCryptStatusInvalidBufferSize},
               {0xC000A002, ErrorCode::BCryptStatusAuthTagMismatch},
               {0xC0000001, ErrorCode::DecryptFailed}};
  for (const auto& c : cases)
    EXPECT_EQ(MapStatusToErrorCode(static_cast<NTSTATUS>(c.status), ErrorCode::DecryptFailed, L"Decrypt"), c.code);
  EXPECT_EQ(MapStatusToErrorCode(static_cast<NTSTATUS>(0xC0000001), ErrorCode::Fail, L""), ErrorCode::Fail);
  EXPECT_EQ(MapStatusToErrorCode(static_cast<NTSTATUS>(0xC0000001), static_cast<ErrorCode>(57), L"Odd"),
            static_cast<ErrorCode>(57));
  // Only the unmapped status with a nonempty context logs. The empty context stays silent, and
  // code 57, which has no name, logs an empty name.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"[e] Decrypt, ErrorCode DecryptFailed, Win32 error 0xc0000001",
                                                      "[e] Odd, ErrorCode , Win32 error 0xc0000001"}));
}


// Renders the current data file key as lower-case hex, two digits per byte.
std::string KeyHex() {
  std::string hex;
  char digits[3];
  for (auto byte : DataFileKey()) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    hex += digits;
  }
  return hex;
}

// The key is bound to the serial number of C: and to the template.
TEST(CryptoHelpers, TheDataFileKeyFollowsTheSystemVolumeAndTheTemplate) {
  Platform::Testing::TempSystemRoot root;
  std::filesystem::create_directories(root.DriveC() / "Config");
  JsonStorage configuration;
  configuration.SetFilePath(L"C:\\Config\\Tarvex.json");
  // Each call rewrites the drive table with a fixed C: of the given serial and derives again; 0 is
  // success.
  auto withSerial = [&](DWORD serial) {
    Platform::WriteDriveTable({{L'C', DRIVE_FIXED, L"\\Device\\HarddiskVolume3", L"{c}", serial}});
    EXPECT_EQ(DeriveDataFileKey(configuration), 0u);
    return KeyHex();
  };
  const std::string first = withSerial(0x1A2B3C4D);
  char expected[65];
  // The expected key is the SHA-256 hex of the default template with the serial spliced in as
  // upper-case hex. 0xFF is written as FF, with no padding.
  Utils::Sha256Hex("Tq1A2B3C4D7Lmz", 14, expected);
  EXPECT_EQ(first, expected);
  EXPECT_EQ(withSerial(0xFF), [] {
    char hex[65];
    Utils::Sha256Hex("TqFF7Lmz", 8, hex);
    return std::string(hex);
  }()) << "no leading zeros";
  // The same serial gives the same key, so derivation is deterministic.
  EXPECT_EQ(withSerial(0x1A2B3C4D), first);
  EXPECT_EQ(Testing::HelperLine("print_data_file_key"), first) << "another process derives the same key";

  // A template set in the configuration changes the key for the same serial.
  configuration.Set(kDataKeyTemplateSetting, std::string("Ab%Xcdef"));
  EXPECT_NE(withSerial(0x1A2B3C4D), first);
  ClearDataFileKey();
  EXPECT_EQ(KeyHex(), std::string(64, '0'));

  // A drive table that cannot be read leaves the key zero.
  std::ofstream(root.Path() / "os/drives.json") << "{";
  EXPECT_EQ(DeriveDataFileKey(configuration), static_cast<DWORD>(ERROR_FUNCTION_FAILED));
  EXPECT_EQ(KeyHex(), std::string(64, '0'));
}

}  // namespace
}  // namespace Velqa::Telemetry
