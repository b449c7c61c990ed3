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
  if (!in) return MachineFileRead::Missing;
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) return MachineFileRead::Invalid;
  return MachineFileRead::Read;
}

bool WriteMachineFile(const std::filesystem::path& path, const std::string& content) {
  std::ostringstream suffix;
  suffix << ".tmp." << ::getpid() << '.' << std::this_thread::get_id();
  const std::filesystem::path temp = path.string() + suffix.str();
  std::error_code ec;
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out || !out.write(content.data(), static_cast<std::streamsize>(content.size())) || !out.flush()) {
      const int err = errno ? errno : EIO;
      std::filesystem::remove(temp, ec);
      return FailWithErrno(err, true);
    }
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return FailWithErrno(ec.value(), true);
  }
  return true;
}

bool WriteMachineJson(const std::filesystem::path& path, const Json::Value& root) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return WriteMachineFile(path, Json::writeString(builder, root));
}

}  // namespace Platform
