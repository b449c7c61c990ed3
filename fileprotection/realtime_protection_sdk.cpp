/*
 * Binds the real-time protection module's C exports to one C++ class. The constructor loads the
 * library, resolves the factory and destroy exports, then every named export of two fixed tables
 * into m_entries, and finally creates one client handle with the factory. Each public method looks
 * up its export by name through Entry, converts wide paths to UTF-8 or short paths, passes
 * m_client first where the export takes it, and returns the module's status unchanged. List
 * methods copy the module's array into the caller's vector and then hand the array back to the
 * module's own release function. Unload undoes construction and runs from both a failed
 * constructor and the destructor.
 */
#include "fileprotection/realtime_protection_sdk.h"

#include <fmt/format.h>

#include "common/data_folders.h"
#include "common/string_utils.h"
#include "common/tvx_category.h"
#include "platform/core/last_error.h"
#include "platform/files/module.h"

namespace Velqa::RealtimeProtection::CppLoader {
namespace {

// Status used when a row's highWord is 0 or when the last error does not fit in 14 bits; see
// StatusOf.
constexpr std::uint32_t kAnyErrorStatus = 0x3000054F;
// Status thrown when the module path cannot be converted. It does not go through StatusOf, so it
// carries no last error.
constexpr std::uint32_t kFailedConversionStatus = 0xF3EC0057;

// Pairs one export to resolve by name with the high word that StatusOf puts in front of the last
// error if resolution fails.
struct Binding {
  // Passed to GetProcAddress and also used as the key in m_entries.
  const char* name;
  std::uint32_t highWord;  // 0: kAnyErrorStatus whatever the last error
};

// Resolution order; every row is required.
constexpr Binding kServiceEntries[] = {
    {"RtpInitializeV4", 0xF7D1},
    {"RtpUnInitializeV3", 0xF7D2},
    {"RtpStartV3", 0xF7D3},
    {"RtpReinitializeV3", 0xF7D4},
    {"RtpStopV3", 0xF7D5},
    {"RtpWindowsSecurityCenterRegisterAsyncV3", 0},
    {"RtpWindowsSecurityCenterContinueReportingAsyncV3", 0},
    {"RtpWindowsSecurityCenterPauseReportingAsyncV3", 0},
    {"RtpWindowsSecurityCenterUnregisterV3", 0},
    {"RtpIsConfigurationFeatureOnV3", 0},
    {"RtpSetConfigurationFeaturesV3", 0},
    {"RtpSetDetectionModeV3", 0},
    {"RtpGetDetectionModeV3", 0},
    {"RtpSetArchiveScanConfigurationV3", 0},
    {"RtpSetFilteredFileExtensionsV3", 0},
    {"RtpGetFilteredFileExtensionsV3", 0},
    {"RtpGetDefaultFilteredFileExtensionsV3", 0},
    {"RtpSetExclusionListV3", 0},
    {"RtpSyncExclusionListsV3", 0},
    {"RtpGetTempFilesV3", 0},
    {"RtpSetTrustedInstallerInfoV3", 0},
    {"RtpRemoveFromBehaviorExclusionListV3", 0},
    {"RtpRemediateDetectedDriverV3", 0},
    {"RtpGetStatisticsV3", 0},
    {"RtpGetNumberOfScansV3", 0},
    {"RtpOpenFileV3", 0},
    {"RtpCloseFileV3", 0},
    {"RtpRenameFileV3", 0},
    {"RtpRemoveFileV3", 0},
    {"RtpReadFileV3", 0},
    {"RtpWriteFileV3", 0},
    {"RtpSeekFileV3", 0},
    {"RtpGetFileNameV3", 0},
    {"RtpGetShortPathV3", 0},
    {"RtpGetFileSizeV3", 0},
    {"RtpFileLockV3", 0},
    {"RtpFileUnlockV3", 0},
    {"RtpSetFileInformationV3", 0},
    {"RtpQueryFileInformationV3", 0},
    {"RtpDuplicateFileContextV3", 0},
    {"RtpFileMoveV3", 0},
    {"RtpFileCopyV3", 0},
    {"RtpGetFileAttributesV3", 0},
    {"RtpSetFileAttributesV3", 0},
    {"RtpGetFileSecurityInfoV3", 0},
    {"RtpSetFileSecurityInfoV3", 0},
    {"RtpReopenFileV3", 0},
    {"RtpGetUsnDataV3", 0},
};

// Resolved after kServiceEntries, so a missing service export is reported before any of these. As
// in that table every row is required, and the non-zero high words give the named-pipe and path
// exports their own failure statuses.
constexpr Binding kProtectionEntries[] = {
    {"RtpLaunchTrustedProcessV3", 0},
    {"RtpProtectProcessV3", 0},
    {"RtpRemoveProcessFromProtectionV3", 0},
    {"RtpPersistentProtectProcessV3", 0},
    {"RtpRemoveProcessFromPersistentProtectionV3", 0},
    {"RtpIsProtectedByPersistentProcessProtectionV3", 0},
    {"RtpListProcessesProtectedByPersistentProcessProtectionV3", 0},
    {"RtpGetProcessProtectedStatusV3", 0},
    {"RtpAddNamedPipeToProtectionV3", 0xF44D},
    {"RtpRemoveNamedPipeFromProtectionV3", 0xF44E},
    {"RtpListProtectedNamedPipesV3", 0xF44F},
    {"RtpFreeProtectedNamedPipesListV3", 0xF450},
    {"RtpGetNamedPipeConnectionInformationV3", 0xF451},
    {"RtpFreeNamedPipeConnectionInformationV3", 0xF452},
    {"RtpListPersistentTrustedProcessesV3", 0},
    {"RtpAddPersistentTrustedProcessV3", 0},
    {"RtpRemovePersistentTrustedProcessV3", 0},
    {"RtpProtectPathFromModificationV3", 0xF4B1},
    {"RtpUnprotectPathFromModificationV3", 0xF4B2},
    {"RtpListPathsProtectedFromModificationV3", 0xF4B3},
    {"RtpIsPathProtectedFromModificationV3", 0xF4B4},
};

// Builds a construction failure status from the thread's last error, so it must run right after
// the failing LoadLibraryExW or GetProcAddress call. With a non-zero highWord and an error of at
// most 0x3FFF, the high word goes in the upper 16 bits and the error below: highWord 0xF3EB with
// error 126 gives 0xF3EB007E. A larger error, or highWord 0, collapses to kAnyErrorStatus. An
// error of 0 leaves just the shifted high word.
std::uint32_t StatusOf(std::uint32_t highWord) {
  const DWORD error = GetLastError();
  if (highWord == 0 || error > 0x3FFF) return kAnyErrorStatus;
  return (highWord << 16) | error;
}

// Hands the module a pointer into the caller's string. The pointer is valid only while that string
// lives and is unchanged, and each export receiving it is called before the method returns.
const char* Text(const std::string& text) { return text.c_str(); }

// One pointer per text, in order; no array at all for an empty list.
std::vector<const char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<const char*> pointers;
  pointers.reserve(texts.size());
  // The pointers borrow the strings' buffers, so texts must stay alive and unchanged while the
  // module reads the returned pointers.
  for (const auto& text : texts) pointers.push_back(text.c_str());
  return pointers;
}

// Appends up to count strings from a module-owned array to target without clearing target first. A
// null array adds nothing and null entries are skipped, so target can grow by fewer than count.
// The array must hold at least count slots.
void CopyStringList(char** array, std::uint64_t count, std::vector<std::string>& target) {
  if (!array) return;
  for (std::uint64_t i = 0; i < count; ++i)
    if (array[i]) target.emplace_back(array[i]);
}

// Copies first, then gives the module back its array with the count it reported. With no release
// function the result is 0 and the array is not handed back; otherwise the release function's
// status is returned.
DWORD CopyReleasedList(char** array, std::uint64_t count, std::vector<std::string>& target,
                       ReleaseStringListFunction release) {
  CopyStringList(array, count, target);
  return release ? release(&array, count) : 0;
}

}  // namespace

// Formats a construction failure status for the exception text. Error and Position both come from
// the upper 16 bits, masked to 12 and 13 bits: 0xF3EB0005 prints Code 4092264453, Error 1003 and
// Position 5099. The constructor passes the same 12-bit value as the exception's error code.
std::string RealtimeProtectionSDK::LoadFailureText(std::uint32_t status) {
  return fmt::format("Failed to load the real-time protection sdk library (Code: {} - Error: {} - Position: {})",
                     status, (status >> 16) & 0xFFF, (status >> 16) & 0x1FFF);
}

// Steps run in a fixed order (conversion, load, create and destroy exports, then both tables), so
// the thrown status names the first step that did not succeed. The client is created only after
// every required export has resolved.
RealtimeProtectionSDK::RealtimeProtectionSDK(const std::wstring& modulePath) {
  // A constructor that throws does not run the destructor, so fail calls Unload itself to free the
  // library and drop any resolved entries before throwing.
  const auto fail = [this](std::uint32_t status) {
    Unload();
    ThrowSystemErrorWithCode(LoadFailureText(status), TarvexSdk::TvxErrors::TvxCategory::Instance(),
                             static_cast<int>((status >> 16) & 0xFFF));
  };
  std::wstring path;
  // Only the conversion is guarded. An exception from it becomes kFailedConversionStatus, and fail
  // throws from inside the handler, so nothing below runs.
  try {
    path = Utf8ToWide(PathToUtf8OrShortPath(modulePath));
  } catch (const std::exception&) {
    fail(kFailedConversionStatus);
  }
  // LOAD_LIBRARY_SEARCH_DEFAULT_DIRS limits dependency lookup to the application directory,
  // System32 and directories added with AddDllDirectory.
  m_module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  // StatusOf reads the last error left by the failed load, so no call may come between the two.
  if (!m_module) fail(StatusOf(0xF3EB));
  // The factory and destroy exports live in their own members rather than m_entries, so EntryPoint
  // never returns them.
  m_create = reinterpret_cast<Exports::Create>(GetProcAddress(m_module, "RtpCreateV3"));
  if (!m_create) fail(StatusOf(0xF3E9));
  m_destroy = reinterpret_cast<Exports::Destroy>(GetProcAddress(m_module, "RtpDestroyV3"));
  if (!m_destroy) fail(StatusOf(0xF3EA));
  // Stores each resolved export under its table name. On a miss, the row's highWord shapes the
  // thrown status, so a zero row reports only kAnyErrorStatus.
  const auto resolve = [&](const Binding& binding) {
    void* entry = reinterpret_cast<void*>(GetProcAddress(m_module, binding.name));
    // For this one name, a second export spelled RtpUnrotectPathFromModificationV3 is accepted.
    // Whichever resolves is stored under the table name, so UnprotectPathFromModification finds it
    // either way.
    if (!entry && std::string_view(binding.name) == "RtpUnprotectPathFromModificationV3")
      entry = reinterpret_cast<void*>(GetProcAddress(m_module, "RtpUnrotectPathFromModificationV3"));
    if (!entry) fail(StatusOf(binding.highWord));
    m_entries[binding.name] = entry;
  };
  // Service exports come first, then protection exports; the first missing export in that order
  // ends construction.
  for (const auto& binding : kServiceEntries) resolve(binding);
  for (const auto& binding : kProtectionEntries) resolve(binding);
  // Optional pair: the early-launch driver only where AM-PPL can be asked about.
  if (auto amPpl = GetProcAddress(m_module, "RtpIsAmPplSupportedV3")) {
    m_entries["RtpIsAmPplSupportedV3"] = reinterpret_cast<void*>(amPpl);
    // RtpInstallSpecificElamDriverV3 is looked up only when RtpIsAmPplSupportedV3 exists. When
    // either is absent nothing is stored for it, and the matching method answers kMissingExport.
    if (auto elam = GetProcAddress(m_module, "RtpInstallSpecificElamDriverV3"))
      m_entries["RtpInstallSpecificElamDriverV3"] = reinterpret_cast<void*>(elam);
  }
  // The client is created last, once every required export is known. Whatever m_create returns
  // becomes m_client and the first argument of each client-taking export.
  const RtpClientCreationRecord record{3, {}};
  m_client = m_create(&record);
}

// Unload's status is dropped because a destructor cannot report it.
RealtimeProtectionSDK::~RealtimeProtectionSDK() { Unload(); }

// Destroys the client while the library is still loaded, then drops every resolved pointer before
// freeing the library, since none is callable afterwards. When FreeLibrary fails, m_module stays
// set and the last error is returned, so a later call tries again. Once m_module is null a repeat
// call only returns 0.
DWORD RealtimeProtectionSDK::Unload() {
  if (m_destroy && m_client) m_destroy(m_client);
  m_client = nullptr;
  m_entries.clear();
  m_create = nullptr;
  m_destroy = nullptr;
  if (!m_module) return 0;
  if (!FreeLibrary(m_module)) return GetLastError();
  m_module = nullptr;
  return 0;
}

// Looks up by exact export name. Any name not in m_entries yields null, and so does every name
// after Unload.
void* RealtimeProtectionSDK::EntryPoint(const std::string& name) const {
  const auto found = m_entries.find(name);
  return found == m_entries.end() ? nullptr : found->second;
}

// The converted data folder path lives in text, a local, until the export returns.
DWORD RealtimeProtectionSDK::Initialize(const std::wstring& path, const RtpInitializationRecord* record) {
  const std::string text = PathToUtf8OrShortPath(path);
  return Entry<Exports::Initialize>("RtpInitializeV4")(m_client, text.c_str(), record);
}

// These four exports are required at construction, so their lookups are called without a null
// check.
DWORD RealtimeProtectionSDK::UnInitialize() { return Entry<Exports::NoArguments>("RtpUnInitializeV3")(m_client); }
DWORD RealtimeProtectionSDK::Stop() { return Entry<Exports::NoArguments>("RtpStopV3")(m_client); }
DWORD RealtimeProtectionSDK::Start() { return Entry<Exports::NoArguments>("RtpStartV3")(m_client); }
DWORD RealtimeProtectionSDK::Reinitialize() { return Entry<Exports::NoArguments>("RtpReinitializeV3")(m_client); }

// processId goes in as the starting value of a 32-bit cell and comes back as whatever the module
// left there, also on failure. The process handle is written straight into the caller's reference.
DWORD RealtimeProtectionSDK::LaunchTrustedProcess(const std::wstring& path, const std::string& commandLine,
                                                  HANDLE token, DWORD& processId, HANDLE& process) {
  const std::string program = PathToUtf8OrShortPath(path);
  std::uint32_t id = processId;
  const DWORD status = Entry<Exports::LaunchTrustedProcess>("RtpLaunchTrustedProcessV3")(
      m_client, program.c_str(), commandLine.c_str(), token, &id, &process);
  processId = id;
  return status;
}

// record is a copy owned by this frame, so the module sees its address only for the length of the
// call.
DWORD RealtimeProtectionSDK::SetExclusionList(RtpExclusionListRecord record) {
  return Entry<Exports::SetExclusionList>("RtpSetExclusionListV3")(m_client, &record);
}

// Packs the three change flags of changed into one record for the module.
DWORD RealtimeProtectionSDK::SyncExclusionLists(const Tarvex::ExclusionListsChanged& changed) {
  const RtpExclusionSyncFlags flags{changed.paths, changed.hashes, changed.processes};
  return Entry<Exports::SyncExclusionLists>("RtpSyncExclusionListsV3")(m_client, &flags);
}

// Any non-zero return from the export counts as on.
bool RealtimeProtectionSDK::IsConfigurationFeatureOn(DWORD feature) {
  return Entry<Exports::IsConfigurationFeatureOn>("RtpIsConfigurationFeatureOnV3")(m_client, feature) != 0;
}

// Drops the status for interface callers; SetConfigurationFeaturesStatus returns it.
void RealtimeProtectionSDK::SetConfigurationFeatures(const std::vector<Tarvex::ConfigurationFeature>& features) {
  SetConfigurationFeaturesStatus(features);
}

// Builds every switch first and only then collects addresses, so no push_back can move an element
// whose address was taken. An empty feature list is passed as a null array with count 0.
DWORD RealtimeProtectionSDK::SetConfigurationFeaturesStatus(
    const std::vector<Tarvex::ConfigurationFeature>& features) {
  std::vector<RtpFeatureSwitch> switches;
  switches.reserve(features.size());
  for (const auto& feature : features) switches.push_back({feature.id, feature.enabled ? std::uint8_t{1} : std::uint8_t{0}, {}});
  std::vector<const RtpFeatureSwitch*> pointers;
  for (const auto& item : switches) pointers.push_back(&item);
  return Entry<Exports::SetConfigurationFeatures>("RtpSetConfigurationFeaturesV3")(
      m_client, pointers.empty() ? nullptr : pointers.data(), pointers.size());
}

DWORD RealtimeProtectionSDK::SetDetectionMode(std::uint32_t mode) {
  return Entry<Exports::SetDetectionMode>("RtpSetDetectionModeV3")(m_client, mode);
}

DWORD RealtimeProtectionSDK::GetDetectionMode(std::uint32_t& mode) {
  return Entry<Exports::GetDetectionMode>("RtpGetDetectionModeV3")(m_client, &mode);
}

// Same null-for-empty rule as for features. The strings in extensions back the pointers until the
// export returns.
DWORD RealtimeProtectionSDK::SetFilteredFileExtensions(const std::vector<std::string>& extensions) {
  const auto pointers = Pointers(extensions);
  return Entry<Exports::SetStringList>("RtpSetFilteredFileExtensionsV3")(
      m_client, pointers.empty() ? nullptr : pointers.data(), pointers.size());
}

namespace {
// Shared steps for string-list exports: the module fills the array, count and optional release
// function. On a non-zero status nothing is copied or released, and that status is returned.
// Otherwise the release status becomes the result, so a call can return non-zero after target was
// already filled.
DWORD GetList(Exports::GetStringList entry, RtpClient client, std::vector<std::string>& target) {
  char** array = nullptr;
  std::uint64_t count = 0;
  ReleaseStringListFunction release = nullptr;
  const DWORD status = entry(client, &array, &count, &release);
  if (status != 0) return status;
  return CopyReleasedList(array, count, target, release);
}
}  // namespace

// Results are appended, so a caller who wants only the module's list passes an empty vector; the
// same holds for every list method below.
DWORD RealtimeProtectionSDK::GetFilteredFileExtensions(std::vector<std::string>& extensions) {
  return GetList(Entry<Exports::GetStringList>("RtpGetFilteredFileExtensionsV3"), m_client, extensions);
}

DWORD RealtimeProtectionSDK::GetDefaultFilteredFileExtensions(std::vector<std::string>& extensions) {
  return GetList(Entry<Exports::GetStringList>("RtpGetDefaultFilteredFileExtensionsV3"), m_client, extensions);
}

// An empty folder is sent as null rather than as an empty string, and no conversion is attempted
// for it.
DWORD RealtimeProtectionSDK::SetArchiveScanConfiguration(const std::wstring& folder, const ArchiveScanLimits& limits) {
  const std::string text = folder.empty() ? std::string() : PathToUtf8OrShortPath(folder);
  // The module gets the addresses of the caller's cells, which may outlive the call.
  return Entry<Exports::SetArchiveScanConfiguration>("RtpSetArchiveScanConfigurationV3")(
      m_client, folder.empty() ? nullptr : text.c_str(), &limits.maxSize, &limits.totalMaxSize,
      &limits.maxRecursionDepth, &limits.maxCompressionRatio, &limits.maxFileCount);
}

// The record's string pointers belong to the caller and must stay valid at least for the call.
DWORD RealtimeProtectionSDK::WindowsSecurityCenterRegisterAsync(const WscRegistrationRecord& record) {
  return Entry<Exports::WscWithRecord>("RtpWindowsSecurityCenterRegisterAsyncV3")(m_client, &record);
}

DWORD RealtimeProtectionSDK::WindowsSecurityCenterContinueReportingAsync(const WscRegistrationRecord& record) {
  return Entry<Exports::WscWithRecord>("RtpWindowsSecurityCenterContinueReportingAsyncV3")(m_client, &record);
}

DWORD RealtimeProtectionSDK::WindowsSecurityCenterPauseReportingAsync() {
  return Entry<Exports::NoArguments>("RtpWindowsSecurityCenterPauseReportingAsyncV3")(m_client);
}

// timeoutMilliseconds is passed through unchanged; this class adds no wait of its own.
DWORD RealtimeProtectionSDK::WindowsSecurityCenterUnregister(std::uint32_t timeoutMilliseconds) {
  return Entry<Exports::WscUnregister>("RtpWindowsSecurityCenterUnregisterV3")(m_client, timeoutMilliseconds);
}

DWORD RealtimeProtectionSDK::ProtectProcess(DWORD processId) {
  return Entry<Exports::WithProcessId>("RtpProtectProcessV3")(m_client, processId);
}

DWORD RealtimeProtectionSDK::RemoveProcessFromProtection(DWORD processId) {
  return Entry<Exports::WithProcessId>("RtpRemoveProcessFromProtectionV3")(m_client, processId);
}

// The persistent-protection methods convert the wide path the same way and keep the converted text
// alive only for the call.
DWORD RealtimeProtectionSDK::PersistentProtectProcess(const std::wstring& path) {
  const std::string text = PathToUtf8OrShortPath(path);
  return Entry<Exports::WithText>("RtpPersistentProtectProcessV3")(m_client, text.c_str());
}

DWORD RealtimeProtectionSDK::RemoveProcessFromPersistentProtection(const std::wstring& path) {
  const std::string text = PathToUtf8OrShortPath(path);
  return Entry<Exports::WithText>("RtpRemoveProcessFromPersistentProtectionV3")(m_client, text.c_str());
}

DWORD RealtimeProtectionSDK::IsProtectedByPersistentProcessProtection(const std::wstring& path) {
  const std::string text = PathToUtf8OrShortPath(path);
  return Entry<Exports::WithText>("RtpIsProtectedByPersistentProcessProtectionV3")(m_client, text.c_str());
}

DWORD RealtimeProtectionSDK::ListProcessesProtectedByPersistentProcessProtection(std::vector<std::string>& processes) {
  return GetList(Entry<Exports::GetStringList>("RtpListProcessesProtectedByPersistentProcessProtectionV3"), m_client,
                 processes);
}

// Mirrors LaunchTrustedProcess: status is passed in as the starting value and overwritten with
// what the module wrote.
DWORD RealtimeProtectionSDK::GetProcessProtectedStatus(DWORD processId, DWORD& status) {
  std::uint32_t word = status;
  const DWORD result =
      Entry<Exports::GetProcessProtectedStatus>("RtpGetProcessProtectedStatusV3")(m_client, processId, &word);
  status = word;
  return result;
}

DWORD RealtimeProtectionSDK::GetTempFiles(std::vector<std::string>& files) {
  return GetList(Entry<Exports::GetStringList>("RtpGetTempFilesV3"), m_client, files);
}

// Pipe names are passed as given, with no path conversion.
DWORD RealtimeProtectionSDK::AddNamedPipeToProtection(const std::string& name, DWORD flag) {
  return Entry<Exports::AddNamedPipe>("RtpAddNamedPipeToProtectionV3")(m_client, Text(name), flag);
}

DWORD RealtimeProtectionSDK::RemoveNamedPipeFromProtection(const std::string& name) {
  return Entry<Exports::WithText>("RtpRemoveNamedPipeFromProtectionV3")(m_client, Text(name));
}

// Unlike GetList, this list goes back through the required RtpFreeProtectedNamedPipesListV3 export
// rather than a function handed back by the call. A failed listing frees nothing.
DWORD RealtimeProtectionSDK::ListProtectedNamedPipes(std::uint32_t kind, std::vector<std::string>& names) {
  char** array = nullptr;
  std::uint64_t count = 0;
  const DWORD status =
      Entry<Exports::ListProtectedNamedPipes>("RtpListProtectedNamedPipesV3")(m_client, kind, &array, &count);
  if (status != 0) return status;
  CopyStringList(array, count, names);
  return Entry<Exports::FreeProtectedNamedPipesList>("RtpFreeProtectedNamedPipesListV3")(&array, count);
}

// Ownership of the module's record moves into information, whose deleter hands it back to the
// module's free export. That export is resolved now and captured, so the deleter does not need
// this object, though the library must still be loaded when the last owner goes. A null record
// with status 0 still gives an owner whose get() is null and whose deleter skips the call.
DWORD RealtimeProtectionSDK::GetNamedPipeConnectionInformation(
    HANDLE pipe, std::shared_ptr<NamedPipeConnectionInformationV3>& information) {
  NamedPipeConnectionInformationV3* record = nullptr;
  const DWORD status = Entry<Exports::GetNamedPipeConnectionInformation>("RtpGetNamedPipeConnectionInformationV3")(
      m_client, pipe, &record);
  if (status != 0) return status;
  const auto release =
      Entry<Exports::FreeNamedPipeConnectionInformation>("RtpFreeNamedPipeConnectionInformationV3");
  information.reset(record, [release](NamedPipeConnectionInformationV3* r) {
    if (r) release(r);
  });
  return 0;
}

// Follows the same steps as GetList, written out in place.
DWORD RealtimeProtectionSDK::ListPersistentTrustedProcesses(std::vector<std::string>& processes) {
  char** array = nullptr;
  std::uint64_t count = 0;
  ReleaseStringListFunction release = nullptr;
  const DWORD status = Entry<Exports::GetStringList>("RtpListPersistentTrustedProcessesV3")(m_client, &array, &count,
                                                                                             &release);
  if (status != 0) return status;
  CopyStringList(array, count, processes);
  // The module's own count: a skipped null entry must not shrink what it frees.
  return release ? release(&array, count) : 0;
}

DWORD RealtimeProtectionSDK::RemovePersistentTrustedProcess(const std::string& path) {
  return Entry<Exports::WithText>("RtpRemovePersistentTrustedProcessV3")(m_client, Text(path));
}

DWORD RealtimeProtectionSDK::AddPersistentTrustedProcess(const std::string& path) {
  return Entry<Exports::WithText>("RtpAddPersistentTrustedProcessV3")(m_client, Text(path));
}

DWORD RealtimeProtectionSDK::SetTrustedInstallerInfo(DWORD processId, DWORD parentProcessId,
                                                     const std::string& programPath, bool stopped) {
  // stopped is sent to the C interface as 1 or 0.
  const auto entry = Entry<Exports::SetTrustedInstallerInfo>("RtpSetTrustedInstallerInfoV3");
  if (!entry) return kMissingExport;
  return entry(m_client, processId, parentProcessId, Text(programPath), stopped ? 1 : 0);
}

DWORD RealtimeProtectionSDK::RemoveFromBehaviorExclusionList(const std::string& exclusion) {
  const auto entry = Entry<Exports::WithText>("RtpRemoveFromBehaviorExclusionListV3");
  return entry ? entry(m_client, Text(exclusion)) : kMissingExport;
}

// The export takes no client argument.
DWORD RealtimeProtectionSDK::IsAmPplSupported() {
  const auto entry = Entry<Exports::IsAmPplSupported>("RtpIsAmPplSupportedV3");
  return entry ? entry() : kMissingExport;
}

// The driver path is converted only once the export is known to exist. As with IsAmPplSupported,
// no client is passed.
DWORD RealtimeProtectionSDK::InstallSpecificElamDriver(const std::wstring& driverPath, std::uint32_t value) {
  const auto entry = Entry<Exports::InstallSpecificElamDriver>("RtpInstallSpecificElamDriverV3");
  if (!entry) return kMissingExport;
  const std::string text = PathToUtf8OrShortPath(driverPath);
  return entry(text.c_str(), value);
}

DWORD RealtimeProtectionSDK::RemediateDetectedDriver(std::uint64_t detection) {
  const auto entry = Entry<Exports::RemediateDetectedDriver>("RtpRemediateDetectedDriverV3");
  return entry ? entry(m_client, detection) : kMissingExport;
}

// list is filled by the module and is not released here.
DWORD RealtimeProtectionSDK::GetStatistics(std::uint32_t reserved, RtpStatisticsList& list) {
  const auto entry = Entry<Exports::GetStatistics>("RtpGetStatisticsV3");
  return entry ? entry(m_client, reserved, &list) : kMissingExport;
}

// reset is sent as 1 or 0, and the module writes the three counters through the caller's
// references.
DWORD RealtimeProtectionSDK::GetNumberOfScans(bool reset, std::uint32_t& localScans, std::uint32_t& cloudScans,
                                              std::uint32_t& detections) {
  const auto entry = Entry<Exports::GetNumberOfScans>("RtpGetNumberOfScansV3");
  return entry ? entry(m_client, reset ? 1 : 0, &localScans, &cloudScans, &detections) : kMissingExport;
}

// The second text reaches the module only when kind equals kProtectWithSecondName. For every other
// kind an empty string literal is sent, never null.
DWORD RealtimeProtectionSDK::ProtectPathFromModification(std::int32_t kind, const std::string& path,
                                                         const std::string& secondText, std::uint8_t rights) {
  const auto entry = Entry<Exports::ProtectPath>("RtpProtectPathFromModificationV3");
  if (!entry) return kMissingExport;
  return entry(m_client, kind, Text(path), kind == kProtectWithSecondName ? Text(secondText) : "", rights);
}

DWORD RealtimeProtectionSDK::UnprotectPathFromModification(std::int32_t kind, const std::string& path,
                                                           const std::string& secondText) {
  // The constructor stores this entry under this name whichever of the two spellings the library
  // exports.
  const auto entry = Entry<Exports::PathQuery>("RtpUnprotectPathFromModificationV3");
  if (!entry) return kMissingExport;
  return entry(m_client, kind, Text(path), kind == kProtectWithSecondName ? Text(secondText) : "");
}

// Appends one ProtectedPath per entry, turning a null path or second text into an empty string. A
// null array copies nothing but is still handed to the release function when one is given.
DWORD RealtimeProtectionSDK::ListPathsProtectedFromModification(std::int32_t kind, std::vector<ProtectedPath>& paths) {
  const auto entry = Entry<Exports::ListProtectedPaths>("RtpListPathsProtectedFromModificationV3");
  if (!entry) return kMissingExport;
  RtpProtectedPathEntry* array = nullptr;
  std::uint64_t count = 0;
  ReleaseProtectedPathListFunction release = nullptr;
  const DWORD status = entry(m_client, kind, &array, &count, &release);
  if (status != 0) return status;
  for (std::uint64_t i = 0; array && i < count; ++i)
    paths.push_back({array[i].kind, array[i].path ? array[i].path : "",
                     array[i].secondText ? array[i].secondText : "", array[i].rights});
  return release ? release(&array, count) : 0;
}

DWORD RealtimeProtectionSDK::IsPathProtectedFromModification(std::int32_t kind, const std::string& path,
                                                             const std::string& secondText) {
  const auto entry = Entry<Exports::PathQuery>("RtpIsPathProtectedFromModificationV3");
  if (!entry) return kMissingExport;
  // Uses the same second-text rule as ProtectPathFromModification.
  return entry(m_client, kind, Text(path), kind == kProtectWithSecondName ? Text(secondText) : "");
}

}  // namespace Velqa::RealtimeProtection::CppLoader
