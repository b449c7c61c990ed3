#pragma once
// The machine's user-profile folders as (lower-case path, placeholder) pairs,
// longest path first, kept current by a thread that watches the users folder
// for sub-folders coming, going or being renamed. The anonymisers and the
// report log lines replace profile paths by the placeholders from this table.

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/win_types.h"

namespace Velqa::Telemetry {

using ReplacementTable = std::vector<std::pair<std::wstring, std::wstring>>;
using NarrowReplacementTable = std::vector<std::pair<std::string, std::string>>;

class PathAnonymization {
 public:
  static PathAnonymization& GetInstance();

  // 0 when the monitor runs and the table holds a first scan; else a Win32 code.
  DWORD StartMonitor();
  // 0 after stopping, 5 when it was not running. Never from the monitor thread.
  DWORD StopMonitor();

  // Readers hold the lock shared while they look at the flag and the table.
  std::shared_mutex& Lock() { return m_lock; }
  bool IsRunning() const { return m_running; }
  const ReplacementTable& Table() const { return m_table; }
  // Replaces the profile prefix of `path` by the first entry that matches;
  // nothing while the monitor is stopped.
  bool ReplaceProfilePrefixes(std::wstring& path);

  // The table from one listing of the users folder, without a monitor; false
  // when the folder cannot be listed.
  static bool ScanOnce(ReplacementTable& table);

  PathAnonymization(const PathAnonymization&) = delete;
  PathAnonymization& operator=(const PathAnonymization&) = delete;

 private:
  PathAnonymization();
  ~PathAnonymization();
  void MonitorThread(HANDLE stopEvent, std::wstring usersFolder, void* firstResult);
  bool ScanProfiles();

  std::vector<std::wstring> m_skipNames;
  bool m_running = false;
  HANDLE m_stopEvent = nullptr;
  std::shared_mutex m_lock;
  std::thread m_monitorThread;
  ReplacementTable m_table;
  std::wstring m_usersFolder;
};

// "X:\Users\" from the system folder; false (error 15) when it has no drive colon.
bool GetUsersFolder(std::wstring& usersFolder, DWORD& error);
// Lower-cases with the folding every anonymiser of the library shares.
void ToLowerInPlace(std::wstring& text);
// True, with `path` rewritten to the entry's token and the rest of the path,
// when `lowerPath` starts with the entry's path.
bool ReplaceProfilePrefix(std::wstring& path, const std::wstring& lowerPath,
                          const std::pair<std::wstring, std::wstring>& entry);
// The text forms: drive-rooted paths lose "X:" and their tokens gain "\".
ReplacementTable ToTextForm(const ReplacementTable& table);
NarrowReplacementTable ToNarrowTextForm(const ReplacementTable& table);

// Starts the monitor when it is stopped and copies the table's text form into
// `table` and its shortest path length into `minimumLength` (both optional).
// Returns whether the monitor runs. When it cannot start, `table` gets the text
// form of a one-off listing of the users folder (left alone when that fails too).
bool EnsureAnonymizationMonitorRunning(ReplacementTable* table, std::size_t* minimumLength);
bool EnsureAnonymizationMonitorRunning(NarrowReplacementTable* table, std::size_t* minimumLength);

}  // namespace Velqa::Telemetry
