#pragma once
// The emulated machine: one folder (TARVEX_SYSTEM_ROOT) holds everything a
// Windows machine would hold, and Windows path texts map into it.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/win_types.h"

namespace Platform {

// The system root, created with its folders on first use in this process.
std::filesystem::path SystemRoot();
// A folder of the machine (for example "registry" or "run/pipes"), created when missing.
std::filesystem::path MachineFolder(std::string_view relative);

// A program of the machine (the service supervisor, the dump writer, ...):
// beside the running program, else in $TARVEX_BIN_DIR; empty when in neither.
std::filesystem::path MachineProgram(std::string_view fileName);

enum class PathFlags : unsigned {
  None = 0,
  AllowWildcards = 1,  // '*' and '?' in the last component (find patterns)
};

// Windows path text to host path. Accepts drive paths with either separator,
// the "\\?\" and "\??\" prefixes, "\\.\X:" device forms, paths relative to the
// current folder and "\"-rooted paths. Fails with the Windows error in the last
// error: 123 malformed, 206 too long, 3 unknown drive, 53 UNC share, 161 device.
// ".." never climbs above a drive's root; Z: is the host's "/".
bool ToHostPath(std::wstring_view windowsPath, std::filesystem::path& hostPath,
                PathFlags flags = PathFlags::None);
// Host path to its Windows form ("C:\..." inside the machine, "Z:\..." elsewhere).
std::wstring ToWindowsPath(const std::filesystem::path& hostPath);

// "\\.\pipe\NAME" (any case of "pipe") gives NAME.
bool ParsePipeName(std::wstring_view path, std::wstring& name);

}  // namespace Platform
