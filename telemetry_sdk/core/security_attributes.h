#pragma once
// A security descriptor with an explicit access list, offered as the
// SECURITY_ATTRIBUTES that folder and mutex creation take.

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/core/win_types.h"
#include "platform/core/memory.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/sid.h"

namespace Velqa::BrenmorShared {

// Trustees of the entries.
enum class TrusteeKind : int {
  TokenUser = 0,     // the user of the process's token
  LocalService = 1,  // S-1-5-19
  LocalSystem = 2,   // S-1-5-18
  Interactive = 3,   // S-1-5-4
  Administrators = 4 // S-1-5-32-544
};

// The file system's "modify" rights: read, write, execute and delete, with synchronise and read-control.
inline constexpr DWORD kModifyAccess = 0x1301BF;

class SecurityAttributes {
 public:
  // No entries: status 4306 and no attributes.
  SecurityAttributes();
  // Entries in order; kinds outside the table are ignored. With a path on a
  // volume that keeps no access lists the status is 50 and no attributes are made.
  SecurityAttributes(const wchar_t* path, const std::vector<std::pair<int, DWORD>>& entries);
  ~SecurityAttributes();
  SecurityAttributes(const SecurityAttributes&) = delete;
  SecurityAttributes& operator=(const SecurityAttributes&) = delete;

  // 0 when the attributes are ready, else a Win32 error.
  DWORD Status() const { return m_status; }
  // Null unless the status is 0.
  SECURITY_ATTRIBUTES* Get() { return m_status == 0 ? &m_attributes : nullptr; }

 private:
  void Build(const std::vector<std::pair<int, DWORD>>& entries);

  DWORD m_status = 50;
  HANDLE m_process = nullptr;
  HANDLE m_token = nullptr;
  HGLOBAL m_tokenUser = nullptr;
  PACL m_acl = nullptr;
  PSECURITY_DESCRIPTOR m_descriptor = nullptr;
  SECURITY_ATTRIBUTES m_attributes{};
  std::vector<PSID> m_allocatedSids;
  std::vector<EXPLICIT_ACCESS_W> m_accesses;
};

// True for an empty path; otherwise the path's drive must keep persistent access lists.
bool VolumeSupportsAcls(const wchar_t* path);

}  // namespace Velqa::BrenmorShared
