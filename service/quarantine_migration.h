#pragma once
// Recognising the quarantine files of an earlier installation by their header.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Velqa::Tarvex {

inline constexpr std::size_t kOldQuarantineHeaderSize = 64;

// The ordering key of an old quarantine file's first bytes, or nullopt when
// they are not such a header.
std::optional<std::uint32_t> OldQuarantineOrderingKey(std::span<const unsigned char> header);

// The files of the folder to migrate, larger keys first, at most
// "MaxQuarantineFilesToMigrate" (default 300). Throws
// std::filesystem::filesystem_error when the folder or an entry cannot be read.
std::vector<std::wstring> SelectQuarantineFilesToMigrate(const std::string& folder);

}  // namespace Velqa::Tarvex
