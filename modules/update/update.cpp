// Stand-in for the closed update library "update.dll": updates one module of the
// program folder from a signed package (see modules/update_package/). Every
// check comes before any hook or replacement; a replaced file is first renamed
// aside and put back when the exchange fails. No exception leaves an export.
//
// UpdateModuleUpdateV5 answers 0 (done, or nothing to do), 4 (the package could
// not be had, or the source is not on this machine), 6 (a check failed), 7 (the
// pre-exchange hook refused), 8 (the exchange failed, everything put back) and
// 87 (bad arguments).

#include <json/value.h>
#include <json/writer.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "modules/support/files.h"
#include "modules/support/json.h"
#include "modules/support/tables.h"
#include "modules/update_package/update_package.h"
#include "platform/windows.h"
#include "update/abi/update_abi.h"

using namespace Velqa::Tarvex::UpdateAbi;

namespace {

// Answer codes defined here; kUpdateSuccess, kUpdateDownloadFailed and kHookContinue come from the
// ABI header.
constexpr std::uint32_t kNothingToDo = 0;
constexpr std::uint32_t kCheckFailed = 6;
constexpr std::uint32_t kHookRefused = 7;
constexpr std::uint32_t kExchangeFailed = 8;
constexpr std::uint32_t kInvalidArgument = 87;
// Text returned by UpdateGetUpdateVersion.
constexpr char kVersion[] = "1.0.0";

// A null C string becomes an empty string, so later code never has to test for null.
std::string Text(const char* text) { return text ? text : ""; }

// One update session. It keeps the folders, the log and hook callbacks and the HTTP settings given
// at creation, plus the files replaced by the last Update; the mutex guards that list, which
// LastUpdated reads.
class Instance {
 public:
  // The log and hook structures are copied; a null pointer to either leaves defaults with null
  // functions, which switch logging or the hook off.
  Instance(const UpdateDirectories& directories, const UpdateNetworkConfig& network, const UpdateCallbacks& callbacks)
      : m_serverUrl(Text(directories.serverUrl)),
        m_extractionFolder(Text(directories.extractionFolder)),
        m_programFolder(Text(directories.programFolder)) {
    if (callbacks.log) m_log = *callbacks.log;
    if (callbacks.hooks) {
      if (callbacks.hooks->filesWhichWillBeUpdated) m_filesHook = *callbacks.hooks->filesWhichWillBeUpdated;
      if (callbacks.hooks->preExchangeFiles) m_exchangeHook = *callbacks.hooks->preExchangeFiles;
    }
    // A proxy is taken only when its server is given, and is stored as "host:port".
    if (network.proxy && network.proxy->server) {
      m_http.proxy = Text(network.proxy->server) + ":" + std::to_string(network.proxy->port);
      m_http.proxyUser = Text(network.proxy->user);
      m_http.proxyPassword = Text(network.proxy->password);
    }
    // network.first and network.second become the overall timeout and the connect timeout in
    // milliseconds.
    m_http.timeoutMs = network.first;
    m_http.connectTimeoutMs = network.second;
  }

  // Writes only when a write function exists, asking isEnabled first when one is set; the category
  // is "update".
  void Log(Logging::LogSeverity level, const std::string& text) const {
    if (!m_log.write) return;
    if (m_log.isEnabled && !m_log.isEnabled(m_log.isEnabledContext, level, "update", "")) return;
    m_log.write(m_log.writeContext, level, "update", "", text.c_str());
  }

  std::uint32_t Update(const std::string& module, const std::string& installedVersion,
                       const UpdateExtraDataList* extraData, bool& updated);

  // Returns a copy taken under the lock, so the caller never sees the list half-replaced by
  // Update.
  std::vector<std::string> LastUpdated() {
    std::lock_guard lock(m_mutex);
    return m_lastUpdated;
  }

 private:
  std::uint32_t Exchange(const std::string& module, const UpdatePackage::Package& package,
                         const std::vector<const UpdatePackage::ManifestFile*>& changed);

  std::string m_serverUrl;
  std::string m_extractionFolder;
  std::string m_programFolder;
  Logging::LogCallbacksV2 m_log{};
  UpdateHook m_filesHook{};
  UpdateHook m_exchangeHook{};
  // Base HTTP options; Update copies them and adds its header only to the copy.
  UpdatePackage::HttpOptions m_http;
  std::mutex m_mutex;
  // Full paths of the files replaced by the last successful Update; cleared at the start of every
  // Update.
  std::vector<std::string> m_lastUpdated;
};


// The extra data as the header value: a compact JSON array of {"name", "type", "value"}.
std::string ExtraDataHeader(const UpdateExtraDataList* list) {
  Json::Value items(Json::arrayValue);
  if (list && list->records) {
    // At most 64 records are taken, whatever count says.
    for (std::uint64_t i = 0; i < list->count && i < 64; ++i) {
      const UpdateExtraDataRecord& record = list->records[i];
      Json::Value item;
      item["name"] = Text(record.name);
      item["type"] = static_cast<Json::UInt>(record.type);
      switch (record.type) {
        // A Bool record is true for any nonzero value.
        case UpdateExtraDataType::Bool: item["value"] = record.value != 0; break;
        case UpdateExtraDataType::UnsignedNumber: item["value"] = static_cast<Json::UInt64>(record.value); break;
        case UpdateExtraDataType::Text:
          // A text record carries a pointer to a C string in its numeric value field.
          item["value"] = Text(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(record.value)));
          break;
        // A record of unknown type keeps its name and type and gets a null value.
        default: item["value"] = Json::Value(); break;
      }
      items.append(item);
    }
  }
  Json::StreamWriterBuilder writer;
  // No indentation keeps the JSON on one line, as a header value requires.
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, items);
}

// A free name for the file renamed aside: "<file>.updbak", else "<file>.<n>.updbak".
std::wstring FreeAsideName(const std::wstring& file) {
  std::wstring candidate = file + L".updbak";
  // Tries numbered names up to n = 999; when all are taken, the last candidate is returned even
  // though it exists.
  for (int n = 1; GetFileAttributesW(candidate.c_str()) != INVALID_FILE_ATTRIBUTES && n < 1000; ++n)
    candidate = file + L"." + std::to_wstring(n) + L".updbak";
  return candidate;
}

// Steps in order: refuse an unusable source or a non-loopback proxy, load and verify the package,
// refuse an older version, collect the files whose installed hash differs, call the files hook,
// then exchange. Every return before Exchange leaves the program folder untouched.
std::uint32_t Instance::Update(const std::string& module, const std::string& installedVersion,
                               const UpdateExtraDataList* extraData, bool& updated) {
  {
    std::lock_guard lock(m_mutex);
    // Cleared first, so a failed or empty update reports no files.
    m_lastUpdated.clear();
  }
  const auto source = UpdatePackage::ParseSource(m_serverUrl);
  if (!source) {
    Log(Logging::LogSeverity::Warning, "Update source refused: " + m_serverUrl);
    return kUpdateDownloadFailed;
  }
  // For http sources the proxy must itself be a loopback address; it is checked by wrapping it as
  // an http URL.
  if (source->http && !m_http.proxy.empty() && !UpdatePackage::IsLoopbackHttpUrl("http://" + m_http.proxy + "/")) {
    Log(Logging::LogSeverity::Warning, "Proxy refused: " + m_http.proxy);
    return kUpdateDownloadFailed;
  }
  UpdatePackage::HttpOptions http = m_http;
  // The header goes only into the per-call copy, so headers do not pile up across calls.
  http.headers.push_back("X-Update-Extra-Data: " + ExtraDataHeader(extraData));

  UpdatePackage::Package package;
  std::string reason;
  // The public key is read on each call; an empty key makes LoadPackage answer CheckFailed.
  switch (UpdatePackage::LoadPackage(*source, http, module, UpdatePackage::ReadPackagePublicKey(), package, reason)) {
    case UpdatePackage::LoadStatus::Nothing:
      Log(Logging::LogSeverity::Information, "No package for module " + module);
      return kNothingToDo;
    case UpdatePackage::LoadStatus::DownloadFailed:
      Log(Logging::LogSeverity::Warning, "Package of module " + module + " not available: " + reason);
      return kUpdateDownloadFailed;
    case UpdatePackage::LoadStatus::CheckFailed:
      Log(Logging::LogSeverity::Error, "Package of module " + module + " refused: " + reason);
      return kCheckFailed;
    case UpdatePackage::LoadStatus::Ready: break;
  }
  // Only an older package is refused. An equal version, such as 1.2 against an installed 1.2.0,
  // still goes on to the hash comparison, so damaged files of the same version are replaced.
  if (UpdatePackage::CompareVersions(package.manifest.version, installedVersion) < 0) {
    Log(Logging::LogSeverity::Warning,
        "Package version " + package.manifest.version + " is older than the installed " + installedVersion);
    return kNothingToDo;
  }
  const std::wstring program = Standin::Widen(m_programFolder);
  std::vector<const UpdatePackage::ManifestFile*> changed;
  for (const auto& file : package.manifest.files) {
    const auto installed = Standin::ReadWholeFile(Standin::Join(program, Standin::Widen(file.path)));
    // A file counts as changed when it is missing, unreadable, or its hash differs; sizes are not
    // compared here.
    if (!installed || Standin::Sha256Hex(installed->data(), installed->size()) != file.sha256) changed.push_back(&file);
  }
  if (changed.empty()) {
    Log(Logging::LogSeverity::Information, "Module " + module + " is up to date");
    return kNothingToDo;
  }
  if (m_filesHook.function) {
    // The files hook receives the module, both versions and the number of changed files, with the
    // other arguments null; its answer is not read.
    reinterpret_cast<FilesWhichWillBeUpdatedFunction>(m_filesHook.function)(
        m_filesHook.context, module.c_str(), installedVersion.c_str(), nullptr, package.manifest.version.c_str(),
        nullptr, nullptr, nullptr, changed.size());
  }
  const std::uint32_t result = Exchange(module, package, changed);
  if (result == kUpdateSuccess) {
    // updated is set only on success; the export cleared it beforehand.
    updated = true;
    Log(Logging::LogSeverity::Information,
        "Module " + module + " updated to " + package.manifest.version + ", files: " + std::to_string(changed.size()));
  }
  return result;
}

std::uint32_t Instance::Exchange(const std::string& module, const UpdatePackage::Package& package,
                                 const std::vector<const UpdatePackage::ManifestFile*>& changed) {
  const std::wstring program = Standin::Widen(m_programFolder);
  // Files are staged under <extraction folder>\<module>; the folder is cleared first so leftovers
  // from an earlier run are never exchanged.
  const std::wstring staging = Standin::Join(Standin::Widen(m_extractionFolder), Standin::Widen(module));
  Standin::RemoveTree(staging);
  std::vector<UpdateFileRecord> records;
  for (const auto* file : changed) {
    const std::wstring path = Standin::Join(staging, Standin::Widen(file->path));
    // The folder part is everything before the last backslash; any failure to stage one file
    // removes the whole staging folder.
    if (!Standin::CreateFolders(path.substr(0, path.find_last_of(L'\\'))) ||
        !Standin::WriteWholeFile(path, package.contents.at(file->path))) {
      Log(Logging::LogSeverity::Error, "Cannot extract " + file->path);
      Standin::RemoveTree(staging);
      return kExchangeFailed;
    }
    // Records point into the manifest's path strings, which live in package for the whole hook
    // call.
    records.push_back({file->path.c_str(), {}});
  }
  if (m_exchangeHook.function) {
    const std::string folder = Standin::Narrow(staging);
    const std::uint8_t answer = reinterpret_cast<PreExchangeFilesFunction>(m_exchangeHook.function)(
        m_exchangeHook.context, nullptr, nullptr, nullptr, nullptr, nullptr, folder.c_str(), nullptr, records.data(),
        records.size());
    // Any answer other than kHookContinue stops before any program file is touched and removes the
    // staging folder.
    if (answer != kHookContinue) {
      Log(Logging::LogSeverity::Error, "Pre-exchange hook refused the update of " + module);
      Standin::RemoveTree(staging);
      return kHookRefused;
    }
  }

  struct Replaced {
    std::wstring target;
    std::wstring aside;  // empty when nothing was there
  };
  std::vector<Replaced> done;
  // Undoes replacements in reverse order: deletes the new file and moves the old one back; a
  // target that had no old file is only deleted.
  auto putBack = [&] {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      DeleteFileW(it->target.c_str());
      if (!it->aside.empty()) MoveFileExW(it->aside.c_str(), it->target.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
  };
  for (const auto* file : changed) {
    const std::wstring target = Standin::Join(program, Standin::Widen(file->path));
    const std::wstring source = Standin::Join(staging, Standin::Widen(file->path));
    Replaced step{target, {}};
    bool ok = Standin::CreateFolders(target.substr(0, target.find_last_of(L'\\')));
    if (ok && GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
      step.aside = FreeAsideName(target);
      // Flag 0 does not replace, so an aside name that already exists makes the rename fail and
      // the exchange is undone.
      ok = MoveFileExW(target.c_str(), step.aside.c_str(), 0);
      if (!ok) step.aside.clear();
    }
    if (ok) {
      // The step is recorded before the new file moves in, so putBack also restores a target whose
      // old file is aside but whose new file never arrived.
      done.push_back(step);
      // MOVEFILE_COPY_ALLOWED lets the move cross volumes when the staging and program folders
      // differ.
      ok = MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING);
    }
    if (!ok) {
      Log(Logging::LogSeverity::Error, "Cannot replace " + file->path + ", error " + std::to_string(GetLastError()));
      putBack();
      Standin::RemoveTree(staging);
      return kExchangeFailed;
    }
  }
  std::vector<std::string> replaced;
  // Aside copies are deleted only after every file is in place; one that cannot be deleted is
  // scheduled for deletion at reboot.
  for (const auto& step : done) {
    replaced.push_back(Standin::Narrow(step.target));
    // A file still in use (a loaded module) goes at the next restart.
    if (!step.aside.empty() && !DeleteFileW(step.aside.c_str()))
      MoveFileExW(step.aside.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  }
  Standin::RemoveTree(staging);
  // The replaced list is published under the lock, and only on success.
  std::lock_guard lock(m_mutex);
  m_lastUpdated = std::move(replaced);
  return kUpdateSuccess;
}

// Runs body and turns any exception into onError; the return type is the body's, so onError must
// convert to it, and noexcept keeps exceptions from leaving an export.
template <typename Body>
auto Guard(decltype(std::declval<Body>()()) onError, Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return onError;
  }
}

}  // namespace

// Sets the out pointer to null first, so a failure leaves no stale value, then requires the exact
// API version and a zero reserved field. The new instance is handed out as a raw pointer for
// UpdateDestroyV2 to delete.
UPDATE_EXPORT std::uint32_t UpdateCreateV8(UpdateApiVersion version, UpdateDirectories directories,
                                           UpdateNetworkConfig network, UpdateCallbacks callbacks, void** instance) {
  return Guard(kInvalidArgument, [&]() -> std::uint32_t {
    if (!instance) return kInvalidArgument;
    *instance = nullptr;
    if (version.version != kCreateApiVersion || version.reserved != 0) return kInvalidArgument;
    auto created = std::make_unique<Instance>(directories, network, callbacks);
    created->Log(Logging::LogSeverity::Information, "UpdateCreateV8 server " + Text(directories.serverUrl));
    *instance = created.release();
    return 0;
  });
}

// A null handle, or one already cleared, is accepted; the caller's pointer is nulled after delete,
// so a second call does nothing.
UPDATE_EXPORT void UpdateDestroyV2(void** instance) {
  Guard(0, [&] {
    if (!instance || !*instance) return 0;
    auto* object = static_cast<Instance*>(*instance);
    object->Log(Logging::LogSeverity::Information, "UpdateDestroyV2");
    delete object;
    *instance = nullptr;
    return 0;
  });
}

// Needs an instance, a nonempty module id and the updated pointer. installedVersion and
// compatibilityMode may be null and become empty; the compatibility mode is only logged.
UPDATE_EXPORT std::uint32_t UpdateModuleUpdateV5(void* instance, const char* moduleId, const char* installedVersion,
                                                 const char* compatibilityMode, const UpdateExtraDataList* extraData,
                                                 bool* updated, std::uint32_t /*reserved*/) {
  return Guard(kInvalidArgument, [&]() -> std::uint32_t {
    if (!instance || !moduleId || !*moduleId || !updated) return kInvalidArgument;
    *updated = false;
    auto* object = static_cast<Instance*>(instance);
    object->Log(Logging::LogSeverity::Information, "UpdateModuleUpdateV5 module " + Text(moduleId) + " version " +
                                                       Text(installedVersion) + " compatibility " +
                                                       Text(compatibilityMode));
    const std::uint32_t result = object->Update(moduleId, Text(installedVersion), extraData, *updated);
    object->Log(Logging::LogSeverity::Information, "UpdateModuleUpdateV5 result " + std::to_string(result));
    return result;
  });
}

UPDATE_EXPORT void UpdateGetLastUpdatedFiles(void* instance, const char*** files, std::uint64_t* count,
                                             UpdateReleaseFilesFunction* release) {
  Guard(0, [&] {
    // Out values are cleared first, so any early return leaves null, zero and no release function.
    if (files) *files = nullptr;
    if (count) *count = 0;
    if (release) *release = nullptr;
    if (!instance || !files || !count || !release) return 0;
    const auto paths = static_cast<Instance*>(instance)->LastUpdated();
    // One block: the pointers, then the texts.
    std::size_t bytes = paths.size() * sizeof(char*);
    for (const auto& path : paths) bytes += path.size() + 1;
    // An empty list still gets a one-byte block, so files is non-null and release has something to
    // free.
    auto* block = new char[bytes ? bytes : 1];
    auto** pointers = reinterpret_cast<const char**>(block);
    char* text = block + paths.size() * sizeof(char*);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      std::memcpy(text, paths[i].c_str(), paths[i].size() + 1);
      pointers[i] = text;
      text += paths[i].size() + 1;
    }
    *files = pointers;
    *count = paths.size();
    *release = [](const char*** list) {
      // The pointer array is the start of the block, so deleting it as char[] frees the pointers
      // and the texts together.
      if (list && *list) delete[] reinterpret_cast<char*>(const_cast<char**>(*list));
      if (list) *list = nullptr;
    };
    return 0;
  });
}

// The text is static, so the returned pointer stays valid while the library is loaded.
UPDATE_EXPORT const char* UpdateGetUpdateVersion() { return kVersion; }
