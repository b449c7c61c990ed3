#pragma once
// Writes a block of bytes to a file, creating missing folders.

#include <cstddef>
#include <string>

namespace Velqa {

// Replaces the file's content. Throws std::invalid_argument for a null pointer or
// an empty path, std::system_error when the path is not usable or writing fails.
void WriteBytesToFile(const std::wstring& path, const void* data, std::size_t count);

}  // namespace Velqa
