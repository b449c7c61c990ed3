#include "platform/files/file_protection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <json/value.h>

#include "platform/core/last_error.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/core/win_errors.h"
#include "platform/processes/exit_code.h"

namespace Platform::FileProtection {
namespace {

std::filesystem::path FilterPath() { return MachineFolder("fileprotection") / "filter.json"; }

std::wstring Folded(const std::filesystem::path& host) {
  return ToLowerNoCase(FromUtf8(host.lexically_normal().string()));
}

// The parsed filter, re-read when the file changes. Its items are mapped to
// host paths only when a call of a process it does not list needs them.
struct Cache {
  std::mutex lock;
  struct timespec modified {};
  off_t size = -1;
  ino_t inode = 0;
  Filter filter;
  bool itemsMapped = false;
  std::vector<std::wstring> hostItems;  // folded host paths
  DWORD listedPid = 0;                  // the process `listed` was found for
  bool listed = false;                  // the filter lists that process (pid and start time)
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

bool ListsProcess(const Filter& filter, DWORD pid) {
  const std::uint64_t start = ProcessStartTime(pid);
  for (const auto& process : filter.processes)
    if (process.pid == pid && process.startTime == start) return true;
  return false;
}

// Exemption by program image; the process itself is checked before.
bool ExemptImage(const Filter& filter) {
  std::error_code ec;
  const auto image = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  const std::wstring own = Folded(image);
  for (const auto& exempt : filter.images) {
    std::filesystem::path host;
    if (ToHostPath(exempt, host) && Folded(host) == own) return true;
  }
  return false;
}

}  // namespace

bool WriteFilter(const Filter& filter) {
  Json::Value root;
  root["enabled"] = filter.enabled;
  root["items"] = Json::Value(Json::arrayValue);
  for (const auto& item : filter.items) root["items"].append(ToUtf8(item));
  root["processes"] = Json::Value(Json::arrayValue);
  for (const auto& process : filter.processes) {
    Json::Value entry;
    entry["pid"] = process.pid;
    entry["startTime"] = Json::UInt64(process.startTime);
    root["processes"].append(entry);
  }
  root["images"] = Json::Value(Json::arrayValue);
  for (const auto& image : filter.images) root["images"].append(ToUtf8(image));
  // Written again on most changes of a protection module's state: an unchanged
  // filter stays in place, which also spares every reader a new parse.
  static std::mutex lock;
  static std::string last;
  std::lock_guard guard(lock);
  return UpdateMachineFile(FilterPath(), MachineJsonText(root), last);
}

Filter ReadFilter() {
  Filter filter;
  Json::Value root;
  if (ReadMachineJson(FilterPath(), root) != MachineFileRead::Read) return filter;
  filter.enabled = root["enabled"].isBool() && root["enabled"].asBool();
  for (const auto& item : root["items"])
    if (item.isString()) filter.items.push_back(FromUtf8(item.asString()));
  for (const auto& process : root["processes"])
    if (process.isObject() && process["pid"].isUInt() && process["startTime"].isUInt64())
      filter.processes.push_back({process["pid"].asUInt(), process["startTime"].asUInt64()});
  for (const auto& image : root["images"])
    if (image.isString()) filter.images.push_back(FromUtf8(image.asString()));
  return filter;
}

bool DeniesChange(const std::filesystem::path& host) {
  struct stat st {};
  // Only looked at here: a machine without the filter's folder gets none made.
  if (::stat((SystemRoot() / "fileprotection" / "filter.json").c_str(), &st) != 0) return false;
  Cache& cache = TheCache();
  std::lock_guard guard(cache.lock);
  if (st.st_mtim.tv_sec != cache.modified.tv_sec || st.st_mtim.tv_nsec != cache.modified.tv_nsec ||
      st.st_size != cache.size || st.st_ino != cache.inode) {
    cache.filter = ReadFilter();
    cache.itemsMapped = false;
    cache.hostItems.clear();
    cache.listedPid = 0;
    cache.modified = st.st_mtim;
    cache.size = st.st_size;
    cache.inode = st.st_ino;
  }
  if (!cache.filter.enabled || cache.filter.items.empty()) return false;
  // A listed process changes anything: the module writing the filter lists itself.
  const DWORD pid = static_cast<DWORD>(::getpid());
  if (cache.listedPid != pid) {
    cache.listed = ListsProcess(cache.filter, pid);
    cache.listedPid = pid;
  }
  if (cache.listed) return false;
  if (!cache.itemsMapped) {
    for (const auto& item : cache.filter.items) {
      std::filesystem::path itemHost;
      if (ToHostPath(item, itemHost)) cache.hostItems.push_back(Folded(itemHost));
    }
    cache.itemsMapped = true;
  }
  if (cache.hostItems.empty()) return false;
  const std::wstring target = Folded(host);
  bool covered = false;
  for (std::wstring item : cache.hostItems) {
    while (item.size() > 1 && item.back() == L'/') item.pop_back();
    if (target == item || (target.size() > item.size() && target.compare(0, item.size(), item) == 0 &&
                           (target[item.size()] == L'/' || item == L"/"))) {
      covered = true;
      break;
    }
  }
  if (!covered || ExemptImage(cache.filter)) return false;
  Fail(ERROR_ACCESS_DENIED);
  return true;
}

}  // namespace Platform::FileProtection
