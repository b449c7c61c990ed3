#include "modules/support/triggers.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"

namespace fs = std::filesystem;

namespace Standin {

// A path that cannot be converted gives an empty result.
std::filesystem::path HostFolder(const std::wstring& folder) {
  std::filesystem::path host;
  Platform::ToHostPath(folder, host);
  return host;
}

void EnsureTriggerFolder(const std::wstring& folder) noexcept {
  try {
    std::error_code ec;
    const std::filesystem::path host = HostFolder(folder);
    std::filesystem::create_directories(host / "trigger", ec);
    // Replaces the data folder's permissions with owner read, write and execute only; errors from
    // either step are ignored.
    std::filesystem::permissions(host, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  } catch (...) {
  }
}

bool FolderWatcher::Start(const fs::path& triggerFolder, Handler onTrigger, const std::vector<fs::path>& trees,
                          Handler onFile) {
  // A second Start keeps the first call's handlers and folders.
  if (m_running) return true;
  m_wake = ::eventfd(0, EFD_CLOEXEC);
  m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // On failure both descriptors are closed and reset, so a later Start can try again.
  if (m_wake < 0 || m_inotify < 0) {
    if (m_wake >= 0) ::close(m_wake);
    if (m_inotify >= 0) ::close(m_inotify);
    m_wake = m_inotify = -1;
    return false;
  }
  m_triggerFolder = triggerFolder;
  m_onTrigger = std::move(onTrigger);
  m_onFile = std::move(onFile);
  std::error_code ec;
  fs::create_directories(triggerFolder, ec);
  // A failed watch does not stop Start; only the early triggers are then seen.
  const int wd = ::inotify_add_watch(m_inotify, triggerFolder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  if (wd >= 0) m_folders[wd] = triggerFolder;
  // Taken once the watch is in place: later triggers arrive as events, in the
  // order they and the watched files were written.
  m_earlyTriggers.clear();
  // Listing after the watch is set means a file written in between can show up both here and as an
  // event; TakeTrigger reports the second as Missing.
  for (const auto& entry : fs::directory_iterator(triggerFolder, ec))
    if (entry.path().extension() == ".json") m_earlyTriggers.push_back(entry.path());
  // All paths share one folder, so sorting them orders them by file name.
  std::sort(m_earlyTriggers.begin(), m_earlyTriggers.end());
  for (const auto& tree : trees) AddTree(tree);
  m_running = true;
  m_thread = std::thread([this] { Run(); });
  return true;
}

void FolderWatcher::Stop() {
  // exchange lets only the first Stop after a Start do the teardown.
  if (!m_running.exchange(false)) return;
  const std::uint64_t one = 1;
  (void)::write(m_wake, &one, sizeof one);
  if (m_thread.joinable()) m_thread.join();
  ::close(m_wake);
  ::close(m_inotify);
  m_wake = m_inotify = -1;
  m_folders.clear();
}

void FolderWatcher::AddTree(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  const auto add = [&](const fs::path& folder) {
    // IN_CREATE is watched only in trees, to catch new sub-folders; files are still reported when
    // closed or moved in.
    const int wd = ::inotify_add_watch(m_inotify, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
    if (wd >= 0) m_folders[wd] = folder;
  };
  add(root);
  // An error ends the walk, leaving later folders unwatched; symlinked folders are not followed.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) add(it->path());
}

void FolderWatcher::Run() {
  // Early triggers run on the watcher thread before any event is read.
  for (const auto& early : m_earlyTriggers) m_onTrigger(early);

  alignas(inotify_event) char buffer[16384];
  while (m_running) {
    pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_wake, POLLIN, 0}};
    // An interrupted poll is retried; any other poll error ends the thread.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    // The wake descriptor takes priority, so events still pending at Stop are dropped.
    if (fds[1].revents) break;
    const ssize_t length = ::read(m_inotify, buffer, sizeof buffer);
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      // Each record is the fixed header plus len name bytes, so offset moves to the next record in
      // the buffer.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const auto folder = m_folders.find(event->wd);
      // Events without a name, such as those about a watched folder itself, are skipped.
      if (folder == m_folders.end() || event->len == 0) continue;
      const bool triggers = folder->second == m_triggerFolder;
      const fs::path path = folder->second / event->name;
      if (event->mask & IN_ISDIR) {
        // A sub-folder created or moved into a tree gets watches for itself and everything already
        // inside it.
        if (!triggers && (event->mask & (IN_CREATE | IN_MOVED_TO))) AddTree(path);
        continue;
      }
      // Creating a plain file is ignored here; it is reported once it is closed after writing.
      if (!(event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))) continue;
      if (triggers) {
        if (path.extension() == ".json") m_onTrigger(path);
      } else if (m_onFile) {
        m_onFile(path);
      }
    }
  }
}

TriggerRead TakeTrigger(const fs::path& hostPath, Json::Value& trigger) {
  const auto read = Platform::ReadMachineJson(hostPath, trigger);
  // A missing file is left alone; any other trigger is removed whether or not it parsed, so it
  // runs at most once.
  if (read == Platform::MachineFileRead::Missing) return TriggerRead::Missing;
  std::error_code ec;
  fs::remove(hostPath, ec);
  return read == Platform::MachineFileRead::Read ? TriggerRead::Read : TriggerRead::Invalid;
}

}  // namespace Standin
