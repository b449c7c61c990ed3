// Stand-in for the scanner-update library "zarerirez_update.dll": it makes the
// local scanner's instances, reports the versions of "scanner-manifest.json",
// and updates, repairs and cleans up the scanner's data files from a folder.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modules/support/call.h"
#include "modules/support/engine.h"
#include "modules/support/files.h"
#include "modules/update_package/update_package.h"
#include "modules/zarerirez_update/scanner_files.h"
#include "platform/windows.h"

namespace {

namespace ku = qirm::keupdate;
namespace local = qirm::plugins::localscanner;
using qirm::ScannerUpdateStatus;
using Standin::Arg;
using Standin::ArgPointer;
using Standin::ArgProxy;
using Standin::ArgText;
using Standin::Call;

// Every Call and Released base here gets this module name, and log lines share the local scanner's
// component.
constexpr char kModule[] = "zarerirez_update.dll";
constexpr auto kComponent = qirm::LogComponent::localScanner;

// Converts the status call.Status gives, with normal as its default, into a ScannerUpdateStatus.
ScannerUpdateStatus UpdateAnswer(const Call& call, std::uint32_t normal) {
  return Standin::StatusOf<ScannerUpdateStatus>(call.Status(normal));
}

// Fixes the module name, so the classes below only supply their release call name.
template <typename Base>
class Released : public Standin::Released<Base> {
 public:
  explicit Released(const char* releaseCall) : Standin::Released<Base>(kModule, releaseCall) {}
};

// Collects what ZARerirezUpdateCreate needs. Only core, log and the two directories are kept; the
// API version, mode and assets directory are recorded by their calls and otherwise dropped.
class UpdateInput final : public Released<ku::ZARerirezUpdateInputV1> {
 public:
  UpdateInput() : Released("ZARerirezUpdateInputV1.0") {}
  ScannerUpdateStatus SetApiVersion(std::uint32_t major, std::uint32_t minor) override {
    return Set("ZARerirezUpdateInputV1.1", {Arg(major), Arg(minor)}, [] {});
  }
  ScannerUpdateStatus SetCore(qirm::CoreV1* value) override {
    return Set("ZARerirezUpdateInputV1.2", {ArgPointer(value)}, [&] { core = value; });
  }
  ScannerUpdateStatus SetLogInterface(qirm::LogInterfaceV1* value) override {
    return Set("ZARerirezUpdateInputV1.3", {ArgPointer(value)}, [&] { log = value; });
  }
  ScannerUpdateStatus SetMode(std::uint32_t value) override {
    return Set("ZARerirezUpdateInputV1.4", {Arg(value)}, [] {});
  }
  ScannerUpdateStatus SetCoreDirectory(const char* path) override {
    // A null path becomes an empty folder, and ZARerirezUpdateCreate refuses an empty core
    // directory.
    return Set("ZARerirezUpdateInputV1.5", {ArgText(path)}, [&] { coreDirectory = Standin::Widen(path ? path : ""); });
  }
  ScannerUpdateStatus SetTemporaryDirectory(const char* path) override {
    return Set("ZARerirezUpdateInputV1.6", {ArgText(path)},
               [&] { temporaryDirectory = Standin::Widen(path ? path : ""); });
  }
  ScannerUpdateStatus SetAssetsDirectory(const char* path) override {
    return Set("ZARerirezUpdateInputV1.7", {ArgText(path)}, [] {});
  }

  qirm::CoreV1* core = nullptr;
  qirm::LogInterfaceV1* log = nullptr;
  std::wstring coreDirectory;
  std::wstring temporaryDirectory;

 private:
  // store runs before UpdateAnswer, so the value is kept even when the call reports a failure
  // status.
  template <typename Store>
  ScannerUpdateStatus Set(const char* name, std::initializer_list<std::string> args, Store store) {
    return Standin::Guard(ScannerUpdateStatus::invalidParam, [&] {
      Call call(kModule, name, args);
      store();
      return UpdateAnswer(call, 0);
    });
  }
};

// Reached through the information object; it answers every operation with 0.
class ModuleObject final : public Released<local::ObjectV1> {
 public:
  ModuleObject() : Released("ObjectV1.0") {}
  std::uint32_t Operation1(std::uint64_t, std::uint64_t, std::uint64_t) override { return Op("ObjectV1.1"); }
  std::uint32_t Operation2(std::uint64_t, std::uint64_t, std::uint64_t) override { return Op("ObjectV1.2"); }
  std::uint32_t Operation3(std::uint64_t, std::uint64_t, std::uint64_t) override { return Op("ObjectV1.3"); }
  std::uint32_t Operation4(std::uint64_t, std::uint64_t, std::uint64_t) override { return Op("ObjectV1.4"); }
  std::uint32_t Operation5(std::uint64_t, std::uint64_t, std::uint64_t) override { return Op("ObjectV1.5"); }
  std::uint32_t Operation6(std::uint64_t, std::uint64_t, std::uint64_t) override { return Op("ObjectV1.6"); }
  std::uint32_t Operation7(std::uint64_t, std::uint64_t, std::uint64_t) override { return Op("ObjectV1.7"); }
  std::uint32_t Operation8(std::uint64_t, std::uint64_t, std::uint64_t) override { return Op("ObjectV1.8"); }
  // A null option is recorded with id 0 and gets 1 as the default status; otherwise the default is
  // 0.
  std::uint32_t SetOption(const qirm::OptionRecord* option, std::uint64_t, std::uint64_t) override {
    return Standin::Guard<std::uint32_t>(1, [&] {
      Call call(kModule, "ObjectV1.9", {Arg(option ? option->id : 0)});
      return call.Status(option ? 0 : 1);
    });
  }

 private:
  // Shared by the eight operations, which ignore their arguments and differ only in the call name
  // they record.
  static std::uint32_t Op(const char* name) {
    return Standin::Guard<std::uint32_t>(1, [&] { return Call(kModule, name).Status(0); });
  }
};

// Holds a copy of the manifest and the signature count taken when GetInfo made it, so a later
// update does not change an existing Info.
class Info final : public local::InfoV1 {
 public:
  Info(const Standin::Manifest& manifest, std::uint64_t signatures) : m_manifest(manifest), m_signatures(signatures) {}
  local::Version GetEngineVersion() override { return ToVersion(m_manifest.engine); }
  local::Version GetVdfVersion() override { return ToVersion(m_manifest.signatures); }
  std::uint64_t GetVdfSignatureCount() override { return m_signatures; }
  local::Date GetEngineDate() override { return ToDate(m_manifest.engine); }
  local::Date GetVdfDate() override { return ToDate(m_manifest.signatures); }
  // Each call returns a new ModuleObject. The value is recorded but selects nothing.
  local::ObjectV1* GetObject(std::uint32_t value) override {
    return Standin::Guard<local::ObjectV1*>(nullptr, [&]() -> local::ObjectV1* {
      Call call(kModule, "InfoV1.5", {Arg(value)});
      return call.Missing() ? nullptr : new ModuleObject;
    });
  }

 private:
  static local::Version ToVersion(const Standin::ModuleRelease& release) {
    return {{release.version[0], release.version[1], release.version[2], release.version[3]}};
  }
  // The first date field is passed as it is, and the other five are narrowed to 8 bits.
  static local::Date ToDate(const Standin::ModuleRelease& release) {
    const auto& d = release.date;
    return {d[0], static_cast<std::uint8_t>(d[1]), static_cast<std::uint8_t>(d[2]), static_cast<std::uint8_t>(d[3]),
            static_cast<std::uint8_t>(d[4]), static_cast<std::uint8_t>(d[5])};
  }

  Standin::Manifest m_manifest;
  std::uint64_t m_signatures;
};

// modules defaults to 3, meaning signatures and engine. server stays empty until SetServer
// succeeds, and Update then meets an empty server as a server error from SourceFolder.
class UpdateConfig final : public Released<ku::ZARerirezUpdateConfigV2> {
 public:
  UpdateConfig() : Released("ZARerirezUpdateConfigV2.0") {}
  void SetFlag(std::uint32_t flag) override {
    Standin::Guard(0, [&] { return (Call(kModule, "ZARerirezUpdateConfigV2.1", {Arg(flag)}), 0); });
  }
  void SetModules(std::uint32_t value) override {
    Standin::Guard(0, [&] {
      Call call(kModule, "ZARerirezUpdateConfigV2.2", {Arg(value)});
      modules = value;
      return 0;
    });
  }
  // Used only for an http:// server.
  ScannerUpdateStatus SetProxy(const char* text) override {
    return Standin::Guard(ScannerUpdateStatus::invalidParam, [&] {
      const auto status = UpdateAnswer(Call(kModule, "ZARerirezUpdateConfigV2.3", {ArgProxy(text)}), 0);
      // The proxy changes only on an ok answer, and a null text clears it.
      if (status == ScannerUpdateStatus::ok) proxy = text ? text : "";
      return status;
    });
  }
  ScannerUpdateStatus SetServer(const char* text) override {
    return Standin::Guard(ScannerUpdateStatus::invalidParam, [&] {
      Call call(kModule, "ZARerirezUpdateConfigV2.4", {ArgText(text)});
      // A null text makes 1 the default status. The server is replaced only on an ok answer.
      const auto status = UpdateAnswer(call, text ? 0 : 1);
      if (status == ScannerUpdateStatus::ok) server = text;
      return status;
    });
  }
  void SetData(void* data) override {
    Standin::Guard(0, [&] { return (Call(kModule, "ZARerirezUpdateConfigV2.5", {ArgPointer(data)}), 0); });
  }

  std::uint32_t modules = 3;
  std::string server;
  std::string proxy;
};

// Handles server and proxy like UpdateConfig but has no module choice, since Repair restores
// whatever is missing.
class RepairConfig final : public Released<ku::ZARerirezUpdateRepairConfigV3> {
 public:
  RepairConfig() : Released("ZARerirezUpdateRepairConfigV3.0") {}
  ScannerUpdateStatus SetProxy(const char* text) override {
    return Standin::Guard(ScannerUpdateStatus::invalidParam, [&] {
      const auto status = UpdateAnswer(Call(kModule, "ZARerirezUpdateRepairConfigV3.1", {ArgProxy(text)}), 0);
      if (status == ScannerUpdateStatus::ok) proxy = text ? text : "";
      return status;
    });
  }
  ScannerUpdateStatus SetServer(const char* text) override {
    return Standin::Guard(ScannerUpdateStatus::invalidParam, [&] {
      Call call(kModule, "ZARerirezUpdateRepairConfigV3.2", {ArgText(text)});
      const auto status = UpdateAnswer(call, text ? 0 : 1);
      if (status == ScannerUpdateStatus::ok) server = text;
      return status;
    });
  }
  void SetFlag(std::uint32_t flag) override {
    Standin::Guard(0, [&] { return (Call(kModule, "ZARerirezUpdateRepairConfigV3.3", {Arg(flag)}), 0); });
  }
  void SetData(void* data) override {
    Standin::Guard(0, [&] { return (Call(kModule, "ZARerirezUpdateRepairConfigV3.4", {ArgPointer(data)}), 0); });
  }

  std::string server;
  std::string proxy;
};

class CleanupConfig final : public Released<ku::ZARerirezUpdateCleanupConfigV1> {
 public:
  CleanupConfig() : Released("ZARerirezUpdateCleanupConfigV1.0") {}
};

// Records whether UpdateFromSource changed anything.
class UpdateResult final : public Released<ku::UpdateResultV1> {
 public:
  explicit UpdateResult(bool updated) : Released("UpdateResultV1.0"), m_updated(updated) {}
  bool IsUpdated() override { return m_updated; }

 private:
  bool m_updated;
};

// Holds the restored bits (1 manifest, 2 signatures) after ForcedState has been applied to them.
class RepairResult final : public Released<ku::RepairResultV1> {
 public:
  explicit RepairResult(std::uint32_t result) : Released("RepairResultV1.0"), m_result(result) {}
  std::uint32_t GetResult() override { return m_result; }

 private:
  std::uint32_t m_result;
};

// CreateInstance and Finish write it under ScannerUpdate's mutex, and GetLastError hands it out by
// pointer. The core status is always ok.
class LastError final : public ku::LastErrorV1 {
 public:
  std::int64_t GetSystemError() override { return system; }
  qirm::CoreStatus GetCoreStatus() override { return qirm::CoreStatus::ok; }
  qirm::LocalScannerStatus GetLocalScannerStatus() override { return scanner; }
  std::int64_t GetUpdateError() override { return update; }

  std::int64_t system = 0;
  qirm::LocalScannerStatus scanner = qirm::LocalScannerStatus::ok;
  std::int64_t update = 0;
};

class ScannerUpdate final : public Released<ku::ZARerirezUpdateV2> {
 public:
  // Staging is a folder named scanner-update inside the temporary directory, or inside the core
  // directory when no temporary directory was set.
  ScannerUpdate(const UpdateInput& input, HMODULE scanner, Standin::CreateLocalInstanceFunction createInstance)
      : Released("ZARerirezUpdateV2.0"),
        m_log(input.log),
        m_folders{input.coreDirectory,
                  Standin::Join(input.temporaryDirectory.empty() ? input.coreDirectory : input.temporaryDirectory,
                                L"scanner-update")},
        m_scanner(scanner),
        m_createInstance(createInstance) {}
  // Unloads the scanner library that ZARerirezUpdateCreate loaded, so instances made through
  // m_createInstance must not be used after this object is gone.
  ~ScannerUpdate() override { FreeLibrary(m_scanner); }

  qirm::LocalScannerStatus CreateInstance(local::InstanceV1** instance) override {
    using qirm::LocalScannerStatus;
    return Standin::Guard(LocalScannerStatus::processingError, [&] {
      Call call(kModule, "ZARerirezUpdateV2.1", {ArgPointer(instance)});
      // A null out pointer gets 1 as its default status and leaves the last error untouched.
      if (!instance) return Standin::StatusOf<LocalScannerStatus>(call.Status(1));
      *instance = call.Missing() ? nullptr : m_createInstance(m_log);
      // A null instance from the factory defaults to outOfMemory. The outcome, ok included,
      // becomes the scanner part of the last error.
      const auto status = Standin::StatusOf<LocalScannerStatus>(
          call.Status(*instance || call.Missing() ? 0 : static_cast<std::uint32_t>(LocalScannerStatus::outOfMemory)));
      std::lock_guard lock(m_mutex);
      m_lastError.scanner = status;
      return status;
    });
  }
  local::InfoV1* GetInfo() override {
    return Standin::Guard<local::InfoV1*>(nullptr, [&]() -> local::InfoV1* {
      Call call(kModule, "ZARerirezUpdateV2.2");
      if (call.Missing()) return nullptr;
      // The manifest and the count are read from disk on each call, so each Info shows the files
      // as they were when it was asked for.
      auto info = std::make_unique<Info>(Standin::ReadManifest(m_folders.core), Standin::CountSignatures(m_folders.core));
      // The host never releases an information object: they live as long as this object.
      std::lock_guard lock(m_mutex);
      m_infos.push_back(std::move(info));
      return m_infos.back().get();
    });
  }
  ku::ZARerirezUpdateConfigV2* CreateUpdateConfig() override {
    return Create<UpdateConfig, ku::ZARerirezUpdateConfigV2>("ZARerirezUpdateV2.3");
  }
  ScannerUpdateStatus Update(ku::ZARerirezUpdateConfigV2* config, ku::UpdateResultV1** result) override {
    return Standin::Guard(ScannerUpdateStatus::invalidParam, [&] {
      Call call(kModule, "ZARerirezUpdateV2.4", {ArgPointer(config), ArgPointer(result)});
      if (result) *result = nullptr;
      const auto* updateConfig = dynamic_cast<UpdateConfig*>(config);
      // Only an UpdateConfig made by CreateUpdateConfig passes the cast. Anything else, or a null
      // result pointer, is invalidParam.
      if (!updateConfig || !result) return Finish(call, Standin::kUpdateInvalidParam);
      std::uint32_t status = Standin::kUpdateOk;
      const auto source = Source(updateConfig->server, updateConfig->proxy, status);
      if (!source) {
        // No folder with status ok means the http server offered no package. That counts as a
        // successful update with updated false.
        if (status == Standin::kUpdateOk && !call.Missing()) *result = new UpdateResult(false);
        return Finish(call, status);
      }
      const auto outcome = Standin::UpdateFromSource(m_folders, *source, updateConfig->modules);
      // On failure no result object is made, and *result stays null.
      if (outcome.status == Standin::kUpdateOk) {
        Standin::Log(m_log, qirm::LogLevel::information, kComponent,
                     std::string(outcome.updated ? "updated from " : "already current with ") + updateConfig->server);
        if (!call.Missing()) *result = new UpdateResult(outcome.updated);
      }
      return Finish(call, outcome.status);
    });
  }
  ku::ZARerirezUpdateRepairConfigV3* CreateRepairConfig() override {
    return Create<RepairConfig, ku::ZARerirezUpdateRepairConfigV3>("ZARerirezUpdateV2.5");
  }
  ScannerUpdateStatus Repair(ku::ZARerirezUpdateRepairConfigV3* config, ku::RepairResultV1** result) override {
    return Standin::Guard(ScannerUpdateStatus::invalidParam, [&] {
      Call call(kModule, "ZARerirezUpdateV2.6", {ArgPointer(config), ArgPointer(result)});
      if (result) *result = nullptr;
      const auto* repairConfig = dynamic_cast<RepairConfig*>(config);
      if (!repairConfig || !result) return Finish(call, Standin::kUpdateInvalidParam);
      std::uint32_t sourceStatus = Standin::kUpdateOk;
      const auto source = Source(repairConfig->server, repairConfig->proxy, sourceStatus);
      // The source is resolved even when nothing is missing, and RepairFromSource decides whether
      // its status matters.
      const auto outcome = Standin::RepairFromSource(m_folders, source, sourceStatus);
      if (outcome.status == Standin::kUpdateOk && !call.Missing()) {
        *result = new RepairResult(Standin::ForcedState(call, static_cast<std::uint32_t>(outcome.restored)));
      }
      // This is logged whenever something was restored, even when a later file failed and the
      // status is an error.
      if (outcome.restored) {
        Standin::Log(m_log, qirm::LogLevel::information, kComponent,
                     "restored scanner files, result " + std::to_string(outcome.restored));
      }
      return Finish(call, outcome.status);
    });
  }
  ku::ZARerirezUpdateCleanupConfigV1* CreateCleanupConfig() override {
    return Create<CleanupConfig, ku::ZARerirezUpdateCleanupConfigV1>("ZARerirezUpdateV2.7");
  }
  ScannerUpdateStatus Cleanup(ku::ZARerirezUpdateCleanupConfigV1* config) override {
    return Standin::Guard(ScannerUpdateStatus::invalidParam, [&] {
      Call call(kModule, "ZARerirezUpdateV2.8", {ArgPointer(config)});
      if (!dynamic_cast<CleanupConfig*>(config)) return Finish(call, Standin::kUpdateInvalidParam);
      // Cleanup removes only the staging folder, and a failed removal is reported as a file error.
      return Finish(call, Standin::RemoveTree(m_folders.staging) ? Standin::kUpdateOk : Standin::kUpdateFileError);
    });
  }
  // Returns the same object every time. It holds the latest failure seen by Finish and the last
  // CreateInstance status.
  ku::LastErrorV1* GetLastError() override {
    Standin::Guard(0, [&] { return (Call(kModule, "ZARerirezUpdateV2.9"), 0); });
    return &m_lastError;
  }

 private:
  // The folder to update from: the server's folder, or for an http:// server
  // on this machine its checked "engine" package written beside the staging
  // folder. Nothing with status 0 when the server has no such package.
  std::optional<std::wstring> Source(const std::string& server, const std::string& proxy, std::uint32_t& status) {
    if (server.rfind("http://", 0) != 0) return Standin::SourceFolder(server, status);
    const auto source = UpdatePackage::ParseSource(server);
    // A server that ParseSource cannot read, or does not mark as http, is a network error.
    if (!source || !source->http) {
      status = Standin::kUpdateNetworkError;
      return std::nullopt;
    }
    UpdatePackage::HttpOptions options;
    // The engine's proxy text: "[user[:password]@]host[:port]".
    const auto at = proxy.rfind('@');
    options.proxy = at == std::string::npos ? proxy : proxy.substr(at + 1);
    if (at != std::string::npos) {
      const std::string credentials = proxy.substr(0, at);
      const auto colon = credentials.find(':');
      options.proxyUser = credentials.substr(0, colon);
      if (colon != std::string::npos) options.proxyPassword = credentials.substr(colon + 1);
    }
    // The overall limit is 60 seconds and the connect limit 10 seconds.
    options.timeoutMs = 60000;
    options.connectTimeoutMs = 10000;
    UpdatePackage::Package package;
    std::string reason;
    // The package named engine is checked against the key from ReadPackagePublicKey. No package
    // means ok with no folder, a failed download is a network error, and a failed check is a
    // server error logged with its reason.
    switch (UpdatePackage::LoadPackage(*source, options, "engine", UpdatePackage::ReadPackagePublicKey(), package,
                                       reason)) {
      case UpdatePackage::LoadStatus::Nothing: status = Standin::kUpdateOk; return std::nullopt;
      case UpdatePackage::LoadStatus::DownloadFailed: status = Standin::kUpdateNetworkError; return std::nullopt;
      case UpdatePackage::LoadStatus::CheckFailed:
        Standin::Log(m_log, qirm::LogLevel::error, kComponent, "engine package refused: " + reason);
        status = Standin::kUpdateServerError;
        return std::nullopt;
      case UpdatePackage::LoadStatus::Ready: break;
    }
    // The package goes beside staging, not inside it, because UpdateFromSource empties staging
    // before it copies from this folder.
    const std::wstring folder = m_folders.staging + L"-package";
    // Clearing the folder first keeps files of an older package from mixing with this one.
    Standin::RemoveTree(folder);
    for (const auto& [path, content] : package.contents) {
      const std::wstring file = Standin::Join(folder, Standin::Widen(path));
      // Each file's parent folders are created first; the parent is the text before the last
      // backslash of the joined path.
      if (!Standin::CreateFolders(file.substr(0, file.find_last_of(L'\\'))) || !Standin::WriteWholeFile(file, content)) {
        status = Standin::kUpdateFileError;
        return std::nullopt;
      }
    }
    return folder;
  }

  // Makes a config of the concrete type, so Update, Repair and Cleanup can recognise it later with
  // dynamic_cast.
  template <typename Config, typename Interface>
  Interface* Create(const char* name) {
    return Standin::Guard<Interface*>(nullptr, [&]() -> Interface* {
      Call call(kModule, name);
      return call.Missing() ? nullptr : new Config;
    });
  }
  // The answer, kept as the last error when it is one.
  ScannerUpdateStatus Finish(const Call& call, std::uint32_t status) {
    const ScannerUpdateStatus answer = UpdateAnswer(call, status);
    if (answer != ScannerUpdateStatus::ok) {
      std::lock_guard lock(m_mutex);
      m_lastError.update = static_cast<std::int64_t>(answer);
      // GetLastError is read only for a file error; other statuses store 0.
      m_lastError.system = status == Standin::kUpdateFileError ? ::GetLastError() : 0;
      Standin::Log(m_log, qirm::LogLevel::warning, kComponent,
                   "scanner update failed with status " + std::to_string(static_cast<std::uint32_t>(answer)));
    }
    return answer;
  }

  qirm::LogInterfaceV1* m_log;
  Standin::Folders m_folders;
  // Loaded by ZARerirezUpdateCreate and freed in the destructor; m_createInstance points into it.
  HMODULE m_scanner;
  Standin::CreateLocalInstanceFunction m_createInstance;
  std::mutex m_mutex;
  std::vector<std::unique_ptr<Info>> m_infos;
  LastError m_lastError;
};

}  // namespace

// Each call makes a new UpdateInput for the host to fill before it calls ZARerirezUpdateCreate.
QIRM_EXPORT ku::ZARerirezUpdateInputV1* ZARerirezUpdateInputCreate() {
  return Standin::Guard<ku::ZARerirezUpdateInputV1*>(nullptr, []() -> ku::ZARerirezUpdateInputV1* {
    Call call(kModule, "ZARerirezUpdateInputCreate");
    return call.Missing() ? nullptr : new UpdateInput;
  });
}

QIRM_EXPORT ScannerUpdateStatus ZARerirezUpdateCreate(ku::ZARerirezUpdateInputV1* input,
                                                      ku::ZARerirezUpdateV2** update) {
  return Standin::Guard(ScannerUpdateStatus::invalidParam, [&] {
    Call call(kModule, "ZARerirezUpdateCreate", {ArgPointer(input), ArgPointer(update)});
    // *update is cleared only after the null check, so every later failure leaves it null.
    if (!update) return UpdateAnswer(call, Standin::kUpdateInvalidParam);
    *update = nullptr;
    const auto* updateInput = dynamic_cast<UpdateInput*>(input);
    // The core directory is required because the scanner library is loaded from it and the data
    // files live there.
    if (!updateInput || updateInput->coreDirectory.empty()) return UpdateAnswer(call, Standin::kUpdateInvalidParam);
    // The scanner itself lies beside this library; it stays loaded while the update object lives.
    HMODULE scanner = LoadLibraryExW(Standin::Join(updateInput->coreDirectory, L"zarerirez.dll").c_str(), nullptr,
                                     LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // A library that lacks the create export is treated like a missing one: it is unloaded again
    // and answered with missingModule.
    const auto create = scanner ? reinterpret_cast<Standin::CreateLocalInstanceFunction>(
                                      GetProcAddress(scanner, Standin::kCreateLocalInstanceExport))
                                : nullptr;
    if (!create) {
      if (scanner) FreeLibrary(scanner);
      Standin::Log(updateInput->log, qirm::LogLevel::error, kComponent, "the local scanner library is missing");
      return UpdateAnswer(call, Standin::kUpdateMissingModule);
    }
    // When the call is marked missing, the library is freed and *update stays null, and the
    // default status is still ok.
    if (call.Missing()) {
      FreeLibrary(scanner);
    } else {
      *update = new ScannerUpdate(*updateInput, scanner, create);
    }
    return UpdateAnswer(call, Standin::kUpdateOk);
  });
}
