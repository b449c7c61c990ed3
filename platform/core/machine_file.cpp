/*
 * Reads and writes small JSON and text files of the emulated machine that other processes may read
 * at the same time. Reads go through ReadMachineJson and the typed getters, which return a
 * fallback instead of throwing when a value has an unexpected shape. A write puts the complete
 * text into a temporary file named after the process and thread, then renames that file over the
 * target. UpdateMachineFile skips the write when the file already holds the text.
 */
#include "platform/core/machine_file.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <json/reader.h>
#include <json/writer.h>

#include "platform/core/last_error.h"

namespace Platform {

MachineFileRead ReadMachineJson(const std::filesystem::path& path, Json::Value& root) {
  std::ifstream in(path, std::ios::binary);
  // Any open failure counts as Missing, not only a file that does not exist.
  if (!in) return MachineFileRead::Missing;
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) {
    // Callers go on to fill a fresh object; a number or array left here would throw.
    root = Json::Value(Json::objectValue);
    return MachineFileRead::Invalid;
  }
  return MachineFileRead::Read;
}

namespace {
// Every getter goes through here: a non-object or an absent name gives the static null value,
// whose type checks all fail, so the getter returns its fallback. find never adds a member.
const Json::Value& Member(const Json::Value& object, const char* name) {
  static const Json::Value none;
  if (!object.isObject()) return none;
  const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
  return member ? *member : none;
}
}  // namespace

std::string TextMember(const Json::Value& object, const char* name, const std::string& fallback) {
  const Json::Value& member = Member(object, name);
  return member.isString() ? member.asString() : fallback;
}

std::uint32_t UIntMember(const Json::Value& object, const char* name, std::uint32_t fallback) {
  const Json::Value& member = Member(object, name);
  return member.isUInt() ? member.asUInt() : fallback;
}

std::uint64_t UInt64Member(const Json::Value& object, const char* name, std::uint64_t fallback) {
  const Json::Value& member = Member(object, name);
  return member.isUInt64() ? member.asUInt64() : fallback;
}

std::int64_t Int64Member(const Json::Value& object, const char* name, std::int64_t fallback) {
  const Json::Value& member = Member(object, name);
  return member.isInt64() ? member.asInt64() : fallback;
}

bool BoolMember(const Json::Value& object, const char* name, bool fallback) {
  const Json::Value& member = Member(object, name);
  return member.isBool() ? member.asBool() : fallback;
}

const Json::Value& ArrayMember(const Json::Value& object, const char* name) {
  static const Json::Value empty(Json::arrayValue);
  const Json::Value& member = Member(object, name);
  return member.isArray() ? member : empty;
}

bool WriteMachineFile(const std::filesystem::path& path, const std::string& content) {
  std::ostringstream suffix;
  // Process ID and thread ID together keep concurrent writers, in separate processes or in threads
  // of one process, from sharing a temporary file.
  suffix << ".tmp." << ::getpid() << '.' << std::this_thread::get_id();
  const std::filesystem::path temp = path.string() + suffix.str();
  std::error_code ec;
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out || !out.write(content.data(), static_cast<std::streamsize>(content.size())) || !out.flush()) {
      // A stream can fail with errno still at 0; EIO is used then so that a failure is always
      // reported.
      const int err = errno ? errno : EIO;
      std::filesystem::remove(temp, ec);
      return FailWithErrno(err, true);
    }
  }
  // The temporary file sits beside the target, so the rename stays on one filesystem and replaces
  // the target in a single step.
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return FailWithErrno(ec.value(), true);
  }
  return true;
}

std::string MachineJsonText(const Json::Value& root) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return Json::writeString(builder, root);
}

bool WriteMachineJson(const std::filesystem::path& path, const Json::Value& root) {
  return WriteMachineFile(path, MachineJsonText(root));
}

namespace {
// Whether the file holds exactly `content`; false when it cannot be read.
bool Holds(const std::filesystem::path& path, const std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // One byte more than the content is read, so a longer file fails the size test: for 10 bytes of
  // content and a 12-byte file, gcount is 11, not 10.
  std::string held(content.size() + 1, '\0');
  in.read(held.data(), static_cast<std::streamsize>(held.size()));
  return static_cast<std::size_t>(in.gcount()) == content.size() && held.compare(0, content.size(), content) == 0;
}
}  // namespace

bool UpdateMachineFile(const std::filesystem::path& path, const std::string& content, std::string& last) {
  // last changes only after a successful write, so after a failed write the next call compares
  // nothing and writes again.
  if (content == last && Holds(path, content)) return true;
  if (!WriteMachineFile(path, content)) return false;
  last = content;
  return true;
}

}  // namespace Platform
