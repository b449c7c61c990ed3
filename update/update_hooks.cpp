/*
 * Implements the two callbacks the update library invokes while it updates a module; each receives
 * an UpdateHookContext through its opaque context pointer. PreExchangeFiles checks the context and
 * forwards to its elamDriver, whose HandlePreExchangeFiles finds the early-launch driver among the
 * new files and installs its certificate. Any exception there becomes kHookFailed.
 * FilesWhichWillBeUpdated turns null texts into empty views and lets CheckServiceReloadNeeded set
 * the context's reload flag. FileExists and InstallElamCertificate are virtual, so a derived class
 * can replace the file test and the installation.
 */
#include "update/update_hooks.h"

#include <cstring>
#include <stdexcept>

#include "common/data_folders.h"
#include "common/logging.h"
#include "common/string_utils.h"
#include "fileprotection/path_exists.h"
#include "fileprotection/realtime_protection_service.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

// The driver name is matched as a substring of each file name, so a name with a folder prefix also
// matches.
constexpr std::string_view kElamDriver = "onaccess_elam.sys";

// Both UTF-8 parts are converted to wide text before they are joined.
std::wstring DriverPath(const std::string& folder, const std::string& name) {
  return JoinPath(Utf8ToWide(folder), Utf8ToWide(name));
}

}  // namespace

bool UpdateElamDriver::FileExists(const std::wstring& path) { return PathExists(path); }

// This always returns 0, so a failure of InstallSpecificElamDriver can reach the caller only as an
// exception, which PreExchangeFiles catches.
std::uint32_t UpdateElamDriver::InstallElamCertificate(const std::wstring& path) {
  InstallSpecificElamDriver(path, 7);
  return 0;
}

std::uint8_t UpdateElamDriver::PreExchangeFiles(void* context, const void*, const void*, const void*, const void*,
                                                const void*, const char* newFilesFolder, const void*,
                                                const UpdateAbi::UpdateFileRecord* files, std::uint64_t count) {
  // Any exception, including a non-standard one taken by catch (...), falls through to
  // kHookFailed, so nothing propagates into the update library.
  try {
    auto* hookContext = static_cast<UpdateAbi::UpdateHookContext*>(context);
    if (!hookContext) throw std::runtime_error("No client data received");
    if (!hookContext->elamDriver) throw std::runtime_error("Client data received does not contain elam functionality");
    return hookContext->elamDriver->HandlePreExchangeFiles(newFilesFolder, files, count);
  } catch (const std::exception& e) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "PreExchangeFiles: Exception caught, code {}", e.what());
  } catch (...) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "PreExchangeFiles: SEH exception caught");
  }
  return UpdateAbi::kHookFailed;
}

std::uint8_t UpdateElamDriver::HandlePreExchangeFiles(const char* folder, const UpdateAbi::UpdateFileRecord* files,
                                                      std::uint64_t count) {
  // Having nothing to inspect is not an error: a missing folder, a missing file list or a count of
  // 0 lets the update continue.
  if (!folder || !files || count == 0) return UpdateAbi::kHookContinue;
  for (std::uint64_t i = 0; i < count; ++i) {
    const char* name = files[i].name;
    Logging::Log(g_log, Logging::LogSeverity::Information, "PreExchangeFiles: Found new file {}", name ? name : "");
    // An unnamed record is logged with an empty name and skipped.
    if (!name) continue;
    const std::string_view view(name);
    // Any name containing onaccess_elam.sys is taken, for example "x64/onaccess_elam.sys".
    if (view.size() < kElamDriver.size() || view.find(kElamDriver) == std::string_view::npos) continue;
    const std::wstring path = DriverPath(folder, name);
    // A driver that is listed but missing from the new-files folder fails the hook, so the files
    // are not exchanged without the certificate.
    if (!FileExists(path)) {
      Logging::Log(g_log, Logging::LogSeverity::Information,
                   "PreExchangeFiles: ELAM certificate driver {} file does not exist.", path);
      return UpdateAbi::kHookFailed;
    }
    Logging::Log(g_log, Logging::LogSeverity::Information, "PreExchangeFiles: Installing ELAM certificate from {}", path);
    const std::uint32_t result = InstallElamCertificate(path);
    Logging::Log(g_log, Logging::LogSeverity::Information,
                 "PreExchangeFiles: ELAM certificate install finished with exit code {}", result);
    // Only the first matching file is handled, because the function returns here on success and on
    // failure.
    return result == 0 ? UpdateAbi::kHookContinue : UpdateAbi::kHookFailed;
  }
  // This is reached only when no file name matched, and the update goes on.
  Logging::LogDebug(g_log, "PreExchangeFiles: Could not find onaccess_elam.sys in the list to be updated");
  return UpdateAbi::kHookContinue;
}

void FilesWhichWillBeUpdated(void* context, const char* moduleId, const char* installedVersion, const void*,
                             const char* newVersion, const void*, const void*, const void*, std::uint64_t fileCount) {
  // Without a context or a reload flag nothing can be recorded, so the callback only warns.
  auto* hookContext = static_cast<UpdateAbi::UpdateHookContext*>(context);
  if (!hookContext) {
    Logging::LogWarning(g_log, "FilesWhichWillBeUpdated callback received null client data");
    return;
  }
  if (!hookContext->reloadNeeded) {
    Logging::LogWarning(g_log, "FilesWhichWillBeUpdated callback received null update reload handler");
    return;
  }
  // Null texts become empty views, which CheckServiceReloadNeeded treats as nothing to decide.
  const auto view = [](const char* text) { return text ? std::string_view(text) : std::string_view(); };
  CheckServiceReloadNeeded(*hookContext->reloadNeeded, view(moduleId), view(installedVersion), view(newVersion),
                           fileCount);
}

void CheckServiceReloadNeeded(bool& reloadNeeded, std::string_view moduleId, std::string_view installedVersion,
                              std::string_view newVersion, std::uint64_t fileCount) {
  try {
    // A missing module or version leaves the flag as it was.
    if (moduleId.empty() || installedVersion.empty() || newVersion.empty()) return;
    if (moduleId != "tarvex-sdk") return;
    // The same version with 0 changed files counts as no change. The same version with 2 changed
    // files, or any change of version, requests the reload.
    if (installedVersion == newVersion && fileCount == 0) return;
    Logging::Log(g_log, Logging::LogSeverity::Information,
                 "Tarvex module will change. Request service reload. Current version {}. Update version {}. Files "
                 "update count: {}",
                 installedVersion, newVersion, fileCount);
    // The flag is only ever set, so requests from several callbacks in one update accumulate.
    reloadNeeded = true;
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Can't check if module needs a service reload. Error: {}", e.what());
  } catch (...) {
    Logging::LogWarning(g_log, "Can't check if module needs a service reload. Unknown error");
  }
}

}  // namespace Velqa::Tarvex
