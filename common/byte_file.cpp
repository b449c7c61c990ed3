/*
 * Writes a byte buffer to a file, replacing any earlier content, after converting the path to a
 * host path and creating its parent folders; every failure throws.
 */
#include "common/byte_file.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/core/last_error.h"
#include "platform/core/system_root.h"

namespace Velqa {

void WriteBytesToFile(const std::wstring& path, const void* data, std::size_t count) {
  // A null buffer or an empty path is rejected before anything is created, while a zero count
  // still truncates the file.
  if (!data || path.empty()) throw std::invalid_argument("invalid argument");
  std::filesystem::path hostPath;
  if (!Platform::ToHostPath(path, hostPath))
    throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(), "WriteBytesToFile");
  // A failure here shows up when the file is opened.
  std::error_code ignored;
  std::filesystem::create_directories(hostPath.parent_path(), ignored);

  // errno is cleared so that the code thrown below comes from this open or write, and it may be 0.
  errno = 0;
  std::ofstream file(hostPath, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!file.good()) throw std::system_error(errno, std::generic_category());
  file.write(static_cast<const char*>(data), static_cast<std::streamsize>(count));
  file.flush();
  if (!file.good()) throw std::system_error(errno, std::generic_category());
}

}  // namespace Velqa
