#pragma once
// The resident memory of a process as /proc shows it, for tests that bound
// what a misbehaving peer can make a process hold.

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace Platform::Testing {

// Resident bytes of `pid` (this process by default); 0 when it cannot be read.
inline size_t ResidentBytes(pid_t pid = 0) {
  std::ifstream statm("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/statm");
  size_t pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace Platform::Testing
