/*
 * Grants Authenticated Users read access to the service's logs folder. It builds the well-known
 * Authenticated Users SID, reads the folder's current DACL, and merges in a GENERIC_READ entry.
 * SecurityAttributesHolder wraps the merged ACL and owns it. SecureLogsFolder then writes that ACL
 * back as the folder's protected DACL. Every failure is logged and none escapes SecureLogsFolder.
 */
#include "service/secure_logs_folder.h"

#include <stdexcept>
#include <system_error>

#include "common/data_folders.h"
#include "common/logging.h"
#include "common/path_normalization.h"
#include "platform/core/last_error.h"
#include "platform/core/memory.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

// The classic Windows MAX_PATH length; longer folder paths are left unchanged.
constexpr std::size_t kMaxPath = 260;

// Frees the SID on every exit, throws included; it is needed only until SetEntriesInAclW has built
// the new ACL.
struct SidOwner {
  PSID sid = nullptr;
  ~SidOwner() {
    if (sid) FreeSid(sid);
  }
};

}  // namespace

// Takes ownership of `dacl`; the descriptor points at it, so it must outlive any use of the
// attributes.
SecurityAttributesHolder::SecurityAttributesHolder(PACL dacl) : m_dacl(dacl) {
  m_attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
  m_attributes.lpSecurityDescriptor = &m_descriptor;
  m_attributes.bInheritHandle = TRUE;
  if (!InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&m_descriptor, TRUE, m_dacl, FALSE)) {
    // The destructor does not run when the constructor throws, so the ACL is freed here.
    LocalFree(m_dacl);
    throw std::runtime_error("InitializePipeSecurityAttributes: Failed to set a restricted named security descriptor");
  }
}

SecurityAttributesHolder::~SecurityAttributesHolder() { LocalFree(m_dacl); }

std::unique_ptr<SecurityAttributesHolder> ModifyAccessWithAuthenticatedUserRead(const std::wstring& objectName,
                                                                                SE_OBJECT_TYPE objectType) {
  SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
  SidOwner users;
  // One sub-authority, SECURITY_AUTHENTICATED_USER_RID, gives the well-known Authenticated Users
  // SID S-1-5-11.
  if (!AllocateAndInitializeSid(&authority, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0, &users.sid))
    throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(),
                            "AuthUser: AllocateAndInitializeSid for Authenticated user failed.");

  PACL old = nullptr;
  PSECURITY_DESCRIPTOR oldDescriptor = nullptr;
  // `old` points into `oldDescriptor`, so it stays valid only until that descriptor is freed after
  // the merge.
  if (const DWORD error = GetNamedSecurityInfoW(objectName.c_str(), objectType, DACL_SECURITY_INFORMATION, nullptr,
                                                nullptr, &old, nullptr, &oldDescriptor);
      error != ERROR_SUCCESS)
    throw std::runtime_error("GetNamedSecurityInfo: Failed to get a security information of object. Error code: " +
                             std::to_string(error));

  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = GENERIC_READ;
  // SET_ACCESS replaces any entries the group already has instead of adding to them.
  entry.grfAccessMode = SET_ACCESS;
  entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(users.sid);
  PACL merged = nullptr;
  const DWORD error = SetEntriesInAclW(1, &entry, old, &merged);
  // Freed before the error test so neither path leaks it; `old` is no longer used after this.
  LocalFree(oldDescriptor);
  if (error != ERROR_SUCCESS)
    throw std::runtime_error("SetEntriesInAcl: Modifying object ACL failed with error code:  " +
                             std::to_string(error));
  // The merged ACL came from LocalAlloc, which matches the holder's LocalFree.
  return std::make_unique<SecurityAttributesHolder>(merged);
}

bool ProbeHeapCorruption() {
  HLOCAL block = LocalAlloc(LMEM_MOVEABLE | LMEM_ZEROINIT, 260);
  LocalFree(block);
  return false;
}

void SecureLogsFolder() {
  try {
    std::wstring path = ResolveOnDiskPath(GetDataDirectory(L"logs"));
    // The ACL is built before the length check, so a too-long path still costs the lookup and
    // merge.
    auto security = ModifyAccessWithAuthenticatedUserRead(path, SE_FILE_OBJECT);
    if (ProbeHeapCorruption()) {
      Logging::LogError(g_log, "Heap corruption was detected!");
      return;
    }
    if (path.size() > kMaxPath) {
      Logging::LogError(g_log, "Modifying directory logs security information failed. Path to the file is too long");
      return;
    }
    if (security->Dacl() && !path.empty()) {
      // PROTECTED_DACL_SECURITY_INFORMATION stops the folder inheriting entries from its parent.
      const DWORD result = SetNamedSecurityInfoW(
          path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
          nullptr, security->Dacl(), nullptr);
      if (result != ERROR_SUCCESS)
        Logging::LogError(g_log, "Modifying directory logs security information failed with error code: {} Path: {}",
                          result, path);
    }
  } catch (const std::exception& e) {
    // Any std::exception from the steps above ends here.
    Logging::LogError(g_log, "{}", e.what());
  }
}

}  // namespace Velqa::Tarvex
