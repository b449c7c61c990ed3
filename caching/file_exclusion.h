#pragma once
// The store of scan exclusions: SHA-256 hashes, paths (an entry covers what lies
// below it) and processes (an entry is one image path). The engine core reaches
// it through its callback table; the fileexclusion service alone changes it.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "caching/exclusion_tree.h"
#include "caching/fnv1a.h"
#include "engine/abi/engine_abi.h"
#include "engine/core_logger_wrapper.h"

namespace Velqa::Configuration {

// The numbering of the service callbacks; the engine's list kinds differ.
enum class ExclusionListType : std::int32_t { Process = 0, Path = 1, Hash = 2 };

}  // namespace Velqa::Configuration

namespace Velqa::Caching {

enum class HashValidResult : std::int32_t { Success = 0, InvalidFormat = 1, EmptyFileHash = 2 };

// The value's name, or its decimal number outside the table.
std::string GetHashValidResultName(HashValidResult result);

struct Fnv1aHash {
  std::size_t operator()(const std::string& text) const { return static_cast<std::size_t>(Fnv1a64(text)); }
};
// Normalised hash to exclusion id.
using HashSet = std::unordered_map<std::string, std::uint64_t, Fnv1aHash>;

class FileExclusion {
 public:
  static constexpr std::size_t kHashCapacity = 20000;

  // The logger may be empty: then nothing is logged.
  explicit FileExclusion(std::shared_ptr<CoreSdk::CoreLoggerWrapper> logger);
  FileExclusion(const FileExclusion&) = delete;
  FileExclusion& operator=(const FileExclusion&) = delete;

  // The table for the engine core; its context is this object.
  CoreSdk::FileExclusionCallbacks* GetCallbacks() { return &m_callbacks; }

  bool AddHash(const std::string& hash);
  // `normalized` is empty unless the answer is Success.
  HashValidResult ValidateHash(std::string_view hash, std::string& normalized) const;
  void LogInvalidHash(const std::string& hash, HashValidResult result) const;
  // All or nothing: every text valid and at most 20000 distinct hashes.
  bool SetHashList(const std::vector<std::string>& hashes);
  HashSet GetHashes() const;
  bool RemoveHash(const std::string& hash);
  void ClearHashes();
  bool IsHashExcluded(std::string_view hash, std::uint64_t* id) const;

  PathValidResult AddPath(std::string_view path) { return m_paths.Add(path); }
  PathValidResult SetPaths(const std::vector<std::string>& paths) { return m_paths.Replace(paths); }
  PathValidResult RemovePath(std::string_view path) { return m_paths.Remove(path); }
  void ClearPaths() { m_paths.Clear(); }
  bool HasPaths() const { return m_paths.HasEntries(); }
  std::vector<ExclusionEntry> GetPaths() const { return m_paths.Collect(); }
  bool IsPathExcluded(std::string_view path, std::uint64_t* id) const { return m_paths.IsExcluded(path, id); }

  PathValidResult AddProcess(std::string_view path) { return m_processes.Add(path); }
  PathValidResult SetProcesses(const std::vector<std::string>& paths) { return m_processes.Replace(paths); }
  PathValidResult RemoveProcess(std::string_view path) { return m_processes.Remove(path); }
  void ClearProcesses() { m_processes.Clear(); }
  bool HasProcesses() const { return m_processes.HasEntries(); }
  std::vector<ExclusionEntry> GetProcesses() const { return m_processes.Collect(); }
  bool IsProcessExcluded(std::string_view path, std::uint64_t* id) const { return m_processes.IsExcluded(path, id); }

  // Engine-side messages (module "Exclusion"); dropped without a logger.
  template <typename... Args>
  void Log(Logging::LogSeverity severity, const char* category, fmt::format_string<Args...> format,
           Args&&... args) const {
    if (m_logger) m_logger->Log(severity, kModule, category, format, std::forward<Args>(args)...);
  }

 private:
  static constexpr char kModule[] = "Exclusion";

  const std::string m_emptyFileHash;
  std::shared_ptr<CoreSdk::CoreLoggerWrapper> m_logger;
  HashSet m_hashes;
  mutable std::shared_mutex m_hashLock;
  ExclusionTree m_paths{true};
  ExclusionTree m_processes{false};
  CoreSdk::FileExclusionCallbacks m_callbacks{};
};

// A list for the engine core: a new record of `kind` holding a copy of every
// (text, id); false with both outputs null when it cannot be built.
bool CopyExclusionList(std::uint32_t kind, const std::vector<ExclusionEntry>& entries, CoreSdk::ExclusionList** list,
                       CoreSdk::FreeExclusionListFunction* release);
// The release handed out with every list: frees it and clears the pointer.
void FreeExclusionList(CoreSdk::ExclusionList** list);

}  // namespace Velqa::Caching
