/*
 * Takes a process snapshot from /proc and hands it out one entry at a time.
 * CreateToolhelp32Snapshot reads every numeric /proc directory into a list when it is called, so
 * later process changes never show. The list is then wrapped in a handle object. Process32FirstW
 * and Process32NextW look that handle up and step through a cursor shared by both calls. First
 * restarts the cursor, and each Next call hands out the following entry until the list runs out.
 */
#include "platform/processes/toolhelp.h"

#include <dirent.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/processes/proc_file.h"
#include "platform/core/text.h"

namespace Platform {
namespace {

// Besides sizeof(PROCESSENTRY32W), Next accepts this size in dwSize and writes back whichever of
// the two the caller passed.
constexpr DWORD kWindowsEntrySize = 568;

struct Entry {
  DWORD pid;
  DWORD parent;
  DWORD threads;
  std::wstring exeFile;
};

// Holds the entries taken at snapshot time; m_next is the cursor that First resets and Next
// advances, guarded by m_mutex.
class SnapshotObject : public HandleObject {
 public:
  SnapshotObject(int fd, std::vector<Entry> entries) : HandleObject(fd), m_entries(std::move(entries)) {}

  BOOL Next(bool first, PROCESSENTRY32W* out) {
    if (!out || (out->dwSize != sizeof(PROCESSENTRY32W) && out->dwSize != kWindowsEntrySize))
      return Fail(ERROR_BAD_LENGTH);
    std::lock_guard lock(m_mutex);
    if (first) m_next = 0;
    if (m_next >= m_entries.size()) return Fail(ERROR_NO_MORE_FILES);
    const Entry& entry = m_entries[m_next++];
    const DWORD size = out->dwSize;
    *out = PROCESSENTRY32W{};
    out->dwSize = size;
    out->th32ProcessID = entry.pid;
    out->th32ParentProcessID = entry.parent;
    out->cntThreads = entry.threads;
    out->pcPriClassBase = 8;  // normal priority
    // At most MAX_PATH - 1 characters, so the zeroed last element always ends the name.
    const size_t length = std::min<size_t>(entry.exeFile.size(), MAX_PATH - 1);
    std::copy_n(entry.exeFile.begin(), length, out->szExeFile);
    return TRUE;
  }

 private:
  std::mutex m_mutex;
  std::vector<Entry> m_entries;
  size_t m_next = 0;
};

// One process from /proc/<pid>/stat (name, parent, threads) and its program's file name.
bool ReadEntry(DWORD pid, Entry& entry) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string stat = ReadProcFile(dir + "/stat");
  // The name sits between the first '(' and the last ')', since a process name may itself contain
  // parentheses.
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return false;
  // Fields after the name: 3 state, 4 parent, ..., 20 threads.
  std::vector<std::string> fields;
  // The field after ") " is stat field 3, so fields[1] is field 4 (the parent) and fields[17] is
  // field 20 (the thread count).
  size_t at = close + 2;
  while (at < stat.size() && fields.size() < 18) {
    const size_t space = stat.find(' ', at);
    fields.push_back(stat.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  if (fields.size() < 18) return false;
  entry.pid = pid;
  entry.parent = static_cast<DWORD>(std::strtoul(fields[1].c_str(), nullptr, 10));
  entry.threads = static_cast<DWORD>(std::strtoul(fields[17].c_str(), nullptr, 10));
  char target[4096];
  // readlink does not add a terminator; only the returned length n is used.
  const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
  std::string name;
  if (n > 0) {
    std::string path(target, static_cast<size_t>(n));
    // 10 is the length of " (deleted)".
    if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
    // With no '/', rfind gives npos and npos + 1 wraps to 0, which keeps the whole path.
    name = path.substr(path.rfind('/') + 1);
  } else {
    name = stat.substr(open + 1, close - open - 1);  // the kernel's short name
  }
  entry.exeFile = FromUtf8(name);
  return true;
}

}  // namespace
}  // namespace Platform

using namespace Platform;

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD /*processId*/) {
  if (flags != TH32CS_SNAPPROCESS) return Fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  DIR* proc = ::opendir("/proc");
  if (!proc) return FailWithErrno(errno), INVALID_HANDLE_VALUE;
  std::vector<Entry> entries;
  while (dirent* item = ::readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(item->d_name, &end, 10);
    // Skips entries that are not wholly digits, such as "self", and a pid of 0.
    if (*end != '\0' || pid == 0) continue;
    Entry entry;
    // A process that exits between readdir and ReadEntry fails to read and is left out.
    if (ReadEntry(static_cast<DWORD>(pid), entry)) entries.push_back(std::move(entry));
  }
  ::closedir(proc);
  // The eventfd only gives the handle object a descriptor of its own.
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return FailWithErrno(errno), INVALID_HANDLE_VALUE;
  return RegisterHandle(std::make_shared<SnapshotObject>(fd, std::move(entries)));
}

BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) {
  auto object = LookupHandleAs<SnapshotObject>(snapshot);
  return object ? object->Next(true, entry) : FALSE;
}

BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) {
  auto object = LookupHandleAs<SnapshotObject>(snapshot);
  return object ? object->Next(false, entry) : FALSE;
}
