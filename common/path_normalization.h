#pragma once
// Paths into one form: the Win32 long-path form "\\?\..." with drive letters
// wherever a drive letter exists. Letter case and trailing separators stay.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/dos_device.h"

namespace Velqa {

std::wstring NormalizePath(const std::wstring& path);
// Length of the root name as Windows path decomposition sees it: "C:", "\\server",
// or the device prefixes "\\?", "\\." and "\??"; 0 without one.
std::size_t RootNameLength(std::wstring_view path);
std::wstring RemoveLongPathPrefix(const std::wstring& path);
// The normalised path without the long-path prefix, its existing components
// spelt as the folders store them. Relative or bare-root paths come back as given.
std::wstring ResolveOnDiskPath(const std::wstring& path);
// %NAME% references expanded; unknown names stay as written.
std::string ExpandEnvironmentVariables(const std::string& text);

// The steps of NormalizePath; each leaves the path unchanged when nothing matches.
void MapDevicePathToDrive(std::wstring& path, const DriveMaskQuery& drives, const DosDeviceQuery& devices);
void MapVolumePathToDrive(std::wstring& path);
void CompleteBareDrive(std::wstring& path);

// Whether the directory at the path is case-sensitive (false when it cannot be told).
bool QueryFileInformationNt(const std::wstring& path);

}  // namespace Velqa
