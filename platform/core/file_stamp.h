#pragma once
// What a file's status says about its content: a value read from a file is
// kept while the file's stamp stays the same, and read again once it changes.

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Platform {

struct FileStamp {
  bool present = false;  // false when the status could not be queried
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileStamp Of(const struct stat& status);
  bool operator==(const FileStamp& other) const;
};

// The clock file times are taken from; read it before the status.
timespec FileTimeClock();

// File times move in the clock's coarse steps: a change made within the step
// that a status was queried in may leave the stamp as it was. A stamp whose
// status changed before `clockBefore` (read before the query) is sure to
// differ after any later change.
bool Settled(const FileStamp& stamp, const timespec& clockBefore);

// The stamp of a host path, links followed; `settled` as above (a missing
// file is always settled: its creation gives a stamp).
FileStamp ReadFileStamp(const std::filesystem::path& host, bool& settled);

// The same for a Windows path, mapped as ToHostPath maps it (into `host`): one
// query for a file that is there. False with the last error set when the path
// cannot be mapped.
bool ReadFileStamp(std::wstring_view windowsPath, std::filesystem::path& host, FileStamp& stamp, bool& settled);

// Values made from files, one per host path, made again only when the file's
// stamp changed (or was not settled when it was made).
template <typename Value>
class FileBackedValues {
 public:
  using Make = std::function<std::optional<Value>()>;

  // `make` gives nothing when the file could not be read: nothing is kept then,
  // unless the file is missing.
  std::shared_ptr<const Value> Get(const std::filesystem::path& host, const Make& make) {
    bool settled = false;
    const FileStamp stamp = ReadFileStamp(host, settled);
    return Kept(host, stamp, settled, make);
  }

  // The file named by a Windows path; a path that cannot be mapped is read each time.
  std::shared_ptr<const Value> GetByWindowsPath(std::wstring_view windowsPath, const Make& make) {
    std::filesystem::path host;
    FileStamp stamp;
    bool settled = false;
    if (!ReadFileStamp(windowsPath, host, stamp, settled)) return std::make_shared<const Value>(make().value_or(Value{}));
    return Kept(host, stamp, settled, make);
  }

 private:
  std::shared_ptr<const Value> Kept(const std::filesystem::path& host, const FileStamp& stamp, bool settled,
                                    const Make& make) {
    std::lock_guard lock(m_mutex);
    Entry& entry = m_entries[host.native()];
    if (entry.value && entry.trusted && entry.stamp == stamp) return entry.value;
    std::optional<Value> made = make();
    if (!made) {
      entry = Entry{};
      if (stamp.present) return std::make_shared<const Value>();
      made.emplace();
    }
    entry.value = std::make_shared<const Value>(std::move(*made));
    entry.stamp = stamp;
    entry.trusted = settled;
    return entry.value;
  }

  struct Entry {
    std::shared_ptr<const Value> value;
    FileStamp stamp;
    bool trusted = false;
  };
  std::mutex m_mutex;
  std::map<std::string, Entry> m_entries;
};

}  // namespace Platform
