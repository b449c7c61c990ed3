#pragma once
// The process's temporary directory: where it is, and making sure it exists. A
// local-system process whose temporary directory is "SystemTemp" creates it
// for Administrators and LocalSystem only.

#include <memory>
#include <string>
#include <system_error>

#include "platform/security/security_descriptor.h"

namespace Velqa::Tarvex {

// The temporary directory (GetTempPath2W), with its trailing backslash. The
// first form throws std::filesystem::filesystem_error "temp_directory_path".
std::wstring TempDirectoryPath();
std::wstring TempDirectoryPath(std::error_code& error);

// True when the temporary directory exists (as anything) or was created; never throws.
bool EnsureTempDirectory();
// True when the process runs as local system and the path's last folder is "SystemTemp".
bool IsSystemTempPath(const std::wstring& path);
// Creates the folder with the restricted security attributes; an existing one
// is left as it is. Throws std::system_error.
void CreateSystemTempDirectory(const std::wstring& path);

// Security attributes that let Administrators and LocalSystem in, and no one
// else; they own their access list.
struct RestrictedSecurityAttributes {
  RestrictedSecurityAttributes() = default;
  ~RestrictedSecurityAttributes();
  RestrictedSecurityAttributes(const RestrictedSecurityAttributes&) = delete;
  RestrictedSecurityAttributes& operator=(const RestrictedSecurityAttributes&) = delete;

  PACL acl = nullptr;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
};

// Throws std::system_error or std::runtime_error.
std::unique_ptr<RestrictedSecurityAttributes> InitializePipeSecurityAttributes();

}  // namespace Velqa::Tarvex
