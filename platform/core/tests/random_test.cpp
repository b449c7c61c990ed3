/*
 * Tests random bytes and GUIDs. BCryptGenRandom accepts only a null algorithm with
 * BCRYPT_USE_SYSTEM_PREFERRED_RNG, and it fills large buffers to the end. CoCreateGuid and
 * UuidCreate give distinct version-4 GUIDs, and UuidToStringA writes lower-case text that
 * RpcStringFreeA releases.
 */
#include "platform/core/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <vector>

#include "platform/files/file_information.h"
#include "platform/core/last_error.h"

namespace {

TEST(Random, OnlyTheSystemPreferredGeneratorIsAccepted) {
  UCHAR buffer[8];
  int fakeAlgorithm = 0;
  // Without the flag, any handle gives STATUS_INVALID_HANDLE. With it, a non-null handle or a null
  // buffer with a nonzero size gives STATUS_INVALID_PARAMETER, while a null buffer of size 0
  // succeeds.
  struct Case {
    BCRYPT_ALG_HANDLE algorithm;
    PUCHAR buffer;
    ULONG size;
    ULONG flags;
    NTSTATUS status;
  } cases[] = {
      {nullptr, buffer, sizeof buffer, BCRYPT_USE_SYSTEM_PREFERRED_RNG, STATUS_SUCCESS},
      {nullptr, nullptr, 0, BCRYPT_USE_SYSTEM_PREFERRED_RNG, STATUS_SUCCESS},
      {nullptr, buffer, sizeof buffer, 0, STATUS_INVALID_HANDLE},
      {&fakeAlgorithm, buffer, sizeof buffer, 0, STATUS_INVALID_HANDLE},
      {&fakeAlgorithm, buffer, sizeof buffer, BCRYPT_USE_SYSTEM_PREFERRED_RNG, STATUS_INVALID_PARAMETER},
      {nullptr, nullptr, 4, BCRYPT_USE_SYSTEM_PREFERRED_RNG, STATUS_INVALID_PARAMETER},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(BCryptGenRandom(test.algorithm, test.buffer, test.size, test.flags), test.status)
        << std::hex << test.status;
  }
}

TEST(Random, FillsLargeBuffersCompletely) {
  // Zero-filled pages must come back changed, including the last ones.
  std::vector<UCHAR> buffer(40u << 20, 0);
  ASSERT_EQ(BCryptGenRandom(nullptr, buffer.data(), static_cast<ULONG>(buffer.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG),
            STATUS_SUCCESS);
  // Each 1 MiB slice of the 40 MiB buffer must hold a nonzero byte; a slice left all zero would
  // show the fill stopped short.
  for (size_t start = 0; start < buffer.size(); start += 1u << 20) {
    const auto first = buffer.begin() + static_cast<std::ptrdiff_t>(start);
    EXPECT_TRUE(std::any_of(first, first + (1 << 20), [](UCHAR b) { return b != 0; })) << "MiB at " << start;
  }
}

TEST(Random, GuidsAreVersionFourAndDistinct) {
  std::set<std::tuple<std::uint32_t, std::uint16_t, std::uint16_t, std::uint64_t>> seen;
  for (int i = 0; i < 256; ++i) {
    GUID guid{};
    if (i % 2) {
      ASSERT_EQ(CoCreateGuid(&guid), S_OK);
    } else {
      ASSERT_EQ(UuidCreate(&guid), RPC_S_OK);
    }
    // The top four bits of Data3 carry version 4, and the top two bits of Data4[0] must be binary
    // 10, the RFC 4122 variant.
    EXPECT_EQ(guid.Data3 >> 12, 4);
    EXPECT_EQ(guid.Data4[0] >> 6, 2);
    std::uint64_t tail = 0;
    // The eight Data4 bytes are packed into one 64-bit value so the set compares whole GUIDs; 256
    // entries means none repeated.
    for (auto b : guid.Data4) tail = tail << 8 | b;
    seen.emplace(guid.Data1, guid.Data2, guid.Data3, tail);
  }
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
  EXPECT_EQ(UuidCreate(nullptr), static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER));
}

TEST(Random, UuidStringsAreLowerCaseWithHyphens) {
  const UUID uuid{0x00000001, 0x3DCC, 0x4B48, {0xA8, 0x2E, 0xE2, 0x07, 0x1F, 0xE5, 0x8E, 0x05}};
  RPC_CSTR text = nullptr;
  ASSERT_EQ(UuidToStringA(&uuid, &text), RPC_S_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(text), "00000001-3dcc-4b48-a82e-e2071fe58e05");
  EXPECT_EQ(RpcStringFreeA(&text), RPC_S_OK);
  // Freeing also sets the caller's pointer to null.
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(UuidToStringA(nullptr, &text), static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER));
}

}  // namespace
