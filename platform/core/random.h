#pragma once
// Randomness from the kernel's source (getrandom). A failure is reported as
// such; there is never a weaker fallback.

#include <cstddef>

#include "platform/core/win_types.h"

using BCRYPT_ALG_HANDLE = void*;
inline constexpr ULONG BCRYPT_USE_SYSTEM_PREFERRED_RNG = 0x00000002;

// Only the system-preferred generator exists: the flag with a null algorithm.
// STATUS_INVALID_HANDLE without the flag, STATUS_INVALID_PARAMETER for a handle
// with it or a null buffer, STATUS_UNSUCCESSFUL when the kernel fails.
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG size, ULONG flags);
// A version 4 (random) GUID.
HRESULT CoCreateGuid(GUID* guid);

using RPC_STATUS = long;
using UUID = GUID;
inline constexpr RPC_STATUS RPC_S_OK = 0;
inline constexpr RPC_STATUS RPC_S_UUID_LOCAL_ONLY = 1824;
inline constexpr RPC_STATUS RPC_S_UUID_NO_ADDRESS = 1739;
// A version 4 GUID as CoCreateGuid makes it; RPC_S_UUID_NO_ADDRESS when the
// kernel's source fails (never a GUID from a weaker source).
RPC_STATUS UuidCreate(UUID* uuid);
using RPC_CSTR = unsigned char*;
inline constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
// The string form: 36 lower-case characters with hyphens, no braces; free it
// with RpcStringFreeA.
RPC_STATUS UuidToStringA(const UUID* uuid, RPC_CSTR* text);
// Frees a text of UuidToStringA and sets the pointer to null.
RPC_STATUS RpcStringFreeA(RPC_CSTR* text);

namespace Platform {
// Fills the buffer from the kernel's random source; false with errno set.
bool KernelRandom(void* buffer, std::size_t size);
}  // namespace Platform
