#pragma once
// Files of the emulated machine that several processes read while one rewrites
// them: the new content goes to a temporary file beside the target, which is then
// renamed over it, so a reader sees the old or the new content, never half of it.

#include <filesystem>
#include <string>

#include <json/value.h>

namespace Platform {

enum class MachineFileRead { Missing, Invalid, Read };

// Reads a file holding one JSON object: Missing when it cannot be opened,
// Invalid when it is no JSON object.
MachineFileRead ReadMachineJson(const std::filesystem::path& path, Json::Value& root);

// False with the last error set when the content could not be put in place.
bool WriteMachineFile(const std::filesystem::path& path, const std::string& content);
// Written with two-space indentation, one object per file.
bool WriteMachineJson(const std::filesystem::path& path, const Json::Value& root);

}  // namespace Platform
