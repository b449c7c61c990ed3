/*
 * Maps Windows access lists onto a file's owner and mode bits and, for folders, its default POSIX
 * access list. Reading turns the owner bits into an entry for the owner's SID and the bits of
 * everyone else into one for Authenticated Users, built with SetEntriesInAclW and packed with the
 * descriptor into one LocalAlloc block. Writing goes the other way: ReadGrants sums what the list
 * allows the owner and three broad accounts, BitsOfRights turns that into bits for chmod, and
 * inheritable grants on a folder become its default list through SetDefaultAcl, pushed down to
 * existing contents by PropagateRead.
 */
#include "platform/security/named_security_info.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/core/last_error.h"
#include "platform/core/memory.h"
#include "platform/core/system_root.h"
#include "platform/files/file.h"
#include "platform/files/file_protection.h"

namespace fs = std::filesystem;

namespace Platform {
namespace {

// A grant holding any one of these bits counts as read access; the write and execute sets work the
// same way, and GENERIC_ALL is in all three.
constexpr DWORD kReadRights = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr DWORD kExecuteRights = GENERIC_EXECUTE | GENERIC_ALL | FILE_EXECUTE;
// An allowed entry carrying either flag counts as one that children inherit.
constexpr BYTE kInherits = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// The layout of a Linux access list in its extended attribute.
constexpr std::uint32_t kAclVersion = 2;
// Tags of the owner, owning-group and everyone-else entries; kUndefinedId fills their id, since
// these entries name no particular account.
constexpr std::uint16_t kUserObj = 0x01, kGroupObj = 0x04, kOther = 0x20;
constexpr std::uint32_t kUndefinedId = 0xFFFFFFFF;
constexpr const char* kDefaultAclName = "system.posix_acl_default";

SidBytes AuthenticatedUsers() { return MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID}); }

// Turns one rwx triple into rights: 6 (rw-) gives FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE,
// and 0 gives no rights.
DWORD RightsOfBits(mode_t bits) {
  DWORD rights = 0;
  if (bits & 4) rights |= FILE_GENERIC_READ;
  if (bits & 2) rights |= FILE_GENERIC_WRITE | DELETE;
  if (bits & 1) rights |= FILE_GENERIC_EXECUTE;
  return rights;
}

// Read, execute for files or listing for folders, and for the owner write.
mode_t BitsOfRights(DWORD rights, bool folder, bool mayWrite) {
  mode_t bits = 0;
  // A folder also needs the search bit to be listed, so GENERIC_READ gives 5 on a folder and 4 on
  // a file; with the next lines, GENERIC_ALL for the owner gives 7.
  if (rights & kReadRights) bits |= folder ? 5 : 4;
  if (rights & kExecuteRights) bits |= 1;
  // Only the owner's triple passes mayWrite, so other accounts never get the write bit.
  if (mayWrite && (rights & kWriteRights)) bits |= 2;
  return bits;
}

// What the list grants the owner, and every other account: the object's own
// entries, or the entries a child inherits.
struct Grants {
  DWORD owner = 0;
  DWORD others = 0;
  DWORD inheritedOthers = 0;
  bool inherits = false;
};

Grants ReadGrants(PACL dacl, const SidBytes& ownerSid) {
  Grants grants;
  // Wraps the list in a descriptor on the stack so AccessGrantedTo can evaluate it, skipping
  // inherit-only entries.
  SECURITY_DESCRIPTOR own{SECURITY_DESCRIPTOR_REVISION, 0, SE_DACL_PRESENT, nullptr, nullptr, nullptr, dacl};
  // Everyone and built-in Users count alongside Authenticated Users; their grants are OR-ed
  // together.
  const SidBytes others[] = {AuthenticatedUsers(), MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0}),
                             MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS})};
  grants.owner = AccessGrantedTo(&own, ownerSid).value_or(0);
  for (const SidBytes& sid : others) grants.others |= AccessGrantedTo(&own, sid).value_or(0);
  if (!dacl) {
    // A null list: AccessGrantedTo has already given the owner every bit; other accounts get read
    // access only, and nothing is inherited.
    grants.others = GENERIC_READ;
    return grants;
  }
  // The entries a child inherits: the same reading over the inheritable ones.
  const auto* base = reinterpret_cast<const BYTE*>(dacl);
  size_t at = sizeof(ACL);
  for (WORD i = 0; i < dacl->AceCount && at + sizeof(ACE_HEADER) <= dacl->AclSize; ++i) {
    ACE_HEADER header;
    std::memcpy(&header, base + at, sizeof header);
    // A zero size would never advance the offset, so the walk stops instead of looping.
    if (header.AceSize == 0) break;
    if (header.AceType == ACCESS_ALLOWED_ACE_TYPE && (header.AceFlags & kInherits)) {
      DWORD mask = 0;
      std::memcpy(&mask, base + at + sizeof header, sizeof mask);
      const BYTE* sid = base + at + sizeof header + sizeof(DWORD);
      // A SID is 8 bytes plus 4 per sub-authority, whose count is its second byte.
      const SidBytes entry(sid, sid + 8 + 4 * static_cast<size_t>(sid[1]));
      for (const SidBytes& other : others)
        if (entry == other) {
          grants.inheritedOthers |= mask;
          grants.inherits = true;
        }
    }
    at += header.AceSize;
  }
  return grants;
}

bool SetDefaultAcl(const fs::path& folder, mode_t ownerBits, mode_t otherBits) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  // The group entry gets the same bits as everyone else, so group members are treated as other
  // accounts.
  const Entry entries[] = {{kUserObj, static_cast<std::uint16_t>(ownerBits), kUndefinedId},
                           {kGroupObj, static_cast<std::uint16_t>(otherBits), kUndefinedId},
                           {kOther, static_cast<std::uint16_t>(otherBits), kUndefinedId}};
  // A 4-byte version followed by three 8-byte entries: 28 bytes.
  unsigned char value[4 + sizeof entries];
  std::memcpy(value, &kAclVersion, 4);
  std::memcpy(value + 4, entries, sizeof entries);
  // A file system without access lists leaves later files to the creator's mask.
  return ::setxattr(folder.c_str(), kDefaultAclName, value, sizeof value, 0) == 0 || errno == EOPNOTSUPP;
}

// Gives every account but the owner read access below the folder; the owners'
// own bits stay as they are.
void PropagateRead(const fs::path& folder, mode_t ownerBitsForFolders) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // Symbolic links are left alone so chmod does not follow them out of the tree.
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    const bool isFolder = S_ISDIR(st.st_mode);
    const mode_t read = isFolder ? 055 : 044;
    ::chmod(it->path().c_str(), (st.st_mode & 07700) | read);
    // Each sub-folder gets the default list too, so files created deep in the tree later also
    // inherit read access.
    if (isFolder) SetDefaultAcl(it->path(), ownerBitsForFolders, 5);
  }
}

}  // namespace
}  // namespace Platform

using namespace Platform;

DWORD GetNamedSecurityInfoW(LPCWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                            PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                            PSECURITY_DESCRIPTOR* securityDescriptor) {
  // Checked first, so a SACL request reports the missing privilege even when other arguments are
  // also wrong.
  if (securityInfo & SACL_SECURITY_INFORMATION) return ERROR_PRIVILEGE_NOT_HELD;
  if (!objectName || objectType != SE_FILE_OBJECT || !securityDescriptor ||
      (securityInfo & ~(OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)) ||
      ((securityInfo & OWNER_SECURITY_INFORMATION) && !owner) || ((securityInfo & DACL_SECURITY_INFORMATION) && !dacl))
    return ERROR_INVALID_PARAMETER;
  fs::path host;
  if (!ToHostPath(objectName, host)) return GetLastError();
  struct stat st {};
  // The second argument tells whether the parent folder is missing as well.
  if (::stat(host.c_str(), &st) != 0) return Win32ErrorFromErrno(errno, errno == ENOENT && host.has_parent_path() &&
                                                                            !fs::exists(host.parent_path()));

  // Only the owner and everyone-else bits are read; the group bits never appear in the list.
  const SidBytes ownerSid = SidForUid(st.st_uid);
  PACL list = nullptr;
  if (securityInfo & DACL_SECURITY_INFORMATION) {
    SidBytes users = AuthenticatedUsers();
    EXPLICIT_ACCESS_W entries[2]{};
    ULONG count = 0;
    // For mode 0640 the owner gets read, write and delete and Authenticated Users get nothing, so
    // their entry is left out; mode 0000 yields an empty list.
    const std::pair<const SidBytes*, DWORD> grants[] = {{&ownerSid, RightsOfBits((st.st_mode >> 6) & 7)},
                                                        {&users, RightsOfBits(st.st_mode & 7)}};
    for (const auto& [sid, rights] : grants) {
      if (rights == 0) continue;
      entries[count].grfAccessPermissions = rights;
      entries[count].grfAccessMode = GRANT_ACCESS;
      entries[count].Trustee.TrusteeForm = TRUSTEE_IS_SID;
      entries[count].Trustee.ptstrName = reinterpret_cast<LPWSTR>(const_cast<BYTE*>(sid->data()));
      ++count;
    }
    if (const DWORD error = SetEntriesInAclW(count, entries, nullptr, &list); error != ERROR_SUCCESS) return error;
  }
  // The block holds the descriptor, then the owner SID, then the list, each only if asked for.
  const size_t sidSize = (securityInfo & OWNER_SECURITY_INFORMATION) ? ownerSid.size() : 0;
  const size_t aclSize = list ? list->AclSize : 0;
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, sizeof(SECURITY_DESCRIPTOR) + sidSize + aclSize));
  if (!block) {
    LocalFree(list);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  auto* sd = reinterpret_cast<SECURITY_DESCRIPTOR*>(block);
  InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION);
  if (sidSize) {
    sd->Owner = block + sizeof(SECURITY_DESCRIPTOR);
    std::memcpy(sd->Owner, ownerSid.data(), sidSize);
    *owner = sd->Owner;
  }
  if (list) {
    auto* copy = reinterpret_cast<ACL*>(block + sizeof(SECURITY_DESCRIPTOR) + sidSize);
    // The list is copied into the block and its own allocation freed, so the caller frees one
    // block.
    std::memcpy(copy, list, aclSize);
    LocalFree(list);
    SetSecurityDescriptorDacl(sd, TRUE, copy, FALSE);
    *dacl = copy;
  }
  if (group) *group = nullptr;
  if (sacl) *sacl = nullptr;
  *securityDescriptor = sd;
  return ERROR_SUCCESS;
}

DWORD SetNamedSecurityInfoW(LPWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                            PSID owner, PSID group, PACL dacl, PACL sacl) {
  constexpr SECURITY_INFORMATION kAccepted =
      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;
  if (securityInfo & SACL_SECURITY_INFORMATION) return ERROR_PRIVILEGE_NOT_HELD;
  // Only the DACL can be set; owner, group and SACL arguments must be null.
  if (!objectName || objectType != SE_FILE_OBJECT || !(securityInfo & DACL_SECURITY_INFORMATION) ||
      (securityInfo & ~kAccepted) || owner || group || sacl)
    return ERROR_INVALID_PARAMETER;
  fs::path host;
  if (!ToHostPath(objectName, host)) return GetLastError();
  if (FileProtection::DeniesChange(host)) return GetLastError();
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return Win32ErrorFromErrno(errno);
  // Only root or the file's owner may change its mode.
  if (::geteuid() != 0 && ::geteuid() != st.st_uid) return ERROR_ACCESS_DENIED;

  const bool folder = S_ISDIR(st.st_mode);
  const Grants grants = ReadGrants(dacl, SidForUid(st.st_uid));
  const mode_t ownerBits = BitsOfRights(grants.owner, folder, true);
  const mode_t otherBits = BitsOfRights(grants.others, folder, false);
  // Keeps the setuid, setgid and sticky bits. A list granting the owner GENERIC_ALL and
  // Authenticated Users GENERIC_READ gives 0755 on a folder and 0744 on a file.
  if (::chmod(host.c_str(), (st.st_mode & 07000) | (ownerBits << 6) | (otherBits << 3) | otherBits) != 0)
    return Win32ErrorFromErrno(errno);
  if (!folder) return ERROR_SUCCESS;
  if (!grants.inherits) {
    // Without inheritable grants any default list is removed; ENODATA means there was none,
    // EOPNOTSUPP a file system without lists.
    if (::removexattr(host.c_str(), kDefaultAclName) != 0 && errno != ENODATA && errno != EOPNOTSUPP)
      return Win32ErrorFromErrno(errno);
    return ERROR_SUCCESS;
  }
  const mode_t inherited = BitsOfRights(grants.inheritedOthers, true, false);
  // The owner always gets full rights in the default list; others get what is inherited, never
  // write.
  if (!SetDefaultAcl(host, 7, inherited)) return Win32ErrorFromErrno(errno);
  // Existing contents are opened up only when the inherited grants include read.
  if (inherited & 4) PropagateRead(host, 7);
  return ERROR_SUCCESS;
}
