#pragma once
// Files of the emulated machine that several processes read while one rewrites
// them: the new content goes to a temporary file beside the target, which is then
// renamed over it, so a reader sees the old or the new content, never half of it.

#include <cstdint>
#include <filesystem>
#include <string>

#include <json/value.h>

namespace Platform {

enum class MachineFileRead { Missing, Invalid, Read };

// Reads a file holding one JSON object: Missing when it cannot be opened,
// Invalid when it is no JSON object. `root` is an empty object unless Read.
MachineFileRead ReadMachineJson(const std::filesystem::path& path, Json::Value& root);

// Members read with their type checked, since any process may have damaged the
// file: `fallback` when `object` is no object or the member is of another type.
std::string TextMember(const Json::Value& object, const char* name, const std::string& fallback = {});
std::uint32_t UIntMember(const Json::Value& object, const char* name, std::uint32_t fallback = 0);
std::uint64_t UInt64Member(const Json::Value& object, const char* name, std::uint64_t fallback = 0);
std::int64_t Int64Member(const Json::Value& object, const char* name, std::int64_t fallback = 0);
bool BoolMember(const Json::Value& object, const char* name, bool fallback = false);
// The member when it is an array, else an empty one; its entries still need checking.
const Json::Value& ArrayMember(const Json::Value& object, const char* name);

// False with the last error set when the content could not be put in place.
bool WriteMachineFile(const std::filesystem::path& path, const std::string& content);
// Written with two-space indentation, one object per file.
bool WriteMachineJson(const std::filesystem::path& path, const Json::Value& root);
// The text WriteMachineJson writes for `root`.
std::string MachineJsonText(const Json::Value& root);

// As WriteMachineFile, but a file that already holds exactly `content` is left
// as it is (no new file, no new write time). `last` is what the caller put there
// last: only a content equal to it is compared with the file, so a changed
// content costs no read.
bool UpdateMachineFile(const std::filesystem::path& path, const std::string& content, std::string& last);

}  // namespace Platform
