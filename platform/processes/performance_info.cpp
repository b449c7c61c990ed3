/*
 * Fills PERFORMANCE_INFORMATION from the Linux /proc files: memory figures come from /proc/meminfo
 * in kilobytes and are turned into pages of the host page size. Process, thread and handle counts
 * come from the /proc directory, loadavg and file-nr. Only the caller's record is written, and
 * only after the length and the meminfo read have both been checked.
 */
#include "platform/processes/performance_info.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "platform/core/last_error.h"
#include "platform/processes/proc_file.h"

namespace {

// /proc/meminfo in kilobytes by name.
std::map<std::string, unsigned long long> MemInfo() {
  std::map<std::string, unsigned long long> values;
  std::istringstream in(Platform::ReadProcFile("/proc/meminfo"));
  std::string name;
  unsigned long long kilobytes = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    // A line such as "MemTotal: 16318408 kB" stores 16318408 under "MemTotal"; the unit is
    // ignored, and a first word without a trailing colon skips the line.
    if (fields >> name >> kilobytes && !name.empty() && name.back() == ':') {
      name.pop_back();
      values[name] = kilobytes;
    }
  }
  return values;
}

DWORD ProcessCount() {
  DWORD count = 0;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* item = ::readdir(proc)) {
      char* end = nullptr;
      // Counts only names made entirely of digits; ".", ".." and "self" parse as 0 or leave
      // characters after the number, so they are skipped.
      if (std::strtoul(item->d_name, &end, 10) != 0 && *end == '\0') ++count;
    }
    ::closedir(proc);
  }
  return count;
}

}  // namespace

BOOL K32GetPerformanceInfo(PPERFORMANCE_INFORMATION information, DWORD cb) {
  // The length must be exactly this build's record size.
  if (!information || cb != sizeof(PERFORMANCE_INFORMATION)) return Platform::Fail(ERROR_BAD_LENGTH);
  const auto memory = MemInfo();
  // Without MemTotal, meminfo is taken as unreadable and the call fails.
  if (!memory.count("MemTotal")) return Platform::Fail(ERROR_GEN_FAILURE);
  auto kb = [&](const char* name) {
    auto it = memory.find(name);
    return it == memory.end() ? 0ull : it->second;
  };
  const auto pageSize = static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, 16318408 kB gives 16318408 * 1024 / 4096 = 4079602 pages.
  auto pages = [&](unsigned long long kilobytes) { return static_cast<SIZE_T>(kilobytes * 1024 / pageSize); };

  *information = PERFORMANCE_INFORMATION{};
  information->cb = cb;
  information->CommitTotal = pages(kb("Committed_AS"));
  information->CommitLimit = pages(kb("MemTotal") + kb("SwapTotal"));
  // No history is kept, so the peak is the current total.
  information->CommitPeak = information->CommitTotal;
  information->PhysicalTotal = pages(kb("MemTotal"));
  information->PhysicalAvailable = pages(kb("MemAvailable"));
  information->SystemCache = pages(kb("Cached") + kb("Buffers"));
  information->KernelPaged = pages(kb("SReclaimable"));
  information->KernelNonpaged = pages(kb("SUnreclaim") + kb("KernelStack") + kb("PageTables"));
  information->KernelTotal = information->KernelPaged + information->KernelNonpaged;
  information->PageSize = static_cast<SIZE_T>(pageSize);
  // Open file handles of the whole system: the first figure of file-nr.
  information->HandleCount = static_cast<DWORD>(std::strtoul(Platform::ReadProcFile("/proc/sys/fs/file-nr").c_str(), nullptr, 10));
  information->ProcessCount = ProcessCount();
  // Scheduling entities, that is threads: "running/total" in loadavg.
  const std::string load = Platform::ReadProcFile("/proc/loadavg");
  const size_t slash = load.find('/');
  // Without a slash, ThreadCount stays 0 from the reset.
  if (slash != std::string::npos)
    information->ThreadCount = static_cast<DWORD>(std::strtoul(load.c_str() + slash + 1, nullptr, 10));
  return TRUE;
}
