#pragma once
// The host path of a Windows path as spelled, for a caller that finds out on
// the disk itself whether it exists there.

#include <filesystem>
#include <string_view>

namespace Platform {

// What ToHostPath gives whenever that path exists, without looking at the disk.
// Errors of the text itself are reported as ToHostPath reports them.
bool SpelledHostPath(std::wstring_view windowsPath, std::filesystem::path& hostPath);

}  // namespace Platform
