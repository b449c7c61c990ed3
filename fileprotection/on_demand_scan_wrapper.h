#pragma once
// The binding of the on-demand scan module "manualscan.dll": one wrapper loads
// the library, creates one module instance and offers one operation per
// scan-control export; its options wrapper binds the option exports. Exports
// are looked up by name on first use, once per wrapper.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fileprotection/abi/manualscan_abi.h"
#include "fileprotection/export_resolver.h"
#include "platform/core/win_types.h"

namespace Velqa::OnDemandScan {

inline constexpr const wchar_t* kLibraryName = L"manualscan.dll";

// The module's text for a result code; empty above 11.
const char* ErrorCodeText(OnDemandScanCode code);

// Loads "manualscan.dll" from the folder; throws when it cannot be loaded.
HMODULE LoadOnDemandScanLibrary(const std::wstring& directory);

// The module's default archive types to exclude, loaded from the folder without
// an instance. Answers the module's code; `items` is filled only on 0.
OnDemandScanCode QueryDefaultArchiveExclusions(const std::wstring& directory, std::vector<std::int32_t>& items);

class RuntimeChangeableOptionsWrapper {
 public:
  RuntimeChangeableOptionsWrapper(HMODULE module, OnDemandScanOptionsHandle options,
                                  std::shared_ptr<ExportResolver> resolver);
  virtual ~RuntimeChangeableOptionsWrapper() = default;

  virtual OnDemandScanCode SetUrlCacheSize(std::uint64_t value);
  virtual OnDemandScanCode SetIsArchiveScanEnabled(bool value);
  virtual OnDemandScanCode SetIsEngineRepairEnabled(bool value);
  virtual OnDemandScanCode SetArchiveMaxSize(std::uint64_t value);
  virtual OnDemandScanCode SetArchiveTotalMaxSize(std::uint64_t value);
  virtual OnDemandScanCode SetArchiveMaxRecursion(std::uint64_t value);
  virtual OnDemandScanCode SetArchiveMaxRatio(std::uint64_t value);
  virtual OnDemandScanCode SetArchiveMaxCount(std::uint64_t value);
  virtual OnDemandScanCode SetHeuristicLevel(std::uint8_t value);
  virtual OnDemandScanCode SetFileScanType(std::uint8_t value);
  virtual OnDemandScanCode SetArchivesToExcludeFromScan(const std::vector<std::int32_t>& types);
  virtual OnDemandScanCode SetArchiveExclusionMode(std::uint8_t value);
  virtual OnDemandScanCode SetUnpackDirectory(const std::wstring& path);
  virtual OnDemandScanCode GetUrlCacheSize(std::uint64_t& value);
  virtual OnDemandScanCode GetIsArchiveScanEnabled(bool& value);
  virtual OnDemandScanCode GetIsEngineRepairEnabled(bool& value);
  virtual OnDemandScanCode GetArchiveMaxSize(std::uint64_t& value);
  virtual OnDemandScanCode GetArchiveTotalMaxSize(std::uint64_t& value);
  virtual OnDemandScanCode GetArchiveMaxRecursion(std::uint64_t& value);
  virtual OnDemandScanCode GetArchiveMaxRatio(std::uint64_t& value);
  virtual OnDemandScanCode GetArchiveMaxCount(std::uint64_t& value);
  virtual OnDemandScanCode GetHeuristicLevel(std::uint8_t& value);
  virtual OnDemandScanCode GetFileScanType(std::uint8_t& value);
  virtual OnDemandScanCode GetArchivesToExcludeFromScan(std::vector<std::int32_t>& types);
  virtual OnDemandScanCode GetArchiveExclusionMode(std::uint8_t& value);
  virtual OnDemandScanCode GetUnpackDirectory(std::wstring& path);
  virtual OnDemandScanCode SetDeleteDetectedFile(bool value);
  virtual OnDemandScanCode GetDeleteDetectedFile(bool& value);
  virtual OnDemandScanCode SetPerformSystemCleanupBeforeRemediation(bool value);
  virtual OnDemandScanCode GetPerformSystemCleanupBeforeRemediation(bool& value);
  virtual OnDemandScanCode SetQuarantineDetectedFileBeforeDeletion(bool value);
  virtual OnDemandScanCode GetQuarantineDetectedFileBeforeDeletion(bool& value);
  virtual OnDemandScanCode GetIsProtectionCloudScanEnabled(bool& value);
  virtual OnDemandScanCode SetIsProtectionCloudScanEnabled(bool value);
  virtual OnDemandScanCode GetIsUrlCloudScanEnabled(bool& value);
  virtual OnDemandScanCode SetIsUrlCloudScanEnabled(bool value);

 private:
  // One cell per option export, by name.
  template <typename Function, typename... Args>
  OnDemandScanCode Call(const char* name, Args... args);
  OnDemandScanCode GetFlag(const char* name, bool& value);

  HMODULE m_module;
  OnDemandScanOptionsHandle m_options;
  std::mutex m_cellsLock;
  std::map<std::string, FARPROC> m_cells;
  std::shared_ptr<ExportResolver> m_resolver;
};

class OnDemandScanWrapper {
 public:
  // Loads the library from `directory` and creates a module instance with the
  // three creation arguments. Throws on failure, having torn down what it built.
  OnDemandScanWrapper(const std::wstring& directory, const void* record, std::uint64_t second, std::uint64_t third);
  virtual ~OnDemandScanWrapper();
  OnDemandScanWrapper(const OnDemandScanWrapper&) = delete;
  OnDemandScanWrapper& operator=(const OnDemandScanWrapper&) = delete;

  // 1 when the arrays cannot be built.
  virtual OnDemandScanCode Start(const std::vector<std::int32_t>& profiles, const std::vector<std::string>& paths,
                                 const std::vector<std::pair<std::string, std::string>>& pairs);
  virtual OnDemandScanCode Stop();
  virtual OnDemandScanCode Resume();
  virtual OnDemandScanCode Pause();
  // 16 zero bytes when the module filled nothing.
  virtual OnDemandScanVersionValue GetRdfVersion();
  virtual OnDemandScanVersionValue GetOnDemandScanVersion();
  // The first successful call creates the options wrapper; later calls answer it.
  virtual OnDemandScanCode GetRuntimeOptions(std::shared_ptr<RuntimeChangeableOptionsWrapper>& options);
  virtual OnDemandScanCode Reinitialize();

 private:
  void Teardown() noexcept;
  template <typename Function>
  Function Entry(Function& cell, const char* name) {
    m_resolver->Resolve(cell, m_module, name);
    return cell;
  }

  HMODULE m_module = nullptr;
  OnDemandScanHandle m_instance = nullptr;
  Exports::Create m_create = nullptr;
  Exports::Destroy m_destroy = nullptr;
  Exports::Start m_start = nullptr;
  Exports::Control m_stop = nullptr;
  Exports::Control m_resume = nullptr;
  Exports::Control m_pause = nullptr;
  Exports::GetVersion m_rdfVersion = nullptr;
  Exports::GetVersion m_moduleVersion = nullptr;
  Exports::GetRuntimeOptions m_runtimeOptions = nullptr;
  Exports::Control m_reinitialize = nullptr;
  std::shared_ptr<ExportResolver> m_resolver;
  std::mutex m_optionsLock;
  std::shared_ptr<RuntimeChangeableOptionsWrapper> m_options;
};

}  // namespace Velqa::OnDemandScan
