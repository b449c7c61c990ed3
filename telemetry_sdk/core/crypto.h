#pragma once
// Small cryptographic building blocks of the telemetry library: secrets kept
// encrypted in memory, random bytes, SHA-256 text, the machine-bound data-file
// key, GUIDs, and the translation of cipher failures into error codes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/json_storage.h"
#include "platform/core/win_types.h"
#include "telemetry_sdk/core/error_code.h"

namespace Velqa::Telemetry {

// Plain bytes of a secret; zero-filled when released.
class PlainBuffer {
 public:
  PlainBuffer() = default;
  explicit PlainBuffer(std::size_t size) : m_bytes(size) {}
  ~PlainBuffer();
  PlainBuffer(PlainBuffer&& other) noexcept : m_bytes(std::move(other.m_bytes)) { other.m_bytes.clear(); }
  PlainBuffer& operator=(PlainBuffer&& other) noexcept;
  PlainBuffer(const PlainBuffer&) = delete;
  PlainBuffer& operator=(const PlainBuffer&) = delete;

  bool Empty() const { return m_bytes.empty(); }
  std::size_t Size() const { return m_bytes.size(); }
  std::uint8_t* Data() { return m_bytes.data(); }
  const std::uint8_t* Data() const { return m_bytes.data(); }
  // The text before the terminating zero.
  const char* Text() const { return reinterpret_cast<const char*>(m_bytes.data()); }
  void Resize(std::size_t size);

 private:
  std::vector<std::uint8_t> m_bytes;
};

// One short secret held encrypted (AES-128-CBC with padding) under a key that
// exists only in this process. A stored value reads back with its terminating zero.
class MemoryKeySlot {
 public:
  MemoryKeySlot() = default;
  ~MemoryKeySlot() { Clear(); }
  MemoryKeySlot(const MemoryKeySlot&) = delete;
  MemoryKeySlot& operator=(const MemoryKeySlot&) = delete;

  // A 16-byte key and a 16-byte IV; anything else leaves the slot refusing values.
  bool Init(const std::uint8_t* secret, std::size_t secretLength, const std::uint8_t* iv);
  // Stores the value and a terminating zero in place of any earlier value.
  bool Protect(const void* value, std::size_t length);
  // The value and its terminating zero; empty without a value or on failure.
  PlainBuffer Unprotect() const;
  void Clear();
  bool Ready() const { return m_ready; }

 private:
  std::array<std::uint8_t, 16> m_key{};
  std::array<std::uint8_t, 16> m_iv{};
  std::vector<std::uint8_t> m_cipherText;
  bool m_ready = false;
  bool m_holdsValue = false;
};

// The kernel's random source. A null buffer gives false; length 0 gives true.
bool GenerateRandomBytes(void* buffer, std::size_t length);

// Zero-filled 32-byte AES-256 key of the library's data files.
std::array<std::uint8_t, 32>& DataFileKey();
void ClearDataFileKey();
// The built-in template (8 characters; "%X" marks the serial number).
inline constexpr char kDefaultDataKeyTemplate[] = "Tq%X7Lmz";
inline constexpr char kDataKeyTemplateSetting[] = "Telemetry.DataKeyTemplate";
// Derives the data-file key from the serial number of the Windows directory's
// volume and the template ("Telemetry.DataKeyTemplate" of the configuration).
// 0, or 1627 when the volume cannot be read, or the hash's error.
DWORD DeriveDataFileKey(JsonStorage& configuration);
DWORD DeriveDataFileKey();

// CNG status → error code; an unknown failure is logged under `context` when it has one.
ErrorCode MapStatusToErrorCode(NTSTATUS status, ErrorCode fallback, const wchar_t* context);

namespace Utils {
// 64 lower-case hex digits and a zero into `output`; 0 or a Win32 error (output untouched).
DWORD Sha256Hex(const void* bytes, std::size_t length, char (&output)[65]);
// A random GUID; made from a Mersenne Twister when UuidCreate fails.
GUID GenerateGuid();
}  // namespace Utils

}  // namespace Velqa::Telemetry
