#pragma once
// The stand-ins' trigger folders: a test drops "<name>.json" into the folder
// and the module runs it once on a thread of its own. The same watcher can
// follow folder trees for files that are written (the real-time module's scans).

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

namespace Standin {

class FolderWatcher {
 public:
  using Handler = std::function<void(const std::filesystem::path& hostPath)>;
  FolderWatcher() = default;
  ~FolderWatcher() { Stop(); }
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // The watches are in place when this returns, so nothing written afterwards is
  // missed; triggers already there run first, in name order. `onFile` gets every
  // file closed after writing or moved into one of the trees. False when the
  // watch cannot be set up; true also when it runs already.
  bool Start(const std::filesystem::path& triggerFolder, Handler onTrigger,
             const std::vector<std::filesystem::path>& trees = {}, Handler onFile = {});
  // Ends and joins the thread; not from one of the handlers.
  void Stop();
  bool Running() const { return m_running; }

 private:
  void AddTree(const std::filesystem::path& root);
  void Run();

  std::atomic<bool> m_running{false};
  std::thread m_thread;
  int m_wake = -1;
  int m_inotify = -1;
  std::filesystem::path m_triggerFolder;
  std::map<int, std::filesystem::path> m_folders;  // watch descriptor -> host folder
  std::vector<std::filesystem::path> m_earlyTriggers;
  Handler m_onTrigger;
  Handler m_onFile;
};

// The host folder behind a stand-in's data folder (a Windows path).
std::filesystem::path HostFolder(const std::wstring& folder);
// Creates the data folder with its "trigger" sub-folder, private to the owner.
// Never throws: a folder that cannot be made shows in the caller's next step.
void EnsureTriggerFolder(const std::wstring& folder) noexcept;

enum class TriggerRead { Missing, Invalid, Read };
// Reads the trigger and removes its file. Missing: already handled (a trigger
// written while the watch began is seen twice).
TriggerRead TakeTrigger(const std::filesystem::path& hostPath, Json::Value& trigger);

}  // namespace Standin
