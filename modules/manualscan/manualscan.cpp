// The stand-in on-demand scan module. Each instance keeps its options, and a
// start runs one module thread that walks the given folders with the platform's
// find calls and scans every file through the engine record of its creation.
// C:\ProgramData\Manualscan\ holds config.json (profiles, default archive
// exclusions, the creation status, a failing runtime-options call, delays) and
// journal.jsonl (every call, in order). No exception leaves an export.

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "engine/abi/engine_abi.h"
#include "fileprotection/abi/manualscan_abi.h"
#include "modules/support/files.h"
#include "modules/support/journal.h"
#include "modules/support/json.h"
#include "modules/support/scan.h"
#include "platform/files/find_file.h"

// C linkage keeps the export names unmangled, and default visibility keeps them exported even when
// other symbols are hidden.
#define MANUALSCAN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace Velqa::OnDemandScan;
namespace Remediation = Velqa::Remediation;
namespace Core = Velqa::CoreSdk;

// Result codes returned by the exports; 0 means success throughout.
constexpr OnDemandScanCode kInternalError = 1;
constexpr OnDemandScanCode kMandatoryParameters = 2;
constexpr OnDemandScanCode kIncompatibleVersion = 4;
constexpr OnDemandScanCode kNotInitialized = 8;
constexpr OnDemandScanCode kInvalidParameter = 9;

// Holds config.json, which is read by Config, and journal.jsonl, which is written by Journal.
const std::wstring kDataFolder = L"C:\\ProgramData\\Manualscan";

// Counts GetRuntimeOptions calls across every instance in the process; it is never reset and is
// compared with failRuntimeOptionsFrom.
std::atomic<std::uint64_t> g_runtimeOptionsCalls{0};

void Journal(const Json::Value& line) { Standin::AppendJournal(kDataFolder, line); }

// Starts a journal line whose "call" field names the export or event; callers add their own fields
// before passing it to Journal.
Json::Value Call(const char* name) {
  Json::Value line;
  line["call"] = name;
  return line;
}

// config.json is re-read on every use, so edits take effect at the next call. A missing or
// unparsable file gives an empty object, and every lookup then finds nothing.
Json::Value Config() {
  const auto text = Standin::ReadWholeFile(Standin::Join(kDataFolder, L"config.json"));
  if (!text) return Json::Value(Json::objectValue);
  return Standin::ParseObject(*text).value_or(Json::Value(Json::objectValue));
}

// An absent or non-uint64 value counts as 0: "fileDelayMs": -5 or "x" means no delay.
std::uint64_t ConfigNumber(const Json::Value& config, const char* key) {
  return config[key].isUInt64() ? config[key].asUInt64() : 0;
}

// Turns null into an empty string, so journal lines and options never hold a null pointer.
std::string Text(const char* text) { return text ? text : ""; }

// Hex digits are written high nibble first in uppercase, so byte 0x3A becomes "3A" and a SHA-256
// digest gives 64 characters.
std::string Sha256Upper(const std::string& content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

// Formats 16 random bytes in braces as 8-4-4-4-12 hex groups; the 38 characters and the terminator
// fit the 40-byte buffer.
std::string NewGuid() {
  std::random_device random;
  std::array<unsigned, 16> b{};
  for (auto& byte : b) byte = random() & 0xFF;
  char text[40];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// Every file below a Windows path (the path itself when it is a file), in name order.
void Walk(const std::wstring& path, std::vector<std::wstring>& files) {
  // A path that names an existing file is taken as it is, without enumeration.
  if (Standin::FileExists(path)) {
    files.push_back(path);
    return;
  }
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(Standin::Join(path, L"*").c_str(), &data);
  // A folder that cannot be enumerated contributes nothing, and no error is reported.
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = data.cFileName;
    // The "." and ".." entries are skipped; recursing into them would never end.
    if (name == L"." || name == L"..") continue;
    const std::wstring child = Standin::Join(path, name);
    // Subfolders are walked depth first, so a subfolder's files appear at the point where the
    // subfolder was found.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      Walk(child, files);
    else
      files.push_back(child);
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

// A per-instance copy of the options. The setter exports write it and the scan thread reads it,
// both under Instance::optionsLock.
struct Options {
  std::uint64_t urlCacheSize = 0, archiveMaxSize = 0, archiveTotalMaxSize = 0, archiveMaxRecursion = 0,
                archiveMaxRatio = 0, archiveMaxCount = 0;
  std::uint8_t archiveScan = 0, engineRepair = 0, deleteDetected = 0, quarantineBeforeDeletion = 0,
               cleanupBeforeRemediation = 0, fileScanType = 0, heuristicLevel = 0, archiveExclusionMode = 0,
               protectionCloud = 0, urlCloud = 0;
  std::vector<std::int32_t> archivesToExclude;
  std::string unpackDirectory;
};

class Instance {
 public:
  // Every option is copied by value, and so are the excluded archive list and the unpack directory
  // string, so nothing is read from the caller's record afterwards.
  explicit Instance(const OnDemandScanCreationRecord& record) : m_record(record) {
    const OnDemandScanOptionsRecord& o = *record.options;
    m_options.urlCacheSize = o.urlCacheSize;
    m_options.archiveMaxSize = o.archiveMaxSize;
    m_options.archiveTotalMaxSize = o.archiveTotalMaxSize;
    m_options.archiveMaxRecursion = o.archiveMaxRecursion;
    m_options.archiveMaxRatio = o.archiveMaxRatio;
    m_options.archiveMaxCount = o.archiveMaxCount;
    m_options.archiveScan = o.archiveScanEnabled;
    m_options.engineRepair = o.engineRepairEnabled;
    m_options.deleteDetected = o.deleteDetectedFile;
    m_options.quarantineBeforeDeletion = o.quarantineBeforeDeletion;
    m_options.cleanupBeforeRemediation = o.cleanupBeforeRemediation;
    m_options.fileScanType = o.fileScanType;
    m_options.heuristicLevel = o.heuristicLevel;
    m_options.archiveExclusionMode = o.archiveExclusionMode;
    m_options.protectionCloud = o.protectionCloudEnabled;
    m_options.urlCloud = o.urlCloudEnabled;
    // The list is copied only when its pointer is non-null; a count given with a null pointer is
    // ignored.
    if (o.excludedArchiveTypes)
      m_options.archivesToExclude.assign(o.excludedArchiveTypes, o.excludedArchiveTypes + o.excludedArchiveTypeCount);
    m_options.unpackDirectory = Text(o.unpackDirectory);
    // The record and what it points to live only for the creation call.
    if (record.fileOperations) m_fileOperations = *record.fileOperations;
    m_record.fileOperations = nullptr;
    m_record.options = nullptr;
  }
  // Stops the scan thread and joins it before the members it uses are destroyed.
  ~Instance() { EndThread(); }

  // Public because the option exports lock it directly around options().
  std::mutex optionsLock;
  Options& options() { return m_options; }

  // EndThread runs before m_lock is taken, since it locks m_lock itself and then joins. An earlier
  // scan is stopped and joined here without a Cancelled or Finished report, and roots is moved
  // into the thread so the thread owns its list.
  OnDemandScanCode Start(std::vector<std::wstring> roots) {
    EndThread();
    std::lock_guard guard(m_lock);
    m_stop = false;
    m_pause = false;
    m_scanning = true;
    m_thread = std::thread([this, roots = std::move(roots)] { Run(roots); });
    return 0;
  }
  // The report is made under the lock, so the thread's next report follows it;
  // an instance that is not scanning has nothing to report.
  OnDemandScanCode Pause() {
    std::lock_guard guard(m_lock);
    m_pause = true;
    if (m_scanning) Status(kStatusPausing);
    return 0;
  }
  // Clears the pause and wakes Proceed's wait; Running is reported only while a scan is under way.
  OnDemandScanCode Resume() {
    std::lock_guard guard(m_lock);
    m_pause = false;
    if (m_scanning) Status(kStatusRunning);
    m_changed.notify_all();
    return 0;
  }
  OnDemandScanCode Stop() {
    // The delay is read before the join and slept after it, so the Cancelled report comes only
    // once the thread has ended.
    const auto delay = std::chrono::milliseconds(ConfigNumber(Config(), "stopDelayMs"));
    EndThread();
    std::this_thread::sleep_for(delay);
    bool scanning = false;
    {
      std::lock_guard guard(m_lock);
      // The exchange makes a second Stop, or a Stop after Finished, find m_scanning false and stay
      // silent.
      scanning = std::exchange(m_scanning, false);
    }
    // Only a scan that had not ended is reported cancelled.
    if (scanning) Status(kStatusCancelled);
    return 0;
  }

 private:
  // m_stop is set under the lock so the predicates in Proceed and Delay see it; the notify then
  // wakes them.
  void EndThread() {
    {
      std::lock_guard guard(m_lock);
      m_stop = true;
    }
    m_changed.notify_all();
    // The join is skipped when this runs on the scan thread itself, where a self-join would throw.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
  }
  // Writes the journal line first and then calls the host's statusChanged callback, if one is set.
  void Status(std::uint8_t status) {
    Json::Value line = Call("StatusChanged");
    line["status"] = status;
    Journal(line);
    if (m_record.statusChanged) m_record.statusChanged(m_record.statusChangedContext, status);
  }
  // False once a stop was asked for; a pause holds the thread here.
  bool Proceed() {
    std::unique_lock guard(m_lock);
    if (m_pause && !m_stop) {
      // The lock is released around the Paused report, so a callback that calls Resume or Stop can
      // take m_lock without deadlocking.
      guard.unlock();
      Status(kStatusPaused);
      guard.lock();
      // The predicate covers spurious wake-ups and a Resume or Stop that arrived before the wait
      // began.
      m_changed.wait(guard, [&] { return !m_pause || m_stop; });
    }
    return !m_stop;
  }
  // Waits up to the delay but wakes early on a stop and returns false; a pause does not cut the
  // delay short and is handled at the next Proceed.
  bool Delay(std::chrono::milliseconds delay) {
    std::unique_lock guard(m_lock);
    m_changed.wait_for(guard, delay, [&] { return m_stop; });
    return !m_stop;
  }

  void Run(const std::vector<std::wstring>& roots) {
    // The delay is read once per scan, so config changes during a scan apply only to the next
    // start.
    const auto fileDelay = std::chrono::milliseconds(ConfigNumber(Config(), "fileDelayMs"));
    Status(kStatusRunning);
    std::vector<std::wstring> files;
    // Every root is walked before totalFiles is reported, so the total comes before the first
    // file. Overlapping roots are not merged: a file reached from two roots is counted and scanned
    // twice.
    for (const auto& root : roots) Walk(root, files);
    if (m_record.totalFiles) m_record.totalFiles(m_record.totalFilesContext, files.size());
    for (const auto& file : files) {
      // A stopped run returns without Finished; Stop reports Cancelled instead.
      if (!Proceed()) return;
      ScanOne(Standin::Narrow(file));
      if (fileDelay.count() && !Delay(fileDelay)) return;
    }
    // This last check lets a pause after the final file hold the thread, and a stop there
    // suppresses Finished.
    if (!Proceed()) return;
    {
      std::lock_guard guard(m_lock);
      // m_scanning is cleared under the lock before Finished, so a concurrent Stop does not also
      // report Cancelled.
      m_scanning = false;
    }
    Status(kStatusFinished);
  }

  void ScanOne(const std::string& path) {
    // Order of callbacks: currentFile, then malwareFound and remediation for a detection, and
    // fileScanFinished last with the kind.
    if (m_record.currentFile) m_record.currentFile(m_record.currentFileContext, path.c_str());
    std::string name;
    const std::int32_t kind = Scan(path, name);
    Json::Value line = Call("Scan");
    line["path"] = path;
    line["kind"] = kind;
    Journal(line);
    if (kind == kFileDetected) {
      // The hash covers the whole file's contents; a file that cannot be read is hashed as empty
      // content.
      const std::string sha256 = Sha256Upper(Standin::ReadWholeFile(Standin::Widen(path)).value_or(""));
      // Every detection gets its own new group id, which is passed to both malwareFound and
      // remediation.
      const std::string group = NewGuid();
      if (m_record.malwareFound)
        m_record.malwareFound(m_record.malwareFoundContext, path.c_str(), name.c_str(), group.c_str(), sha256.c_str());
      // Remediation runs only while deleteDetected is nonzero at that moment.
      if (DeleteDetected()) Remediate(path, name, group, sha256);
    }
    if (m_record.fileScanFinished) m_record.fileScanFinished(m_record.fileScanFinishedContext, kind, path.c_str());
  }

  bool DeleteDetected() {
    std::lock_guard guard(optionsLock);
    return m_options.deleteDetected != 0;
  }

  // Opens the file through the host's table and hands it to the host's
  // remediation; the outcome goes back through the remediation callback.
  void Remediate(const std::string& path, const std::string& name, const std::string& group,
                 const std::string& sha256) {
    using namespace Velqa::FileOperations;
    // No remediation callback leaves this default status, which is still journaled and reported
    // through remediationFinished.
    Remediation::RemediationResult result{Remediation::kRemediationNoRemediationAvailable, 0, 0};
    const FileOperationPair open = m_fileOperations.entries[EntryOpen];
    const FileOperationPair close = m_fileOperations.entries[EntryClose];
    FileOperationsContextV2* file = nullptr;
    std::uint32_t error = 0;
    if (!m_record.remediationMalware) {
      // nothing to remediate with
    } else if (!open.function ||
               !reinterpret_cast<Functions::Open>(open.function)(open.context, path.c_str(), &file, OpenModeAll,
                                                                 OpenFlagsOpenExisting, ShareModeAll,
                                                                 FileAttributesNormalNotIndexed, FileFlagsNone,
                                                                 &error)) {
      // An open failure reports the host's error code, or the internal-error status when open gave
      // no code or there was no open function.
      result.status = error ? error : Remediation::kRemediationInternalError;
    } else {
      Remediation::RemediationDetectionParameters request{};
      request.detectionName = name.c_str();
      request.file = file;
      request.quarantineGroupId = group.c_str();
      request.engineVersion = "";
      request.vdfVersion = "";
      {
        // The options are read as one snapshot under optionsLock, so a concurrent setter cannot
        // mix old and new values into one request.
        std::lock_guard guard(optionsLock);
        request.quarantineInfectedFileBeforeDeletion = m_options.quarantineBeforeDeletion;
        request.deleteInfectedFile = m_options.deleteDetected;
        request.performSystemCleanup = m_options.cleanupBeforeRemediation;
      }
      m_record.remediationMalware(m_record.remediationMalwareContext, &request, &result);
      // Close is called only after a successful open.
      if (close.function) reinterpret_cast<Functions::Close>(close.function)(close.context, &file);
    }
    Json::Value line = Call("Remediate");
    line["path"] = path;
    line["status"] = Json::UInt64(result.status);
    Journal(line);
    // Only the low byte of result.flags is passed on.
    if (m_record.remediationFinished)
      m_record.remediationFinished(m_record.remediationFinishedContext, static_cast<std::int32_t>(result.status), 0, 0,
                                   0, static_cast<std::uint8_t>(result.flags & 0xFF), 0, path.c_str(), name.c_str(),
                                   group.c_str(), sha256.c_str());
  }

  std::int32_t Scan(const std::string& path, std::string& name) {
    // Unlike options, the engineParameters pointer is kept from the creation record and read for
    // every file, so what it points to must stay valid while scans run.
    const auto scan = Standin::ScanFileThroughEngine(
        static_cast<const Core::CoreInitializeParameters*>(m_record.engineParameters), Core::ScanTrigger::OnDemand,
        path);
    // Exclusion is tested first, then a failed run or nonzero status. name is filled only on
    // success, and bit 0 of the verdict decides detected or clean.
    if (scan.excluded) return kFileExcluded;
    if (!scan.ran || scan.status != 0) return kFileScanError;
    name = scan.name;
    return (scan.verdict & 1) ? kFileDetected : kFileClean;
  }

  OnDemandScanCreationRecord m_record;
  Velqa::FileOperations::FileOperationsTableV2 m_fileOperations{};
  Options m_options;
  // Guards m_stop, m_pause and m_scanning, and is the mutex m_changed waits on.
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_stop = false;
  bool m_pause = false;
  bool m_scanning = false;  // started and not yet reported finished or cancelled
  std::thread m_thread;
};

// Any exception from body becomes kInternalError, so none crosses an export.
template <typename Body>
OnDemandScanCode Guarded(Body body) {
  try {
    return body();
  } catch (...) {
    return kInternalError;
  }
}

// A configured list takes precedence even for ids 1 and 2, and non-string entries are skipped.
// {"profiles":{"3":["D:\\x"]}} makes id 3 known; an empty array is known but adds no folders.
std::vector<std::wstring> ProfileFolders(const Json::Value& config, std::int32_t id, bool& known) {
  const Json::Value& configured = config["profiles"][std::to_string(id)];
  known = true;
  if (configured.isArray()) {
    std::vector<std::wstring> folders;
    for (const auto& folder : configured)
      if (folder.isString()) folders.push_back(Standin::Widen(folder.asString()));
    return folders;
  }
  if (id == 1) return {L"C:\\Users"};
  if (id == 2) return {L"C:\\"};
  known = false;
  return {};
}

template <typename Value, typename Apply>
OnDemandScanCode Option(OnDemandScanOptionsHandle handle, const char* name, Value value, Apply apply) {
  Json::Value line = Call(name);
  line["value"] = value;
  Journal(line);
  if (!handle) return kInvalidParameter;
  auto* instance = static_cast<Instance*>(handle);
  std::lock_guard guard(instance->optionsLock);
  apply(instance->options());
  return 0;
}

template <typename Read>
OnDemandScanCode Getter(OnDemandScanOptionsHandle handle, const char* name, const void* target, Read read) {
  Journal(Call(name));
  if (!handle || !target) return kInvalidParameter;
  auto* instance = static_cast<Instance*>(handle);
  std::lock_guard guard(instance->optionsLock);
  read(instance->options());
  return 0;
}

// The count is ignored. The pointer is nulled after delete[], so a repeated release deletes null.
void ReleaseList(std::int32_t** items, std::uint64_t) {
  if (!items) return;
  delete[] *items;
  *items = nullptr;
}
void ReleaseText(char** text, std::uint64_t) {
  if (!text) return;
  delete[] *text;
  *text = nullptr;
}

// One extra slot keeps the allocation non-null for an empty list. items and count are not checked
// here; the calling exports check them before calling.
void CopyList(const std::vector<std::int32_t>& list, std::int32_t** items, std::uint64_t* count,
              ReleaseListFunction<std::int32_t>* release) {
  *items = new std::int32_t[list.size() + 1];
  std::copy(list.begin(), list.end(), *items);
  *count = list.size();
  if (release) *release = &ReleaseList;
}

// Builds the array the set-exclusions export journals as its value.
Json::Value ListJson(const std::vector<std::int32_t>& list) {
  Json::Value array(Json::arrayValue);
  for (auto item : list) array.append(item);
  return array;
}

}  // namespace

// The call and a subset of its options are journaled before any check, so rejected creations are
// recorded.
MANUALSCAN_EXPORT OnDemandScanCode OnDemandScanCreateV5(const OnDemandScanCreationVersion* version,
                                                        const void* record, std::uint64_t, std::uint64_t,
                                                        OnDemandScanHandle* instance) {
  return Guarded([&]() -> OnDemandScanCode {
    Json::Value line = Call("OnDemandScanCreateV5");
    const auto* creation = static_cast<const OnDemandScanCreationRecord*>(record);
    if (creation && creation->options) {
      const auto& o = *creation->options;
      Json::Value options;
      options["archiveScan"] = o.archiveScanEnabled;
      options["deleteDetectedFile"] = o.deleteDetectedFile;
      options["heuristicLevel"] = o.heuristicLevel;
      options["archiveExclusionMode"] = o.archiveExclusionMode;
      options["unpackDirectory"] = Text(o.unpackDirectory);
      for (std::uint64_t i = 0; i < o.serviceFolderCount; ++i) options["serviceFolders"].append(o.serviceFolders[i]);
      line["options"] = options;
    }
    Journal(line);
    // A null out pointer is rejected before anything is written; after that, *instance is nulled
    // so every later failure leaves it null.
    if (!instance) return kInvalidParameter;
    *instance = nullptr;
    // Only version 5.0 exactly is accepted.
    if (!version || version->major != 5 || version->minor != 0) return kIncompatibleVersion;
    if (!creation || !creation->options) return kMandatoryParameters;
    const auto* engine = static_cast<const Core::CoreInitializeParameters*>(creation->engineParameters);
    if (!engine || !engine->localScannerFunctions) return kNotInitialized;
    const Json::Value config = Config();
    // A configured createStatus replaces the real outcome: "createStatus": 4 returns 4 and creates
    // no instance.
    if (config["createStatus"].isUInt()) return config["createStatus"].asUInt();
    *instance = new Instance(*creation);
    return 0;
  });
}

// delete runs ~Instance, which stops and joins the scan thread; the handle is nulled afterwards.
MANUALSCAN_EXPORT OnDemandScanCode OnDemandScanDestroy(OnDemandScanHandle* instance) {
  return Guarded([&]() -> OnDemandScanCode {
    Journal(Call("OnDemandScanDestroy"));
    if (!instance) return kInvalidParameter;
    delete static_cast<Instance*>(*instance);
    *instance = nullptr;
    return 0;
  });
}

// The text pairs are only counted for the journal; their contents are not read.
MANUALSCAN_EXPORT OnDemandScanCode OnDemandScanStartV2(OnDemandScanHandle instance, const std::int32_t* profiles,
                                                       std::uint64_t profileCount, const char* const* paths,
                                                       std::uint64_t pathCount, const OnDemandScanTextPair*,
                                                       std::uint64_t pairCount) {
  return Guarded([&]() -> OnDemandScanCode {
    Json::Value line = Call("OnDemandScanStartV2");
    line["profiles"] = Json::Value(Json::arrayValue);
    line["paths"] = Json::Value(Json::arrayValue);
    for (std::uint64_t i = 0; profiles && i < profileCount; ++i) line["profiles"].append(profiles[i]);
    for (std::uint64_t i = 0; paths && i < pathCount; ++i) line["paths"].append(Text(paths[i]));
    line["pairs"] = Json::UInt64(pairCount);
    Journal(line);
    if (!instance) return kInvalidParameter;
    const Json::Value config = Config();
    std::vector<std::wstring> roots;
    // One unknown profile rejects the whole start, so no thread starts and a running scan is left
    // alone. Profile folders come before explicit paths in the root list.
    for (std::uint64_t i = 0; profiles && i < profileCount; ++i) {
      bool known = false;
      const auto folders = ProfileFolders(config, profiles[i], known);
      if (!known) return kInvalidParameter;
      roots.insert(roots.end(), folders.begin(), folders.end());
    }
    for (std::uint64_t i = 0; paths && i < pathCount; ++i) roots.push_back(Standin::Widen(Text(paths[i])));
    return static_cast<Instance*>(instance)->Start(std::move(roots));
  });
}

MANUALSCAN_EXPORT OnDemandScanCode OnDemandScanStop(OnDemandScanHandle instance) {
  return Guarded([&]() -> OnDemandScanCode {
    Journal(Call("OnDemandScanStop"));
    return instance ? static_cast<Instance*>(instance)->Stop() : kInvalidParameter;
  });
}

MANUALSCAN_EXPORT OnDemandScanCode OnDemandScanPause(OnDemandScanHandle instance) {
  return Guarded([&]() -> OnDemandScanCode {
    Journal(Call("OnDemandScanPause"));
    return instance ? static_cast<Instance*>(instance)->Pause() : kInvalidParameter;
  });
}

MANUALSCAN_EXPORT OnDemandScanCode OnDemandScanResume(OnDemandScanHandle instance) {
  return Guarded([&]() -> OnDemandScanCode {
    Journal(Call("OnDemandScanResume"));
    return instance ? static_cast<Instance*>(instance)->Resume() : kInvalidParameter;
  });
}

// Not wrapped in Guarded; it only checks the handle and changes no state.
MANUALSCAN_EXPORT OnDemandScanCode OnDemandScanReinitialize(OnDemandScanHandle instance) {
  Journal(Call("OnDemandScanReinitialize"));
  return instance ? 0 : kInvalidParameter;
}

// Returns 1 with the version written, or 0 when either pointer is null.
MANUALSCAN_EXPORT std::uint8_t OnDemandScanGetRdfVersion(OnDemandScanHandle instance,
                                                         OnDemandScanVersionValue* version) {
  Journal(Call("OnDemandScanGetRdfVersion"));
  if (!instance || !version) return 0;
  *version = {1, 0, 0, 0};
  return 1;
}

// Returns 1 with version 5.0 written, or 0 when either pointer is null.
MANUALSCAN_EXPORT std::uint8_t OnDemandScanGetOnDemandScanVersion(OnDemandScanHandle instance,
                                                                  OnDemandScanVersionValue* version) {
  Journal(Call("OnDemandScanGetOnDemandScanVersion"));
  if (!instance || !version) return 0;
  *version = {5, 0, 0, 0};
  return 1;
}

MANUALSCAN_EXPORT OnDemandScanCode OnDemandScanGetRuntimeOptions(OnDemandScanHandle instance,
                                                                 OnDemandScanOptionsHandle* options) {
  return Guarded([&]() -> OnDemandScanCode {
    Journal(Call("OnDemandScanGetRuntimeOptions"));
    if (!instance || !options) return kInvalidParameter;
    // The counter goes up before the config check, so failing calls count too. With
    // failRuntimeOptionsFrom 3, calls 1 and 2 succeed and every later one fails.
    const std::uint64_t call = ++g_runtimeOptionsCalls;
    const std::uint64_t failFrom = ConfigNumber(Config(), "failRuntimeOptionsFrom");
    if (failFrom != 0 && call >= failFrom) return kInternalError;
    *options = instance;
    return 0;
  });
}

MANUALSCAN_EXPORT OnDemandScanCode OnDemandScanGetDefaultArchivesToExcludeFromScan(
    std::int32_t** items, std::uint64_t* count, ReleaseListFunction<std::int32_t>* release) {
  return Guarded([&]() -> OnDemandScanCode {
    Journal(Call("OnDemandScanGetDefaultArchivesToExcludeFromScan"));
    if (!items || !count) return kInvalidParameter;
    std::vector<std::int32_t> list;
    const Json::Value config = Config();
    // Non-integer entries are skipped; a missing key gives count 0 with a one-slot allocation the
    // caller still releases.
    for (const auto& item : config["defaultArchiveExclusions"])
      if (item.isInt()) list.push_back(item.asInt());
    CopyList(list, items, count, release);
    return 0;
  });
}

// The option exports: each setter journals its value, each getter its call.
#define MANUALSCAN_NUMBER_OPTION(Name, Type, JsonType, field)                                                     \
  MANUALSCAN_EXPORT OnDemandScanCode OnDemandScanSet##Name(OnDemandScanOptionsHandle handle, Type value) {         \
    return Guarded([&] {                                                                                          \
      return Option(handle, "OnDemandScanSet" #Name, static_cast<JsonType>(value),                                \
                    [&](Options& options) { options.field = value; });                                            \
    });                                                                                                           \
  }                                                                                                               \
  MANUALSCAN_EXPORT OnDemandScanCode OnDemandScanGet##Name(OnDemandScanOptionsHandle handle, Type* value) {        \
    return Guarded([&] {                                                                                          \
      return Getter(handle, "OnDemandScanGet" #Name, value, [&](Options& options) { *value = options.field; });   \
    });                                                                                                           \
  }

// Each line expands to a Set and Get export pair. JsonType makes the uint8 fields journal as
// unsigned numbers and the 64-bit fields as UInt64.
MANUALSCAN_NUMBER_OPTION(UrlCacheSize, std::uint64_t, Json::UInt64, urlCacheSize)
MANUALSCAN_NUMBER_OPTION(ArchiveMaxSize, std::uint64_t, Json::UInt64, archiveMaxSize)
MANUALSCAN_NUMBER_OPTION(ArchiveTotalMaxSize, std::uint64_t, Json::UInt64, archiveTotalMaxSize)
MANUALSCAN_NUMBER_OPTION(ArchiveMaxRecursion, std::uint64_t, Json::UInt64, archiveMaxRecursion)
MANUALSCAN_NUMBER_OPTION(ArchiveMaxRatio, std::uint64_t, Json::UInt64, archiveMaxRatio)
MANUALSCAN_NUMBER_OPTION(ArchiveMaxCount, std::uint64_t, Json::UInt64, archiveMaxCount)
MANUALSCAN_NUMBER_OPTION(IsArchiveScanEnabled, std::uint8_t, unsigned, archiveScan)
MANUALSCAN_NUMBER_OPTION(IsEngineRepairEnabled, std::uint8_t, unsigned, engineRepair)
MANUALSCAN_NUMBER_OPTION(HeuristicLevel, std::uint8_t, unsigned, heuristicLevel)
MANUALSCAN_NUMBER_OPTION(FileScanType, std::uint8_t, unsigned, fileScanType)
MANUALSCAN_NUMBER_OPTION(ArchiveExclusionMode, std::uint8_t, unsigned, archiveExclusionMode)
MANUALSCAN_NUMBER_OPTION(DeleteDetectedFile, std::uint8_t, unsigned, deleteDetected)
MANUALSCAN_NUMBER_OPTION(PerformSystemCleanupBeforeRemediation, std::uint8_t, unsigned, cleanupBeforeRemediation)
MANUALSCAN_NUMBER_OPTION(QuarantineDetectedFileBeforeDeletion, std::uint8_t, unsigned, quarantineBeforeDeletion)
MANUALSCAN_NUMBER_OPTION(IsProtectionCloudScanEnabled, std::uint8_t, unsigned, protectionCloud)
MANUALSCAN_NUMBER_OPTION(IsUrlCloudScanEnabled, std::uint8_t, unsigned, urlCloud)

MANUALSCAN_EXPORT OnDemandScanCode OnDemandScanSetArchivesToExcludeFromScan(OnDemandScanOptionsHandle handle,
                                                                            const std::int32_t* items,
                                                                            std::uint64_t count) {
  return Guarded([&] {
    std::vector<std::int32_t> list;
    // A null items pointer gives an empty list whatever count says; the copy is made before any
    // lock is taken.
    if (items) list.assign(items, items + count);
    return Option(handle, "OnDemandScanSetArchivesToExcludeFromScan", ListJson(list),
                  [&](Options& options) { options.archivesToExclude = list; });
  });
}

MANUALSCAN_EXPORT OnDemandScanCode OnDemandScanGetArchivesToExcludeFromScan(
    OnDemandScanOptionsHandle handle, std::int32_t** items, std::uint64_t* count,
    ReleaseListFunction<std::int32_t>* release) {
  return Guarded([&] {
    // count is checked here because Getter checks only items.
    if (!count) return kInvalidParameter;
    return Getter(handle, "OnDemandScanGetArchivesToExcludeFromScan", items,
                  [&](Options& options) { CopyList(options.archivesToExclude, items, count, release); });
  });
}

MANUALSCAN_EXPORT OnDemandScanCode OnDemandScanSetUnpackDirectory(OnDemandScanOptionsHandle handle,
                                                                  const char* text) {
  return Guarded([&] {
    // A null text is stored as an empty string.
    return Option(handle, "OnDemandScanSetUnpackDirectory", Text(text),
                  [&](Options& options) { options.unpackDirectory = Text(text); });
  });
}

MANUALSCAN_EXPORT OnDemandScanCode OnDemandScanGetUnpackDirectory(OnDemandScanOptionsHandle handle, char** text,
                                                                  std::uint64_t* length,
                                                                  ReleaseTextFunction* release) {
  return Guarded([&] {
    // The string is copied with its terminator while length excludes it: "C:\tmp" allocates 7
    // bytes and reports length 6.
    if (!length) return kInvalidParameter;
    return Getter(handle, "OnDemandScanGetUnpackDirectory", text, [&](Options& options) {
      *text = new char[options.unpackDirectory.size() + 1];
      std::memcpy(*text, options.unpackDirectory.c_str(), options.unpackDirectory.size() + 1);
      *length = options.unpackDirectory.size();
      if (release) *release = &ReleaseText;
    });
  });
}
