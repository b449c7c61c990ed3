/*
 * Finds the temporary directory through GetTempPath2W and makes sure it exists. When the process
 * runs as local system and the directory is "SystemTemp", it is created with a DACL built by
 * InitializePipeSecurityAttributes that gives only Administrators and LocalSystem full access. Any
 * other missing directory is mapped to a host path and created with std::filesystem.
 */
#include "cli/temp_directory.h"

#include <filesystem>
#include <stdexcept>

#include "common/auth_user.h"
#include "common/data_folders.h"
#include "common/logging.h"
#include "platform/core/last_error.h"
#include "platform/core/memory.h"
#include "platform/core/system_root.h"
#include "platform/files/file.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_logger("TvxShared");

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The path without its trailing separators, so that a file at that place is found.
std::wstring WithoutTrailingSeparators(std::wstring path) {
  while (path.size() > 3 && IsSeparator(path.back())) path.pop_back();
  return path;
}

// Returns the text after the last separator: "a\b" gives "b", "a\b\" gives "", and a path with no
// separator is returned whole.
std::wstring LastElement(std::wstring_view path) {
  const size_t cut = path.find_last_of(L"\\/");
  return std::wstring(cut == std::wstring_view::npos ? path : path.substr(cut + 1));
}

// Frees a SID from AllocateAndInitializeSid when it goes.
struct SidHolder {
  PSID sid = nullptr;
  ~SidHolder() {
    if (sid) FreeSid(sid);
  }
};

}  // namespace

std::wstring TempDirectoryPath(std::error_code& error) {
  error.clear();
  // Room for MAX_PATH characters plus the terminator.
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = GetTempPath2W(MAX_PATH + 1, buffer);
  // 0 means failure with the last error set; a value above MAX_PATH is the size the path needs, so
  // the buffer was too small.
  if (length == 0 || length > MAX_PATH) {
    error = std::error_code(static_cast<int>(length ? ERROR_INSUFFICIENT_BUFFER : GetLastError()), Platform::Win32Category());
    return {};
  }
  // length excludes the terminator, so no trailing null enters the string.
  return std::wstring(buffer, length);
}

std::wstring TempDirectoryPath() {
  std::error_code error;
  std::wstring path = TempDirectoryPath(error);
  if (error) throw std::filesystem::filesystem_error("temp_directory_path", error);
  return path;
}

bool EnsureTempDirectory() {
  try {
    std::error_code error;
    const std::wstring path = TempDirectoryPath(error);
    if (error) {
      Logging::LogError(g_logger, "Failed to get temp directory path. Error: {}", error.value());
      return false;
    }
    // Trailing separators are dropped only while more than three characters remain, so "C:\Temp\"
    // is checked as "C:\Temp" while a drive root "C:\" stays whole.
    if (GetFileAttributesW(WithoutTrailingSeparators(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    // A directory with any other last name, or any process not running as local system, takes the
    // filesystem branch.
    if (IsSystemTempPath(path)) {
      CreateSystemTempDirectory(path);
    } else {
      std::filesystem::path host;
      // A failed ToHostPath reports the thread's last error as the cause.
      if (!Platform::ToHostPath(path, host))
        throw std::filesystem::filesystem_error("create_directories",
                                                std::error_code(static_cast<int>(GetLastError()), Platform::Win32Category()));
      std::filesystem::create_directories(host);
    }
    // Also true when create_directories found that the directory already exists.
    return true;
  } catch (const std::exception& e) {
    Logging::LogError(g_logger, "Exception creating temp directory: {}", e.what());
    return false;
  }
}

bool IsSystemTempPath(const std::wstring& path) {
  // Checked first, so a process that is not local system never inspects the path.
  if (!UserFromCurrentProcess()->IsLocalSystem()) return false;
  std::wstring_view rest(path);
  std::wstring last = LastElement(rest);
  // For example, "C:\Windows\SystemTemp\" has an empty last element, so the final character is
  // dropped and "SystemTemp" is found. With two trailing separators the element stays empty and
  // the check is false; the comparison is case-sensitive.
  if (last.empty() && !rest.empty()) last = LastElement(rest.substr(0, rest.size() - 1));
  return last == L"SystemTemp";
}

void CreateSystemTempDirectory(const std::wstring& path) {
  const auto security = InitializePipeSecurityAttributes();
  // An existing directory keeps its current DACL, and the success line is logged in that case too.
  if (!CreateDirectoryW(path.c_str(), &security->attributes)) {
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS)
      throw std::system_error(static_cast<int>(error), Platform::Win32Category(),
                              "CreateDirectoryW failed for SystemTemp " + PathToUtf8(path));
  }
  Logging::Log(g_logger, Logging::LogSeverity::Information,
               "Successfully created SystemTemp directory with restrictive ACLs: {}", path);
}

RestrictedSecurityAttributes::~RestrictedSecurityAttributes() {
  // The ACL came from SetEntriesInAclW, which allocates it with LocalAlloc.
  if (acl) LocalFree(acl);
}

std::unique_ptr<RestrictedSecurityAttributes> InitializePipeSecurityAttributes() {
  // The record lives on the heap and cannot be copied. attributes points at descriptor and
  // descriptor at acl, all inside the record, so those pointers stay valid until the record is
  // freed.
  auto record = std::make_unique<RestrictedSecurityAttributes>();
  record->attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
  record->attributes.lpSecurityDescriptor = &record->descriptor;
  // Handles created with these attributes can be inherited by child processes.
  record->attributes.bInheritHandle = TRUE;

  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  // The SIDs are freed when the function leaves, whether it returns or throws; they are needed
  // only until the ACL is built.
  SidHolder admins, system;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                &admins.sid))
    throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(),
                            "AuthUser: AllocateAndInitializeSid for Buildin\\Administrator group failed.");
  if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system.sid))
    throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(),
                            "AuthUser: AllocateAndInitializeSid for Buildin\\local System user failed.");

  EXPLICIT_ACCESS_W entries[2]{};
  const struct {
    PSID sid;
    TRUSTEE_TYPE type;
  } trustees[] = {{admins.sid, TRUSTEE_IS_GROUP}, {system.sid, TRUSTEE_IS_USER}};
  // Both entries grant full access, replace any access that trustee had, and are inherited by
  // subfolders and files.
  for (size_t i = 0; i < 2; ++i) {
    entries[i].grfAccessPermissions = GENERIC_ALL;
    entries[i].grfAccessMode = SET_ACCESS;
    entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = trustees[i].type;
    entries[i].Trustee.ptstrName = static_cast<LPWSTR>(trustees[i].sid);
  }
  // No old ACL is given, so the new one holds just these two entries and grants access to no one
  // else.
  if (SetEntriesInAclW(2, entries, nullptr, &record->acl) != ERROR_SUCCESS)
    throw std::runtime_error("Admin ACL: Set the ACL entries failed");
  if (!InitializeSecurityDescriptor(&record->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&record->descriptor, TRUE, record->acl, FALSE))
    throw std::runtime_error("InitializePipeSecurityAttributes: Failed to set a restricted named security descriptor");
  return record;
}

}  // namespace Velqa::Tarvex
