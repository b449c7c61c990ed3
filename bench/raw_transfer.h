#pragma once
// The raw socket baseline the pipe benchmarks compare against: whole reads and writes.

#include <unistd.h>

#include <cstddef>

inline bool Transfer(int fd, char* data, size_t size, bool write) {
  while (size > 0) {
    const ssize_t n = write ? ::write(fd, data, size) : ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
