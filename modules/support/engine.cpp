/*
 * Logs through the host's log interface, which is checked first and kept from throwing. Reads
 * whole objects either through the host's file operations, in 1 MiB chunks up to 256 MiB, or
 * through the platform's ReadWholeFile.
 */
#include "modules/support/engine.h"

#include <algorithm>

#include "modules/support/files.h"

namespace Standin {
namespace {

// Objects larger than this are not read into memory.
constexpr std::uint64_t kMaxObjectSize = 256ull << 20;
constexpr std::uint64_t kReadChunk = 1u << 20;

std::optional<std::string> ReadThrough(qirm::FopsFactoryV1& fops, const std::string& path) {
  // The ABI passes the path's address as an integer.
  qirm::FopsFileV1* file = fops.Open(reinterpret_cast<std::uint64_t>(path.c_str()), 0);
  if (!file) return std::nullopt;
  std::optional<std::string> content;
  const std::uint64_t size = file->Size(0, 0, 0);
  // An object above the limit is not read; the result is nothing, and the file is still closed.
  if (size <= kMaxObjectSize) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::uint64_t done = 0;
    while (done < size) {
      const std::uint64_t wanted = std::min(kReadChunk, size - done);
      const std::uint64_t read = file->Read(reinterpret_cast<std::uint64_t>(bytes.data() + done), wanted, done);
      // A zero read, or one larger than asked for, stops the loop, and the short total then gives
      // nothing; e.g. a 3 MiB object takes three full reads.
      if (read == 0 || read > wanted) break;
      done += read;
    }
    if (done == size) content = std::move(bytes);
  }
  // Reached on every path after a successful Open.
  fops.Close(file);
  return content;
}

}  // namespace

void Log(qirm::LogInterfaceV1* log, qirm::LogLevel level, qirm::LogComponent component,
         const std::string& message) noexcept {
  try {
    if (log && log->IsEnabled(level, component)) log->Log(level, component, 0, message.c_str());
  } catch (...) {
    // A log line is never worth an exception in the engine.
  }
}

std::optional<std::string> ReadObject(qirm::FopsFactoryV1* fops, const std::string& path) {
  if (fops) return ReadThrough(*fops, path);
  // Without host operations, the path is taken as UTF-8 and widened for the platform read.
  return ReadWholeFile(Widen(path));
}

}  // namespace Standin
