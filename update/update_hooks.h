#pragma once
// The two hooks the update library calls while it updates one module: the
// program module's change asks for a service reload, and a new early-launch
// driver gets its certificate installed before the files are exchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "update/abi/update_abi.h"

namespace Velqa::Tarvex {

class UpdateElamDriver {
 public:
  virtual ~UpdateElamDriver() = default;
  // Throws the file-system error "exists" for a failure other than not found.
  virtual bool FileExists(const std::wstring& path);
  // 0 for success; the real-time module's failures arrive as exceptions.
  virtual std::uint32_t InstallElamCertificate(const std::wstring& path);

  // The hook UpdateFileHooks::preExchangeFiles points to; never throws.
  static std::uint8_t PreExchangeFiles(void* context, const void*, const void*, const void*, const void*, const void*,
                                       const char* newFilesFolder, const void*,
                                       const UpdateAbi::UpdateFileRecord* files, std::uint64_t count);
  std::uint8_t HandlePreExchangeFiles(const char* folder, const UpdateAbi::UpdateFileRecord* files,
                                      std::uint64_t count);
};

// The hook UpdateFileHooks::filesWhichWillBeUpdated points to; never throws.
void FilesWhichWillBeUpdated(void* context, const char* moduleId, const char* installedVersion, const void*,
                             const char* newVersion, const void*, const void*, const void*, std::uint64_t fileCount);

// Sets `reloadNeeded` when "tarvex-sdk" really changes; never clears it.
void CheckServiceReloadNeeded(bool& reloadNeeded, std::string_view moduleId, std::string_view installedVersion,
                              std::string_view newVersion, std::uint64_t fileCount);

static_assert(std::is_same_v<decltype(&FilesWhichWillBeUpdated), UpdateAbi::FilesWhichWillBeUpdatedFunction>);
static_assert(std::is_same_v<decltype(&UpdateElamDriver::PreExchangeFiles), UpdateAbi::PreExchangeFilesFunction>);

}  // namespace Velqa::Tarvex
