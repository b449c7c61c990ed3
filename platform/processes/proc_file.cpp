/*
 * Reads a whole file with plain POSIX reads in 4096-byte chunks, retrying reads that a signal
 * interrupts and stopping at end of file or at any other error.
 */
#include "platform/processes/proc_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace Platform {

std::string ReadProcFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace Platform
