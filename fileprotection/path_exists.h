#pragma once
// The file-system existence test over a Windows path, as the standard library's
// `exists` answers it on Windows: the not-found family of errors (2, 3, 53, 64,
// 123, 267) is "does not exist"; any other failure is thrown as a
// std::filesystem::filesystem_error for the operation "exists". Folders and
// links count as existing.

#include <string>

namespace Velqa::Tarvex {

bool PathExists(const std::wstring& path);

}  // namespace Velqa::Tarvex
