/*
 * Builds a Win32 security descriptor whose access list grants chosen rights to chosen trustees,
 * for use as the SECURITY_ATTRIBUTES taken when creating folders and mutexes. The path constructor
 * first checks that the target volume keeps persistent access lists; Build then gathers the
 * process token's user SID and well-known group SIDs, turns each entry into an explicit access,
 * merges them into a new ACL and wraps it in a descriptor. Everything Build allocates stays owned
 * by the object until the destructor, because the descriptor points at the ACL and the accesses
 * point at the SIDs.
 */
#include "telemetry_sdk/core/security_attributes.h"

#include <cwctype>
#include <string>

#include "platform/core/last_error.h"
#include "platform/core/memory.h"
#include "platform/files/volume.h"
#include "platform/processes/process.h"
#include "platform/security/token.h"

namespace Velqa::BrenmorShared {
namespace {

constexpr DWORD kLocalServiceRid = 19;
constexpr DWORD kInteractiveRid = 4;
constexpr DWORD kNoEntries = 4306;

}  // namespace

bool VolumeSupportsAcls(const wchar_t* path) {
  if (!path || !*path) return true;
  const std::wstring text(path);
  // Only a drive root ("C:\") can name a volume that keeps access lists; shares cannot.
  if (text.size() < 3 || !std::iswalpha(static_cast<wint_t>(text[0])) || text[1] != L':' ||
      (text[2] != L'\\' && text[2] != L'/'))
    return false;
  // Rebuilt with a backslash, so a path written as "d:/data" still queries "d:\".
  const std::wstring root = text.substr(0, 2) + L"\\";
  DWORD flags = 0;
  if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) return false;
  return (flags & FILE_PERSISTENT_ACLS) != 0;
}

SecurityAttributes::SecurityAttributes() : m_status(kNoEntries) {}

SecurityAttributes::SecurityAttributes(const wchar_t* path, const std::vector<std::pair<int, DWORD>>& entries) {
  m_status = ERROR_NOT_SUPPORTED;
  // A null path skips the volume check entirely.
  if (path && !VolumeSupportsAcls(path)) return;
  Build(entries);
}

void SecurityAttributes::Build(const std::vector<std::pair<int, DWORD>>& entries) {
  m_process = OpenProcess(PROCESS_QUERY_INFORMATION, TRUE, GetCurrentProcessId());
  if (!m_process || !OpenProcessToken(m_process, TOKEN_QUERY, &m_token)) {
    m_status = GetLastError();
    return;
  }
  DWORD size = 0;
  // The first call only asks for the size and is expected to fail with ERROR_INSUFFICIENT_BUFFER;
  // success here is treated as an internal error.
  if (GetTokenInformation(m_token, TokenUser, nullptr, 0, &size)) {
    m_status = ERROR_INTERNAL_ERROR;
    return;
  }
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    m_status = GetLastError();
    return;
  }
  m_tokenUser = GlobalAlloc(GPTR, size);
  if (!m_tokenUser || !GetTokenInformation(m_token, TokenUser, m_tokenUser, size, &size)) {
    m_status = GetLastError();
    return;
  }
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  for (const auto& [kind, mask] : entries) {
    PSID sid = nullptr;
    TRUSTEE_TYPE type = TRUSTEE_IS_WELL_KNOWN_GROUP;
    bool made = true;
    switch (static_cast<TrusteeKind>(kind)) {
      case TrusteeKind::TokenUser:
        // This SID lives inside the m_tokenUser buffer, so it is not added to m_allocatedSids and
        // is freed with that buffer.
        sid = static_cast<PTOKEN_USER>(m_tokenUser)->User.Sid;
        type = TRUSTEE_IS_USER;
        break;
      case TrusteeKind::LocalService:
        made = AllocateAndInitializeSid(&nt, 1, kLocalServiceRid, 0, 0, 0, 0, 0, 0, 0, &sid);
        break;
      case TrusteeKind::LocalSystem:
        made = AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &sid);
        break;
      case TrusteeKind::Interactive:
        made = AllocateAndInitializeSid(&nt, 1, kInteractiveRid, 0, 0, 0, 0, 0, 0, 0, &sid);
        break;
      case TrusteeKind::Administrators:
        made = AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                        &sid);
        break;
      default:
        continue;
    }
    // One failed SID stops the whole build; SIDs already made stay in m_allocatedSids for the
    // destructor to free.
    if (!made || !sid) {
      m_status = ERROR_NOT_SUPPORTED;
      return;
    }
    if (static_cast<TrusteeKind>(kind) != TrusteeKind::TokenUser) m_allocatedSids.push_back(sid);
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = mask;
    access.grfAccessMode = SET_ACCESS;
    // Inherited by both subfolders and files created below the object.
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = type;
    access.Trustee.ptstrName = static_cast<LPWSTR>(sid);
    m_accesses.push_back(access);
  }
  const DWORD aclError =
      SetEntriesInAclW(static_cast<ULONG>(m_accesses.size()), m_accesses.data(), nullptr, &m_acl);
  if (aclError != ERROR_SUCCESS) {
    m_status = GetLastError() ? GetLastError() : aclError;
    return;
  }
  m_descriptor = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
  if (!m_descriptor || !InitializeSecurityDescriptor(m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(m_descriptor, TRUE, m_acl, FALSE)) {
    m_status = GetLastError();
    return;
  }
  m_attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
  m_attributes.lpSecurityDescriptor = m_descriptor;
  m_attributes.bInheritHandle = FALSE;
  m_status = 0;
}

SecurityAttributes::~SecurityAttributes() {
  if (m_descriptor) LocalFree(m_descriptor);
  if (m_acl) LocalFree(m_acl);
  if (m_tokenUser) GlobalFree(m_tokenUser);
  if (m_token) CloseHandle(m_token);
  if (m_process) CloseHandle(m_process);
  for (PSID sid : m_allocatedSids) FreeSid(sid);
}

}  // namespace Velqa::BrenmorShared
