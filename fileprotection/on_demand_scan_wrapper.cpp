/*
 * Binds a dynamically loaded scan library. Free functions load it, either to get a module handle
 * or to query default archive exclusions without an instance. OnDemandScanWrapper owns the loaded
 * module and one instance created through the versioned create export.
 * RuntimeChangeableOptionsWrapper forwards typed option reads and writes to exports, always
 * passing the instance's options handle first. Exports are resolved by name through a shared
 * ExportResolver into cached function-pointer cells: the wrapper keeps them in its own fields, the
 * options wrapper in a name-keyed map. Lists and text returned by the library come with a release
 * callback that is invoked after copying, and teardown destroys the instance before the library is
 * freed.
 */
#include "fileprotection/on_demand_scan_wrapper.h"

#include <stdexcept>

#include <fmt/format.h>

#include "common/data_folders.h"
#include "common/string_utils.h"
#include "common/tvx_category.h"
#include "platform/core/last_error.h"
#include "platform/files/module.h"

namespace Velqa::OnDemandScan {
namespace {

// Indexed by result code, so code 7 reads "LuaError"; codes at or past the table's twelve entries
// have no text.
constexpr const char* kErrorTexts[] = {"NoError",
                                       "InternalError",
                                       "MandatoryParametersAreNotAllSet",
                                       "NotEnoughMemory",
                                       "IncompatibleInterfaceVersion",
                                       "BaseScanLoadError",
                                       "InitializeRdfError",
                                       "LuaError",
                                       "NotInitialized",
                                       "InvalidParameter",
                                       "NoEnoughMemory",
                                       "CannotInitializeThreadPool"};

// Reads GetLastError when called, so it must follow the failing API call with nothing in between
// that could overwrite the thread's last error.
[[noreturn]] void ThrowLastError(const std::string& text) {
  ThrowSystemErrorWithCode(text, Platform::Win32Category(), static_cast<int>(GetLastError()));
}

// Unloads a library on every way out of a scope that did not keep it.
struct LibraryGuard {
  // Set from LoadOnDemandScanLibrary, which throws instead of returning null, so inside
  // QueryDefaultArchiveExclusions the guard always owns a loaded module.
  HMODULE module;
  ~LibraryGuard() {
    if (module) FreeLibrary(module);
  }
};

}  // namespace

// Answers an empty string rather than null for unknown codes, so callers can test for empty text
// and fall back to the number, as the wrapper constructor does.
const char* ErrorCodeText(OnDemandScanCode code) {
  return code < std::size(kErrorTexts) ? kErrorTexts[code] : "";
}

HMODULE LoadOnDemandScanLibrary(const std::wstring& directory) {
  const std::wstring path = JoinPath(directory, kLibraryName);
  // The library is named by full path; LOAD_LIBRARY_SEARCH_DEFAULT_DIRS limits where its own
  // dependencies are looked for to the application folder, System32 and added directories.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!module) {
    // Captured before the message is formatted, since building the text may make calls that change
    // the thread's last error.
    const DWORD error = GetLastError();
    const std::string text = fmt::format("Could not load {} library.", PathToUtf8OrShortPath(path));
    ThrowSystemErrorWithCode(text, Platform::Win32Category(), static_cast<int>(error));
  }
  return module;
}

OnDemandScanCode QueryDefaultArchiveExclusions(const std::wstring& directory, std::vector<std::int32_t>& items) {
  // The guard frees the library when this function returns or throws, including when the export is
  // missing.
  LibraryGuard library{LoadOnDemandScanLibrary(directory)};
  const auto query = reinterpret_cast<Exports::GetDefaultArchives>(
      GetProcAddress(library.module, "OnDemandScanGetDefaultArchivesToExcludeFromScan"));
  if (!query) ThrowLastError("Could not find OnDemandScanGetDefaultArchivesToExcludeFromScan function.");
  std::int32_t* array = nullptr;
  std::uint64_t count = 0;
  ReleaseListFunction<std::int32_t> release = nullptr;
  const OnDemandScanCode code = query(&array, &count, &release);
  // Copied only on success with a non-null array: with count 3, array[0] to array[2] replace the
  // contents of items, which otherwise keeps what it held.
  if (code == 0 && array) items.assign(array, array + count);
  // The release callback runs whenever the library supplied one, even after a failure code, so the
  // array goes back to the library that handed it out.
  if (release) release(&array, count);
  return code;
}

// --- RuntimeChangeableOptionsWrapper -------------------------------------

RuntimeChangeableOptionsWrapper::RuntimeChangeableOptionsWrapper(HMODULE module, OnDemandScanOptionsHandle options,
                                                                 std::shared_ptr<ExportResolver> resolver)
    : m_module(module), m_options(options), m_resolver(std::move(resolver)) {}

template <typename Function, typename... Args>
OnDemandScanCode RuntimeChangeableOptionsWrapper::Call(const char* name, Args... args) {
  FARPROC* cell = nullptr;
  {
    // Only finding or inserting the cell is done under the lock; a name seen for the first time
    // gets a null cell, which is handed to the resolver below.
    std::lock_guard guard(m_cellsLock);
    cell = &m_cells[name];  // map nodes stay where they are
  }
  // After the resolver has been given the cell, the module and the export name, the call goes
  // through whatever the cell holds, with the options handle always as first argument.
  m_resolver->Resolve(*cell, m_module, name);
  return reinterpret_cast<Function>(*cell)(m_options, args...);
}

OnDemandScanCode RuntimeChangeableOptionsWrapper::GetFlag(const char* name, bool& value) {
  // The export writes one byte and any nonzero byte reads as true; value is assigned even on a
  // failure code, giving false when the byte stayed 0.
  std::uint8_t byte = 0;
  const OnDemandScanCode code = Call<Exports::GetU8>(name, &byte);
  value = byte != 0;
  return code;
}

// Each expansion defines a setter whose export name is "OnDemandScan" plus the method name, e.g.
// SetUrlCacheSize calls "OnDemandScanSetUrlCacheSize"; Cast fixes the argument's width, so a bool
// true is passed as the byte 1.
#define ODS_SET(Method, Type, Export, Cast)                                    \
  OnDemandScanCode RuntimeChangeableOptionsWrapper::Method(Type value) {       \
    return Call<Exports::Export>("OnDemandScan" #Method, static_cast<Cast>(value)); \
  }
// Getters hand the export a pointer to the caller's variable, so whatever the module writes lands
// there directly.
#define ODS_GET(Method, Type, Export)                                          \
  OnDemandScanCode RuntimeChangeableOptionsWrapper::Method(Type& value) {      \
    return Call<Exports::Export>("OnDemandScan" #Method, &value);              \
  }
// Flag getters go through GetFlag, which receives a byte and converts it, instead of giving the
// module a pointer to a bool.
#define ODS_GET_FLAG(Method)                                                   \
  OnDemandScanCode RuntimeChangeableOptionsWrapper::Method(bool& value) {      \
    return GetFlag("OnDemandScan" #Method, value);                             \
  }

ODS_SET(SetUrlCacheSize, std::uint64_t, SetU64, std::uint64_t)
ODS_SET(SetIsArchiveScanEnabled, bool, SetU8, std::uint8_t)
ODS_SET(SetIsEngineRepairEnabled, bool, SetU8, std::uint8_t)
ODS_SET(SetArchiveMaxSize, std::uint64_t, SetU64, std::uint64_t)
ODS_SET(SetArchiveTotalMaxSize, std::uint64_t, SetU64, std::uint64_t)
ODS_SET(SetArchiveMaxRecursion, std::uint64_t, SetU64, std::uint64_t)
ODS_SET(SetArchiveMaxRatio, std::uint64_t, SetU64, std::uint64_t)
ODS_SET(SetArchiveMaxCount, std::uint64_t, SetU64, std::uint64_t)
ODS_SET(SetHeuristicLevel, std::uint8_t, SetU8, std::uint8_t)
ODS_SET(SetFileScanType, std::uint8_t, SetU8, std::uint8_t)
ODS_SET(SetArchiveExclusionMode, std::uint8_t, SetU8, std::uint8_t)
ODS_SET(SetDeleteDetectedFile, bool, SetU8, std::uint8_t)
ODS_SET(SetPerformSystemCleanupBeforeRemediation, bool, SetU8, std::uint8_t)
ODS_SET(SetQuarantineDetectedFileBeforeDeletion, bool, SetU8, std::uint8_t)
ODS_SET(SetIsProtectionCloudScanEnabled, bool, SetU8, std::uint8_t)
ODS_SET(SetIsUrlCloudScanEnabled, bool, SetU8, std::uint8_t)
ODS_GET(GetUrlCacheSize, std::uint64_t, GetU64)
ODS_GET(GetArchiveMaxSize, std::uint64_t, GetU64)
ODS_GET(GetArchiveTotalMaxSize, std::uint64_t, GetU64)
ODS_GET(GetArchiveMaxRecursion, std::uint64_t, GetU64)
ODS_GET(GetArchiveMaxRatio, std::uint64_t, GetU64)
ODS_GET(GetArchiveMaxCount, std::uint64_t, GetU64)
ODS_GET(GetHeuristicLevel, std::uint8_t, GetU8)
ODS_GET(GetFileScanType, std::uint8_t, GetU8)
ODS_GET(GetArchiveExclusionMode, std::uint8_t, GetU8)
ODS_GET_FLAG(GetIsArchiveScanEnabled)
ODS_GET_FLAG(GetIsEngineRepairEnabled)
ODS_GET_FLAG(GetDeleteDetectedFile)
ODS_GET_FLAG(GetPerformSystemCleanupBeforeRemediation)
ODS_GET_FLAG(GetQuarantineDetectedFileBeforeDeletion)
ODS_GET_FLAG(GetIsProtectionCloudScanEnabled)
ODS_GET_FLAG(GetIsUrlCloudScanEnabled)

OnDemandScanCode RuntimeChangeableOptionsWrapper::SetArchivesToExcludeFromScan(const std::vector<std::int32_t>& types) {
  // An empty vector is passed as a null pointer with count 0.
  return Call<Exports::SetList>("OnDemandScanSetArchivesToExcludeFromScan", types.empty() ? nullptr : types.data(),
                                static_cast<std::uint64_t>(types.size()));
}

OnDemandScanCode RuntimeChangeableOptionsWrapper::SetUnpackDirectory(const std::wstring& path) {
  // The narrow text lives until the call returns, so its c_str() stays valid for the export.
  const std::string text = PathToUtf8OrShortPath(path);
  return Call<Exports::SetText>("OnDemandScanSetUnpackDirectory", text.c_str());
}

OnDemandScanCode RuntimeChangeableOptionsWrapper::GetArchivesToExcludeFromScan(std::vector<std::int32_t>& types) {
  std::int32_t* array = nullptr;
  std::uint64_t count = 0;
  ReleaseListFunction<std::int32_t> release = nullptr;
  const OnDemandScanCode code =
      Call<Exports::GetList>("OnDemandScanGetArchivesToExcludeFromScan", &array, &count, &release);
  // Same ownership rule as QueryDefaultArchiveExclusions: copy on success with a non-null array,
  // then let the module release it.
  if (code == 0 && array) types.assign(array, array + count);
  if (release) release(&array, count);
  return code;
}

OnDemandScanCode RuntimeChangeableOptionsWrapper::GetUnpackDirectory(std::wstring& path) {
  char* text = nullptr;
  std::uint64_t length = 0;
  ReleaseTextFunction release = nullptr;
  const OnDemandScanCode code = Call<Exports::GetText>("OnDemandScanGetUnpackDirectory", &text, &length, &release);
  // The text is taken with its reported length, so no terminator is needed, and it is converted to
  // a wide string only on success.
  if (code == 0 && text) path = Utf8ToWide(std::string(text, length));
  if (release) release(&text, length);
  return code;
}

// --- OnDemandScanWrapper --------------------------------------------------

OnDemandScanWrapper::OnDemandScanWrapper(const std::wstring& directory, const void* record, std::uint64_t second,
                                         std::uint64_t third) {
  // A failure to allocate the resolver is rethrown as a Win32-category system error before
  // anything else is built.
  try {
    m_resolver = std::make_shared<ExportResolver>();
  } catch (...) {
    ThrowSystemErrorWithCode("Can't initialize ondemand scan wrapper helper", Platform::Win32Category(), 8);
  }
  // Checked after the resolver exists; if this throws, the resolver is released by its member
  // destructor and nothing else needs undoing.
  if (directory.empty())
    throw std::runtime_error(fmt::format("sdkBinaryDirectory should specify the directory with {}",
                                         WideToUtf8(kLibraryName)));
  // Anything built from here on is undone by Teardown on any exception, because a constructor that
  // throws never runs the destructor.
  try {
    m_module = LoadOnDemandScanLibrary(directory);
    Entry(m_create, "OnDemandScanCreateV5");
    Entry(m_destroy, "OnDemandScanDestroy");
    const OnDemandScanCreationVersion version{5, 0};
    const OnDemandScanCode code = m_create(&version, record, second, third, &m_instance);
    if (code != 0) {
      // An unknown code has no text, so the message falls back to the number, e.g. code 42 gives
      // "Error: 42".
      const std::string text = ErrorCodeText(code);
      throw std::runtime_error(
          fmt::format("Could not create OnDemand-Scan. Error: {}", text.empty() ? std::to_string(code) : text));
    }
    // A zero code with a null instance is still treated as a failure.
    if (!m_instance) throw std::runtime_error("Could not create OnDemand-Scan. Null object returned.");
  } catch (...) {
    Teardown();
    throw;
  }
}

OnDemandScanWrapper::~OnDemandScanWrapper() { Teardown(); }

// The order matters: drop this wrapper's options reference, destroy the instance through the
// library's own export, then free the library. Nulling each handle makes a repeated call do
// nothing.
void OnDemandScanWrapper::Teardown() noexcept {
  m_options.reset();
  // m_destroy is null when construction failed before resolving it, and then no destroy call is
  // made.
  if (m_instance && m_destroy) m_destroy(&m_instance);
  m_instance = nullptr;
  if (m_module) FreeLibrary(m_module);
  m_module = nullptr;
  m_resolver.reset();
}

OnDemandScanCode OnDemandScanWrapper::Start(const std::vector<std::int32_t>& profiles,
                                            const std::vector<std::string>& paths,
                                            const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Both arrays borrow c_str() pointers from the caller's strings, which must stay unchanged until
  // the export returns.
  std::vector<const char*> pathTexts;
  std::vector<OnDemandScanTextPair> pairRecords;
  // An allocation failure while building the arrays is answered with code 1 instead of an
  // exception.
  try {
    pathTexts.reserve(paths.size());
    for (const auto& path : paths) pathTexts.push_back(path.c_str());
    for (const auto& [first, second] : pairs) pairRecords.push_back({first.c_str(), second.c_str()});
  } catch (...) {
    return 1;
  }
  // Empty inputs are passed as null with size 0; the export is resolved into m_start on first use.
  return Entry(m_start, "OnDemandScanStartV2")(
      m_instance, profiles.empty() ? nullptr : profiles.data(), profiles.size(),
      pathTexts.empty() ? nullptr : pathTexts.data(), pathTexts.size(),
      pairRecords.empty() ? nullptr : pairRecords.data(), pairRecords.size());
}

// Each control call resolves its export into its own field on first use and passes the instance
// handle.
OnDemandScanCode OnDemandScanWrapper::Stop() { return Entry(m_stop, "OnDemandScanStop")(m_instance); }
OnDemandScanCode OnDemandScanWrapper::Resume() { return Entry(m_resume, "OnDemandScanResume")(m_instance); }
OnDemandScanCode OnDemandScanWrapper::Pause() { return Entry(m_pause, "OnDemandScanPause")(m_instance); }
OnDemandScanCode OnDemandScanWrapper::Reinitialize() {
  return Entry(m_reinitialize, "OnDemandScanReinitialize")(m_instance);
}

OnDemandScanVersionValue OnDemandScanWrapper::GetRdfVersion() {
  OnDemandScanVersionValue version{};
  // A zero return from the export resets the value to all zeros; any other return keeps what the
  // module wrote.
  if (!Entry(m_rdfVersion, "OnDemandScanGetRdfVersion")(m_instance, &version)) version = {};
  return version;
}

OnDemandScanVersionValue OnDemandScanWrapper::GetOnDemandScanVersion() {
  OnDemandScanVersionValue version{};
  if (!Entry(m_moduleVersion, "OnDemandScanGetOnDemandScanVersion")(m_instance, &version)) version = {};
  return version;
}

OnDemandScanCode OnDemandScanWrapper::GetRuntimeOptions(std::shared_ptr<RuntimeChangeableOptionsWrapper>& options) {
  // The lock makes concurrent first calls create a single options wrapper.
  std::lock_guard guard(m_optionsLock);
  if (!m_options) {
    OnDemandScanOptionsHandle handle = nullptr;
    const OnDemandScanCode code = Entry(m_runtimeOptions, "OnDemandScanGetRuntimeOptions")(m_instance, &handle);
    // A failure leaves m_options null, so the next call asks the module again.
    if (code != 0) return code;
    // The options wrapper shares this wrapper's module handle and resolver.
    m_options = std::make_shared<RuntimeChangeableOptionsWrapper>(m_module, handle, m_resolver);
  }
  options = m_options;
  return 0;
}

}  // namespace Velqa::OnDemandScan
