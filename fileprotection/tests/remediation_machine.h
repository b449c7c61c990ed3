/*
 * Gives each remediation test a C: drive holding Data\bad.bin, a module registered through
 * DiObjects, and callbacks built from pairs. The pairs send quarantine to this fixture's
 * CopyToQuarantine and driver remediation to the bound module. Module binds from the binary
 * folder, and Wrapper adds the table and a fixed boot state. Detect fills parameters that point
 * into the Detection it returns, so that object must live while they are used. Further helpers
 * read the remediation journal and config under ProgramData and the store file under the temp
 * directory.
 */
#pragma once
// A fresh machine for the remediation tests: the stand-in real-time module
// bound and registered, the file-operations table built over it, the stand-in
// remediation module bound with a quarantine callback of the test's own that
// reads the file through the table, and the journals and store to look at.

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/data_folders.h"
#include "common/logging.h"
#include "fileprotection/file_operations.h"
#include "fileprotection/remediation_callbacks.h"
#include "fileprotection/remediation_module.h"
#include "fileprotection/remediation_wrapper.h"
#include "fileprotection/tests/rtp_machine.h"

namespace RemediationTesting {

using namespace RtpTesting;
using namespace Velqa::Remediation;
using Velqa::Tarvex::BootState;
using TarvexWrapper = Velqa::Tarvex::RemediationWrapper;
using ModuleBinding = Velqa::Remediation::RemediationWrapper;

inline std::wstring BinFolderWindows() { return Platform::ToWindowsPath(EngineTesting::BinFolder()); }

class RemediationMachine : public RtpMachine {
 protected:
  // The module is bound and registered before SetupFileOperations builds the table. m_pairs is
  // filled before BuildRemediationCallbacks takes its address, because the record keeps pointers
  // into it.
  void SetUp() override {
    fs::create_directories(m_root.DriveC() / "Data");
    EngineTesting::WriteFile(m_root.DriveC() / "Data" / "bad.bin", "bad bytes");
    m_sdk = Bind();
    Velqa::Tarvex::DiObjects::Register(m_sdk);
    Velqa::SetupFileOperations(m_table, true);
    // The context is this fixture, so the static CopyToQuarantine can reach m_table, m_copied and
    // the test's hooks.
    m_pairs.copyToQuarantine = {this, reinterpret_cast<void*>(&CopyToQuarantine)};
    m_pairs.remediateDriver = {m_sdk.get(), reinterpret_cast<void*>(&Velqa::Tarvex::RemediateDriverCallback)};
    m_callbacks = Velqa::Tarvex::BuildRemediationCallbacks(m_pairs, m_log, m_table);
  }

  std::shared_ptr<ModuleBinding> Module(const std::wstring& folder = BinFolderWindows(),
                                        const Velqa::ProxySettings& proxy = {}) {
    // Builds the configuration record for the folder and proxy, then binds the module from that
    // folder with the fixture's callbacks.
    RemediationConfigurationRecord configuration(folder, proxy);
    return std::make_shared<ModuleBinding>(folder, configuration.Get(), m_callbacks);
  }
  // The wrapper as the service builds it at a start in the given boot.
  std::unique_ptr<TarvexWrapper> Wrapper(BootState boot, std::shared_ptr<ModuleBinding> module = nullptr) {
    // A null module means a fresh binding from the default folder.
    if (!module) module = Module();
    return std::make_unique<TarvexWrapper>(module, &m_table, [boot] { return boot; });
  }

  fs::path RemediationFolder() const { return m_root.DriveC() / "ProgramData" / "Remediation"; }
  void RemediationConfig(const std::string& json) const {
    fs::create_directories(RemediationFolder());
    EngineTesting::WriteFile(RemediationFolder() / "config.json", json);
  }
  // Reads journal.jsonl one line at a time and keeps only the lines whose "call" matches; a
  // missing file gives an empty list.
  std::vector<Json::Value> RemediationJournal(const std::string& call) const {
    std::vector<Json::Value> lines;
    std::ifstream in(RemediationFolder() / "journal.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json::Value value = ParseJson(line);
      if (value["call"].asString() == call) lines.push_back(value);
    }
    return lines;
  }
  fs::path StoreFile() const {
    return Host(Velqa::PathToUtf8(Velqa::JoinPath(Velqa::GetProgramDataTempDirectory(), L"remediation.store")));
  }
  // Returns a null Json value when the store file does not exist.
  Json::Value Store() const { return fs::exists(StoreFile()) ? ParseJson(EngineTesting::ReadFile(StoreFile())) : Json::Value(); }
  void WriteStore(const std::string& json) const {
    fs::create_directories(StoreFile().parent_path());
    EngineTesting::WriteFile(StoreFile(), json);
  }

  // The parameters of one detection of `path`, opened through the table.
  struct Detection {
    Velqa::FileContextPtr file;
    // Each detection carries one pair, scanId 42, and parameters.pairs points into this vector.
    std::vector<RemediationKeyValue> pairs{{"scanId", "42"}};
    RemediationDetectionParameters parameters{};
  };
  // Opens the path read-only through the registered handler. If the open fails, the test is marked
  // failed, but the detection is still returned with its parameters filled.
  std::unique_ptr<Detection> Detect(const std::string& path, const char* name, bool quarantine, bool remove) {
    auto detection = std::make_unique<Detection>();
    std::uint32_t error = 0;
    auto handler = Velqa::Tarvex::DiObjects::Get<Velqa::FileOperationsHandlerV2>();
    if (!handler->Open(path, detection->file, Velqa::FileOperations::OpenModeRead,
                       Velqa::FileOperations::OpenFlagsOpenExisting, Velqa::FileOperations::ShareModeAll,
                       Velqa::FileOperations::FileAttributesNormal, Velqa::FileOperations::FileFlagsNone, error))
      ADD_FAILURE() << "open " << path << ": " << error;
    auto& p = detection->parameters;
    p.detectionName = name;
    p.file = detection->file.get();
    p.quarantineGroupId = "group-1";
    p.engineVersion = "1.2.3";
    p.vdfVersion = "8.9";
    p.quarantineInfectedFileBeforeDeletion = quarantine;
    p.deleteInfectedFile = remove;
    p.pairs = detection->pairs.data();
    p.pairCount = detection->pairs.size();
    return detection;
  }

  bool Exists(const std::string& name) const { return fs::exists(m_root.DriveC() / "Data" / name); }

  // What reached the quarantine callback.
  struct Copied {
    std::string groupId, name, engineVersion, vdfVersion, bytes;
  };
  std::vector<Copied> m_copied;
  // m_copyStatus is what the quarantine callback returns, and m_duringCopy, when set, runs at the
  // start of each copy before any read.
  std::uint32_t m_copyStatus = 0;
  std::function<void()> m_duringCopy;

  std::shared_ptr<RealtimeProtectionSDK> m_sdk;
  Velqa::FileOperations::FileOperationsTableV2 m_table{};
  Velqa::Tarvex::RemediationHostPairs m_pairs;
  Logging::LogCallbacksV2 m_log = Logging::GetLogCallbacksV2();
  RemediationCallbacks m_callbacks{};

 private:
  // Reads the whole file through the table's read entry, as the quarantine module does.
  static std::uint32_t CopyToQuarantine(void* context, const char* groupId, Velqa::FileOperations::FOC* file,
                                        const char* name, std::uint8_t, const char* engineVersion,
                                        const char* vdfVersion) {
    auto* self = static_cast<RemediationMachine*>(context);
    if (self->m_duringCopy) self->m_duringCopy();
    // Seeks to offset 0, then reads 4-byte chunks until the read entry fails or returns zero
    // bytes. For example, "bad bytes" (9 bytes) arrives as 4, 4 and 1. The unnamed byte argument
    // is ignored.
    const auto& seek = self->m_table.entries[Velqa::FileOperations::EntrySeek];
    const auto& read = self->m_table.entries[Velqa::FileOperations::EntryRead];
    std::uint32_t error = 0;
    reinterpret_cast<Velqa::FileOperations::Functions::Seek>(seek.function)(seek.context, file, 0, 0, &error);
    std::string bytes;
    char chunk[4];
    std::uint64_t done = 0;
    while (reinterpret_cast<Velqa::FileOperations::Functions::ReadWrite>(read.function)(read.context, file, chunk,
                                                                                      sizeof chunk, &done, &error) &&
           done > 0)
      bytes.append(chunk, done);
    self->m_copied.push_back({groupId, name, engineVersion, vdfVersion, bytes});
    return self->m_copyStatus;
  }
};

}  // namespace RemediationTesting
