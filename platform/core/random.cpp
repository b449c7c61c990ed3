/*
 * Serves the Windows random-number and GUID calls from getrandom through KernelRandom;
 * BCryptGenRandom, CoCreateGuid and UuidCreate all draw from it. UuidToStringA allocates its text
 * with malloc and RpcStringFreeA frees it.
 */
#include "platform/core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/files/file_information.h"
#include "platform/core/last_error.h"

namespace Platform {

bool KernelRandom(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::getrandom(bytes, size, 0);
    // A signal retries; a short read just continues the loop for the rest.
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 also stops, so the loop cannot spin without progress.
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace Platform

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG size, ULONG flags) {
  if (!(flags & BCRYPT_USE_SYSTEM_PREFERRED_RNG)) return STATUS_INVALID_HANDLE;
  if (algorithm || (!buffer && size > 0)) return STATUS_INVALID_PARAMETER;
  return Platform::KernelRandom(buffer, size) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

HRESULT CoCreateGuid(GUID* guid) {
  if (!guid) return E_INVALIDARG;
  unsigned char bytes[16];
  if (!Platform::KernelRandom(bytes, sizeof bytes)) return HRESULT_FROM_WIN32(Platform::Win32ErrorFromErrno(errno));
  // Bytes 0 to 3 go in most significant first.
  guid->Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  guid->Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  // Version 4 in the top bits of Data3, variant 10 in the top bits of Data4[0].
  guid->Data3 = static_cast<std::uint16_t>(((bytes[6] << 8 | bytes[7]) & 0x0FFF) | 0x4000);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = bytes[8 + i];
  guid->Data4[0] = static_cast<std::uint8_t>((guid->Data4[0] & 0x3F) | 0x80);
  return S_OK;
}

RPC_STATUS UuidCreate(UUID* uuid) {
  if (!uuid) return ERROR_INVALID_PARAMETER;
  return SUCCEEDED(CoCreateGuid(uuid)) ? RPC_S_OK : RPC_S_UUID_NO_ADDRESS;
}

RPC_STATUS UuidToStringA(const UUID* uuid, RPC_CSTR* text) {
  if (!uuid || !text) return ERROR_INVALID_PARAMETER;
  constexpr std::size_t kLength = 36;
  // Eight, four, four, four and twelve hex digits plus four hyphens make 36; the extra byte is the
  // terminator.
  auto* out = static_cast<char*>(std::malloc(kLength + 1));
  if (!out) return RPC_S_OUT_OF_MEMORY;
  std::snprintf(out, kLength + 1, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid->Data1, uuid->Data2,
                uuid->Data3, uuid->Data4[0], uuid->Data4[1], uuid->Data4[2], uuid->Data4[3], uuid->Data4[4],
                uuid->Data4[5], uuid->Data4[6], uuid->Data4[7]);
  *text = reinterpret_cast<RPC_CSTR>(out);
  return RPC_S_OK;
}

RPC_STATUS RpcStringFreeA(RPC_CSTR* text) {
  if (!text) return ERROR_INVALID_PARAMETER;
  // The pointer is reset, so freeing again does nothing.
  std::free(*text);
  *text = nullptr;
  return RPC_S_OK;
}
