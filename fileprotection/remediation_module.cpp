/*
 * Loads remediation.dll from a folder, creates one module instance through its versioned create
 * export, and wraps the module's other exports, which are looked up through the export resolver
 * when a method calls them. The configuration record owns the texts that its configuration points
 * into, so it must outlive any use of Get(). The wrapper's constructor either ends with a live
 * handle or unloads and rethrows. Unload destroys the handle before freeing the library, and the
 * destructor calls it. Status codes from create are turned into names for the error text.
 */
#include "fileprotection/remediation_module.h"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>

#include "common/data_folders.h"
#include "common/string_utils.h"
#include "platform/core/last_error.h"
#include "platform/files/module.h"

namespace Velqa::Remediation {
namespace {

constexpr const char* kLibraryName = "remediation.dll";

// Reads the calling thread's last Win32 error, so it must run right after the failing call, before
// anything else can overwrite that error.
[[noreturn]] void ThrowLastError(const std::string& text) {
  throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(), text);
}

}  // namespace

// Codes 7 to 9, 22, 23 and any code above 24 fall to the default; callers then print the number
// instead, as the create error below does.
std::string RemediationStatusName(std::uint64_t status) {
  switch (status) {
    case 0: return "NoError";
    case 1: return "InternalError";
    case 2: return "RdfNotFoundError";
    case 3: return "CorruptedRdfFileError";
    case 4: return "LuaInitializationError";
    case 5: return "OpenProcessTokenFailed";
    case 6: return "SetImpersonationTokenFailed";
    case 10: return "ComInitializationFailed";
    case 11: return "ScriptVariableResolutionError";
    case 12: return "EmptyDetectionNameError";
    case 13: return "InitializeWasNotCalledError";
    case 14: return "LuaError";
    case 15: return "WmiInitializationError";
    case 16: return "WmiConnectionError";
    case 17: return "WmiQueryError";
    case 18: return "WmiDeleteError";
    case 19: return "NoEnoughMemory";
    case 20: return "IncompatibleInterfaceVersion";
    case 21: return "MandatoryParametersAreNotAllSet";
    case 24: return "NoRemediationAvailable";
    default: return "";
  }
}

// The texts are copied into members first, and the pointers set below refer into these strings;
// this is why copying is deleted, and why the object must stay alive as long as its record is in
// use.
RemediationConfigurationRecord::RemediationConfigurationRecord(const std::wstring& moduleFolder,
                                                               const ProxySettings& proxy)
    : m_server(proxy.server), m_user(proxy.user), m_password(proxy.password),
      m_folder(PathToUtf8OrShortPath(moduleFolder)) {
  m_folders[0] = m_folder.c_str();
  // Only the server turns into a null pointer when empty; an empty user or password is still
  // passed as an empty text.
  m_proxy.server = m_server.empty() ? nullptr : m_server.c_str();
  m_proxy.port = static_cast<std::uint32_t>(proxy.port);
  m_proxy.user = m_user.c_str();
  m_proxy.password = m_password.c_str();
  m_record.value = 1;
  m_record.proxy = &m_proxy;
  // m_folders has exactly one element, so folderCount must stay 1 unless the array grows.
  m_record.folders = m_folders;
  m_record.folderCount = 1;
}

RemediationWrapper::RemediationWrapper(const std::wstring& moduleFolder, const RemediationConfiguration& configuration,
                                       const RemediationCallbacks& callbacks) {
  // The empty check must come first because path.back() below is undefined on an empty string.
  if (moduleFolder.empty())
    throw std::runtime_error(fmt::format("remediationBinaryDirectory should specify the directory with {}", kLibraryName));
  std::wstring path = moduleFolder;
  // A separator is added only when missing: "C:\\mod" becomes "C:\\mod\\remediation.dll", while
  // "C:\\mod/" keeps its slash.
  if (path.back() != L'\\' && path.back() != L'/') path += L'\\';
  path += Utf8ToWide(kLibraryName);
  m_module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!m_module) ThrowLastError(fmt::format("Could not find {} library.", PathToUtf8OrShortPath(path)));
  try {
    ResolveExport("RemediationCreateV7", m_create);
    ResolveExport("RemediationDestroyV2", m_destroy);
    const RemediationVersionRecord version{kRemediationInterfaceVersion, 0};
    // create takes non-const pointers, so it receives local copies instead of the caller's const
    // records.
    RemediationConfiguration configurationCopy = configuration;
    RemediationCallbacks callbacksCopy = callbacks;
    // create writes m_handle; any nonzero status throws below, with the name from
    // RemediationStatusName or the plain number.
    const std::uint32_t status = m_create(&version, &configurationCopy, &callbacksCopy, &m_handle);
    if (status != 0) {
      const std::string name = RemediationStatusName(status);
      throw std::runtime_error(
          fmt::format("Could not create remediation. Error: {}", name.empty() ? std::to_string(status) : name));
    }
  } catch (...) {
    // A constructor that throws runs no destructor, so a failed export lookup or create must free
    // the library (and any handle) here before rethrowing.
    Unload();
    throw;
  }
}

RemediationWrapper::~RemediationWrapper() { Unload(); }

void RemediationWrapper::Unload() {
  // The handle is destroyed while the library that holds m_destroy is still loaded; nulling both
  // makes a repeated call do nothing.
  if (m_handle && m_destroy) m_destroy(&m_handle);
  m_handle = nullptr;
  if (m_module) FreeLibrary(m_module);
  m_module = nullptr;
}

RemediationCallResult RemediationWrapper::RemediateGeneric(const RemediationGenericParameters& parameters) {
  ResolveExport("RemediationRemediateGenericV4", m_remediateGeneric);
  // The result starts zeroed, so any member the module leaves unset reads 0.
  RemediationCallResult result{};
  m_remediateGeneric(m_handle, &parameters, &result);
  return result;
}

RemediationCallResult RemediationWrapper::RemediateDetection(const RemediationDetectionParameters& parameters) {
  ResolveExport("RemediationRemediateDetectionV9", m_remediateDetection);
  RemediationCallResult result{};
  m_remediateDetection(m_handle, &parameters, &result);
  return result;
}

bool RemediationWrapper::GetRemediableDetectionNames(std::vector<std::string>& names) {
  ResolveExport("RemediationGetRemediableDetectionNamesV3", m_getNames);
  std::uint64_t count = 0;
  ReleaseNamesFunction release = nullptr;
  // The module returns the array and fills in its length and an optional release function. Null
  // entries become empty strings, and release gets the array's address and count only after every
  // name has been copied.
  char** array = m_getNames(m_handle, &count, &release);
  if (!array) return false;
  for (std::uint64_t i = 0; i < count; ++i) names.emplace_back(array[i] ? array[i] : "");
  if (release) release(&array, count);
  return true;
}

VersionValue RemediationWrapper::ReadVersion(const char* name, Exports::ReadVersion& entry) {
  ResolveExport(name, entry);
  std::uint8_t value[16] = {};
  VersionValue result{};
  // The 16 bytes are copied only when the export reports success; otherwise the zeroed result is
  // returned.
  if (entry(m_handle, &value)) std::copy(std::begin(value), std::end(value), result.begin());
  return result;
}

VersionValue RemediationWrapper::ReadRdfVersion() { return ReadVersion("RemediationGetRdfVersion", m_rdfVersion); }

VersionValue RemediationWrapper::ReadRemediationVersion() {
  return ReadVersion("RemediationGetRemediationVersion", m_remediationVersion);
}

}  // namespace Velqa::Remediation
