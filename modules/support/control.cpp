/*
 * Turns the control file's JSON into a Control that maps module to call to Forced, and caches it
 * per path so that a Call reparses the file only when it changed. Anything that is not an object,
 * and any member of the wrong type, is skipped instead of failing the parse, so that field keeps
 * its default.
 */
#include "modules/support/control.h"

#include <json/json.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "modules/support/files.h"
#include "modules/support/json.h"
#include "platform/core/file_stamp.h"

namespace Standin {
namespace {

// A missing key or a non-integer value gives nothing, so the field stays unforced.
std::optional<std::uint32_t> ReadUInt32(const Json::Value& object, const char* key) {
  const Json::Value& value = object[key];
  if (value.isUInt()) return value.asUInt();
  // A negative status is taken as its unsigned 32-bit form, as the engine returns it.
  if (value.isInt()) return static_cast<std::uint32_t>(value.asInt());
  return std::nullopt;
}

// The same rule for 64-bit state values; e.g. -1 becomes all bits set.
std::optional<std::uint64_t> ReadUInt64(const Json::Value& object, const char* key) {
  const Json::Value& value = object[key];
  if (value.isUInt64()) return value.asUInt64();
  if (value.isInt64()) return static_cast<std::uint64_t>(value.asInt64());
  return std::nullopt;
}

Forced ParseForced(const Json::Value& object) {
  Forced forced;
  forced.status = ReadUInt32(object, "status");
  // Only a JSON true sets the flag; a string "true" or the number 1 leaves it false.
  forced.missing = object["missing"].isBool() && object["missing"].asBool();
  // The delay is capped: e.g. 90000 becomes 60000, so a single call sleeps at most a minute.
  if (auto delay = ReadUInt32(object, "delayMs")) forced.delayMs = std::min<std::uint32_t>(*delay, 60000);
  forced.kind = ReadUInt32(object, "kind");
  forced.state = ReadUInt64(object, "state");
  forced.optionId = ReadUInt32(object, "optionId");
  forced.notV2 = object["notV2"].isBool() && object["notV2"].asBool();
  return forced;
}

}  // namespace

// The outer map's std::less<> lets a string_view look up a module without building a string; the
// inner map needs a std::string key.
const Forced* Control::Find(std::string_view module, std::string_view call) const {
  const auto calls = modules.find(module);
  if (calls == modules.end()) return nullptr;
  const auto forced = calls->second.find(std::string(call));
  return forced == calls->second.end() ? nullptr : &forced->second;
}

Control ParseControl(std::string_view text) {
  Control control;
  const std::optional<Json::Value> parsed = ParseObject(text);
  // Text that does not parse to an object gives an empty Control: journal off, nothing forced.
  if (!parsed) return control;
  const Json::Value& root = *parsed;
  control.journal = root["journal"].isBool() && root["journal"].asBool();
  // "journal" is a boolean, so the object check below skips it; every other object member is taken
  // as a module.
  for (const auto& module : root.getMemberNames()) {
    const Json::Value& calls = root[module];
    if (!calls.isObject()) continue;
    auto& forcedCalls = control.modules[module];
    for (const auto& call : calls.getMemberNames()) {
      if (calls[call].isObject()) forcedCalls[call] = ParseForced(calls[call]);
    }
  }
  return control;
}

std::shared_ptr<const Control> ReadControl(const std::wstring& folder) {
  // Every call of every stand-in looks at it: it is parsed again only when it changed.
  // A static, not a leaked pointer: the stand-in may be unloaded and loaded again.
  static Platform::FileBackedValues<Control> controls;
  const std::wstring path = Join(folder, L"standin-control.json");
  const auto read = [&]() -> std::optional<Control> {
    const auto text = ReadWholeFile(path);
    // An unreadable or missing file hands back no value rather than an empty Control.
    if (!text) return std::nullopt;
    return ParseControl(*text);
  };
  return controls.GetByWindowsPath(path, read);
}

}  // namespace Standin
