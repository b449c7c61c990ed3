#pragma once
// Keys of the verdict caches: 64-bit FNV-1a hashes, of the file identity text for
// the file caches and of the caller's key text for the URL cache. Key 0 is no key.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/abi/engine_abi.h"
#include "platform/core/win_types.h"

namespace Velqa::Caching {

using CoreSdk::FileId128;

std::uint64_t Fnv1a(std::string_view bytes);

// "0x" and the 16 bytes in memory order, two lower-case digits each.
std::string FormatFileId128(const FileId128& fileId);

bool IsZero(const GUID& guid);
bool IsZero(const FileId128& fileId);

// FNV-1a of "{guid}_{file id}_{number}_{path}", the path byte for byte; the GUID as the
// system's lower-case UUID text.
std::uint64_t MakeFileCacheKey(std::string_view path, const GUID& volumeGuid, const FileId128& fileId,
                               std::uint64_t number);

}  // namespace Velqa::Caching
