// The caller's side of the service control manager.

#include "platform/services/service_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/services/service_channel.h"
#include "platform/services/service_database.h"
#include "platform/core/memory.h"
#include "platform/core/system_root.h"
#include "platform/security/security_descriptor.h"
#include "platform/core/text.h"

// Passed to execve so that the supervisor inherits the caller's environment.
extern char** environ;

namespace Platform {
namespace {

namespace Db = ServiceDatabase;

// The standard rights DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER, defined here with their
// Win32 values.
constexpr DWORD kDelete = 0x00010000;
constexpr DWORD kReadControl = 0x00020000;
constexpr DWORD kWriteDac = 0x00040000;
constexpr DWORD kWriteOwner = 0x00080000;
// Names and display names longer than this are rejected with ERROR_INVALID_NAME.
constexpr DWORD kMaxNameLength = 256;

// What a caller who is not an administrator (root) may do: look, never change.
constexpr DWORD kUserManagerAccess = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS |
                                     kReadControl;
// Also the mask that the default DACL grants to authenticated users.
constexpr DWORD kUserServiceAccess = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                                     SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | kReadControl;

// A manager handle has isService false, an empty key and the descriptor of the services folder. A
// service handle keeps a descriptor of the entry's handles file, which holds a shared lock. access
// records the rights requested at open; LookupSc checks later calls against it.
class ScHandleObject : public HandleObject {
 public:
  ScHandleObject(int fd, bool isService, DWORD access, std::string key)
      : HandleObject(fd), isService(isService), access(access), key(std::move(key)) {}
  const bool isService;
  const DWORD access;
  const std::string key;
};

bool IsAdministrator() { return ::geteuid() == 0; }

// The entry's own DACL, else the manager's default: full access for the local
// system account and Administrators, looking for every signed-in account.
std::vector<AceEntry> EffectiveDacl(const Db::Record& record) {
  if (record.dacl) return *record.dacl;
  return {{ACCESS_ALLOWED_ACE_TYPE, 0, SERVICE_ALL_ACCESS, MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID})},
          {ACCESS_ALLOWED_ACE_TYPE, 0, SERVICE_ALL_ACCESS,
           MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS})},
          {ACCESS_ALLOWED_ACE_TYPE, 0, kUserServiceAccess,
           MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID})}};
}

// What the list grants the caller: root is the local system account and an
// Administrator, every other account only itself and the groups of all users.
DWORD GrantedToCaller(const std::vector<AceEntry>& dacl) {
  // Every caller counts as Everyone (the world SID) and as an authenticated user.
  std::vector<SidBytes> caller{MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0}),
                               MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID})};
  if (::geteuid() == 0) {
    caller.push_back(MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}));
    caller.push_back(MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}));
  } else {
    caller.push_back(SidForUid(::geteuid()));
    caller.push_back(MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}));
  }
  DWORD granted = 0, denied = 0;
  for (const AceEntry& ace : dacl) {
    // Inherit-only ACEs are skipped. For each bit, the first matching ACE decides. With ACE 1
    // allowing 0x5 and ACE 2 denying 0x6, denied becomes 0x6 & ~0x5 = 0x2 and granted stays 0x5.
    if ((ace.flags & INHERIT_ONLY_ACE) || std::find(caller.begin(), caller.end(), ace.sid) == caller.end()) continue;
    if (ace.type == ACCESS_DENIED_ACE_TYPE)
      denied |= ace.mask & ~granted;
    else if (ace.type == ACCESS_ALLOWED_ACE_TYPE)
      granted |= ace.mask & ~denied;
  }
  return granted;
}

// Rights outside `all` are refused to everyone. A caller who is not root gets only those inside
// userAccess; asking for SC_MANAGER_CREATE_SERVICE, for example, is refused.
bool AccessAllowed(DWORD desired, DWORD all, DWORD userAccess) {
  if (desired & ~all) return false;
  return IsAdministrator() || (desired & ~userAccess) == 0;
}

SC_HANDLE ToScHandle(HANDLE handle) { return reinterpret_cast<SC_HANDLE>(handle); }

// Checks the handle's kind and then the rights requested when it was opened, not what the DACL
// grants now. needed = 0 checks only the kind.
std::shared_ptr<ScHandleObject> LookupSc(SC_HANDLE handle, bool wantService, DWORD needed) {
  auto object = LookupHandleAs<ScHandleObject>(reinterpret_cast<HANDLE>(handle));
  if (!object || object->isService != wantService) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((object->access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return object;
}

// Path separators are refused in names, besides the escaping that Key applies.
bool ValidName(LPCWSTR name) {
  if (!name || !*name) return false;
  const std::wstring_view text(name);
  return text.size() <= kMaxNameLength && text.find_first_of(L"/\\") == std::wstring_view::npos;
}

// Splits a double-NUL-terminated list: L"a\0bc\0\0" gives {"a", "bc"}. A null pointer, or text
// that begins with NUL, gives an empty list.
std::vector<std::wstring> ParseMultiString(LPCWSTR text) {
  std::vector<std::wstring> items;
  if (!text) return items;
  while (*text) {
    items.emplace_back(text);
    text += items.back().size() + 1;
  }
  return items;
}

// SERVICE_NO_CHANGE passes each check. The type must be own-process, with or without the
// interactive flag, or one of the two driver types. The start type must run from auto start to
// disabled, so boot and system start are refused.
bool ValidConfig(DWORD type, DWORD start, DWORD errorControl) {
  if (type != SERVICE_NO_CHANGE && (type & ~SERVICE_INTERACTIVE_PROCESS) != SERVICE_WIN32_OWN_PROCESS &&
      type != SERVICE_KERNEL_DRIVER && type != SERVICE_FILE_SYSTEM_DRIVER)
    return false;
  if (start != SERVICE_NO_CHANGE && (start < SERVICE_AUTO_START || start > SERVICE_DISABLED)) return false;
  if (errorControl != SERVICE_NO_CHANGE && errorControl > SERVICE_ERROR_CRITICAL) return false;
  return true;
}

// Another entry whose name or display name equals `name` or `display`.
bool DisplayNameClash(const std::vector<Db::Record>& records, const std::wstring& self, const std::wstring& name,
                      const std::wstring& display) {
  // The entry named self is skipped so that it never clashes with itself. A name matching another
  // entry's name is left for CreateServiceW's own loop.
  for (const auto& other : records) {
    if (EqualsNoCase(other.name, self)) continue;
    if (EqualsNoCase(other.displayName, display) || EqualsNoCase(other.name, display) ||
        EqualsNoCase(other.displayName, name))
      return true;
  }
  return false;
}

// The handles file is created on first use. If creating fails, for instance without write access
// to the folder, an existing file is opened read-only.
SC_HANDLE OpenServiceHandle(const std::string& key, DWORD access) {
  int fd = ::open(Db::HandlesPath(key).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fd = ::open(Db::HandlesPath(key).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    FailWithErrno(errno);
    return nullptr;
  }
  // Every open handle holds a shared lock, so a deleted entry goes only when none is left.
  ::flock(fd, LOCK_SH);
  return ToScHandle(RegisterHandle(std::make_shared<ScHandleObject>(fd, true, access, key)));
}

// Removes an entry marked for deletion once it is stopped and no handle is open.
void RemoveIfDeleted(const std::string& key) {
  // Runs under the database lock, so a concurrent OpenServiceW cannot add a handle between these
  // checks and the removal.
  Db::Lock lock;
  Db::Record record;
  if (!Db::Load(key, record) || !record.deletePending) return;
  const Db::Status status = Db::LoadStatus(key);
  // The entry stays until its state is stopped and no process is recorded.
  if (status.status.dwCurrentState != SERVICE_STOPPED || status.status.dwProcessId != 0) return;
  const int fd = ::open(Db::HandlesPath(key).c_str(), O_RDONLY | O_CLOEXEC);
  // flock locks from separate opens conflict even within one process. The handle of the caller of
  // DeleteService therefore keeps the entry until that handle is closed. A missing handles file
  // lets the removal go ahead.
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  Db::Remove(key);
  Db::RemoveRegistryKey(record.name);
  if (fd >= 0) ::close(fd);
}

// A missing record reads as ERROR_SERVICE_DOES_NOT_EXIST.
bool LoadLive(const std::string& key, Db::Record& record) {
  if (Db::Load(key, record)) return true;
  SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
  return false;
}

// Lays out strings after a fixed structure in a caller's buffer.
class Packer {
 public:
  // Used in two passes. Reserve hands out offsets and totals the size without writing, so the
  // buffer can be checked before any write. Put then copies each string to its offset. Offsets
  // start after the fixed part.
  Packer(LPBYTE buffer, size_t fixed) : m_buffer(buffer), m_used(fixed) {}
  size_t Reserve(size_t chars) {
    const size_t offset = m_used;
    // The count must include the terminators, which Put writes into the reserved space.
    m_used += chars * sizeof(wchar_t);
    return offset;
  }
  size_t Used() const { return m_used; }
  // With doubleNull a second terminator goes at size + 1, so the caller must have reserved size +
  // 2 characters.
  LPWSTR Put(size_t offset, const std::wstring& text, bool doubleNull = false) {
    auto* out = reinterpret_cast<LPWSTR>(m_buffer + offset);
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = L'\0';
    if (doubleNull) out[text.size() + 1] = L'\0';
    return out;
  }

 private:
  LPBYTE m_buffer;
  size_t m_used;
};

// Rounds up to pointer alignment; with an 8-byte alignment, 36 becomes 40 and 40 stays 40.
size_t AlignUp(size_t n) { return (n + alignof(void*) - 1) / alignof(void*) * alignof(void*); }

// bytesNeeded is written even on success. A null buffer counts as too small.
bool CheckSize(size_t needed, DWORD bufSize, LPDWORD bytesNeeded, const void* buffer) {
  if (bytesNeeded) *bytesNeeded = static_cast<DWORD>(needed);
  if (!buffer || bufSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  return true;
}

// Launches the supervisor detached (its own session, a child of init) and waits
// for the outcome of the start. Returns the Win32 result.
DWORD LaunchSupervisor(const std::string& key, const std::wstring& name, DWORD numArgs, LPCWSTR* args) {
  // An empty path means that no supervisor program was found.
  const auto supervisor = Db::SupervisorPath();
  if (supervisor.empty()) return ERROR_FILE_NOT_FOUND;
  int result[2];
  // The supervisor writes a four-byte outcome to the write end. Close-on-exec keeps the pipe from
  // other children; only the launched child clears the flag.
  if (::pipe2(result, O_CLOEXEC) != 0) return Win32ErrorFromErrno(errno);
  // Above the standard descriptors, which the supervisor gets anew.
  if (result[1] < 3) {
    // If the pipe's write end landed on 0, 1 or 2, the dup2 calls below would overwrite it; it is
    // copied to the lowest free descriptor of 3 or above.
    const int moved = ::fcntl(result[1], F_DUPFD_CLOEXEC, 3);
    ::close(result[1]);
    result[1] = moved;
    if (moved < 0) {
      ::close(result[0]);
      return Win32ErrorFromErrno(errno);
    }
  }

  // The supervisor's arguments are its own path, the service name in UTF-8, the number of the
  // result descriptor, and then the start arguments.
  std::vector<std::string> argStrings{supervisor.string(), ToUtf8(name), std::to_string(result[1])};
  for (DWORD i = 0; i < numArgs; ++i) argStrings.push_back(ToUtf8(args[i]));
  std::vector<char*> argv;
  for (auto& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Both files are opened before fork, so the child only has to call dup2. A file that fails to
  // open leaves the inherited descriptor in place.
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int log = ::open(Db::OutputPath(key).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    // The intermediate child exits at once. The grandchild, already in its own session, is
    // reparented away from the caller, and the waitpid below returns quickly without leaving a
    // zombie.
    if (::fork() != 0) ::_exit(0);
    if (devNull >= 0) ::dup2(devNull, 0);
    if (log >= 0) ::dup2(log, 1), ::dup2(log, 2);
    ::fcntl(result[1], F_SETFD, 0);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  // errno is saved before the closes below can change it.
  const int forkError = errno;
  if (devNull >= 0) ::close(devNull);
  if (log >= 0) ::close(log);
  ::close(result[1]);
  if (child < 0) {
    ::close(result[0]);
    return Win32ErrorFromErrno(forkError);
  }
  // Reaps only the intermediate child, retrying when a signal interrupts the wait.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  DWORD outcome = 0;
  size_t got = 0;
  // Reads until four bytes arrive or every write end is closed. If exec fails, the child exits
  // with 127, nothing is read and the result is ERROR_SERVICE_NO_THREAD.
  while (got < sizeof(outcome)) {
    const ssize_t n = ::read(result[0], reinterpret_cast<char*>(&outcome) + got, sizeof(outcome) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(result[0]);
  return got == sizeof(outcome) ? outcome : ERROR_SERVICE_NO_THREAD;
}

// The service right a control needs. Every control not listed, user-defined codes 128 to 255 among
// them, needs SERVICE_USER_DEFINED_CONTROL.
DWORD ControlAccess(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: return SERVICE_STOP;
    case SERVICE_CONTROL_INTERROGATE: return SERVICE_INTERROGATE;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE:
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE: return SERVICE_PAUSE_CONTINUE;
    default: return SERVICE_USER_DEFINED_CONTROL;
  }
}

// The accepted-controls bit a control needs; 0 when none is needed.
DWORD AcceptBit(DWORD control) {
  // Used by ControlService to refuse a control that the service's last status does not accept.
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE: return SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE: return SERVICE_ACCEPT_NETBINDCHANGE;
    case SERVICE_CONTROL_HARDWAREPROFILECHANGE: return SERVICE_ACCEPT_HARDWAREPROFILECHANGE;
    case SERVICE_CONTROL_POWEREVENT: return SERVICE_ACCEPT_POWEREVENT;
    case SERVICE_CONTROL_SESSIONCHANGE: return SERVICE_ACCEPT_SESSIONCHANGE;
    case SERVICE_CONTROL_PRESHUTDOWN: return SERVICE_ACCEPT_PRESHUTDOWN;
    default: return 0;
  }
}

// Controls from ControlService never carry an event type.
DWORD DeliverControl(const std::string& key, DWORD control) {
  Json::Value request(Json::objectValue);
  request["Control"] = control;
  request["EventType"] = 0u;
  return ServiceChannel::DeliverControlRequest(key, request);
}

// A driver stops at once, after the delay its record names, or never.
DWORD ControlDriver(const std::string& key, DWORD control) {
  // Interrogating a driver succeeds without touching its status.
  if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  if (control != SERVICE_CONTROL_STOP) return ERROR_INVALID_SERVICE_CONTROL;
  Db::Lock lock;
  Db::Record record;
  if (!Db::Load(key, record)) return ERROR_SERVICE_DOES_NOT_EXIST;
  Db::Status status = Db::LoadStatus(key);
  // Only a running driver can be stopped; pending or stopped states are refused.
  if (status.status.dwCurrentState != SERVICE_RUNNING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  status.status.dwControlsAccepted = 0;
  // A delay of 0 stops at once. A positive delay leaves it stop-pending until stopsAt: with 1500
  // at NowMs 1,000,000, stopsAt is 1,001,500, after which LoadStatus reads it as stopped. A
  // negative delay stores 0, which means it never stops.
  if (record.stopDelayMs == 0) {
    status.status.dwCurrentState = SERVICE_STOPPED;
  } else {
    status.status.dwCurrentState = SERVICE_STOP_PENDING;
    status.stopsAt = record.stopDelayMs < 0 ? 0 : Db::NowMs() + record.stopDelayMs;
  }
  return Db::SaveStatus(key, status) ? NO_ERROR : GetLastError();
}

}  // namespace

// Sends a control request to the service process and returns the handler's answer.
DWORD ServiceChannel::DeliverControlRequest(const std::string& key, const Json::Value& request) {
  // Connects to the service process's control socket. A failed connect other than EACCES, such as
  // a missing socket file, answers ERROR_SERVICE_CANNOT_ACCEPT_CTRL.
  const std::string path = Db::ControlSocketPath(key).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  // Stays the answer when the request cannot be sent.
  DWORD answer = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    Json::Value reply;
    if (!ServiceChannel::Send(fd, request))
      answer = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    else if (!ServiceChannel::Receive(fd, reply, ServiceChannel::kServiceTimeoutMs))
      answer = errno == ETIMEDOUT ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_SERVICE_NOT_ACTIVE;
    else
      answer = reply["Result"].isUInt() ? reply["Result"].asUInt() : ERROR_INVALID_DATA;
  } else if (errno == EACCES) {
    answer = ERROR_ACCESS_DENIED;
  }
  ::close(fd);
  return answer;
}

}  // namespace Platform

using namespace Platform;
namespace Db = Platform::ServiceDatabase;

// Only the local machine and the active database can be opened.
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
  if (machineName && *machineName) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (databaseName && !EqualsNoCase(databaseName, SERVICES_ACTIVE_DATABASEW)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (!AccessAllowed(desiredAccess, SC_MANAGER_ALL_ACCESS, kUserManagerAccess)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // The descriptor of the services folder becomes the manager handle's descriptor.
  const int fd = ::open(MachineFolder("services").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    FailWithErrno(errno);
    return nullptr;
  }
  return ToScHandle(RegisterHandle(std::make_shared<ScHandleObject>(fd, false, desiredAccess, std::string())));
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
  // A manager handle needs no particular right to open services.
  if (!LookupSc(manager, false, 0)) return nullptr;
  if (!ValidName(serviceName)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // Rights outside SERVICE_ALL_ACCESS are refused before the DACL is consulted.
  if (desiredAccess & ~SERVICE_ALL_ACCESS) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const std::string key = Db::Key(serviceName);
  // The lock spans the load and the taking of the shared lock, so RemoveIfDeleted, which takes the
  // same lock, cannot remove the entry in between.
  Db::Lock lock;
  Db::Record record;
  if (!LoadLive(key, record)) return nullptr;
  // Opening checks the entry's DACL, while creating checks only whether the caller is root.
  if (desiredAccess & ~GrantedToCaller(EffectiveDacl(record))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return OpenServiceHandle(key, desiredAccess);
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR /*password: never stored*/) {
  // Creating needs SC_MANAGER_CREATE_SERVICE on the manager handle, which only root can have been
  // granted.
  if (!LookupSc(manager, false, SC_MANAGER_CREATE_SERVICE)) return nullptr;
  if (!ValidName(serviceName) || (displayName && std::wstring_view(displayName).size() > kMaxNameLength)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // Creation needs concrete values, never SERVICE_NO_CHANGE, and a non-empty binary path. tagId
  // must be null because tags are never assigned.
  if (serviceType == SERVICE_NO_CHANGE || startType == SERVICE_NO_CHANGE || errorControl == SERVICE_NO_CHANGE ||
      !ValidConfig(serviceType, startType, errorControl) || !binaryPathName || !*binaryPathName || tagId) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!AccessAllowed(desiredAccess, SERVICE_ALL_ACCESS, kUserServiceAccess)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  Db::Record record;
  record.name = serviceName;
  // A null or empty display name falls back to the service name.
  record.displayName = displayName && *displayName ? displayName : serviceName;
  record.imagePath = binaryPathName;
  record.loadOrderGroup = loadOrderGroup ? loadOrderGroup : L"";
  record.dependencies = ParseMultiString(dependencies);
  // A null or empty account name is stored as LocalSystem.
  record.startName = serviceStartName && *serviceStartName ? serviceStartName : L"LocalSystem";
  record.serviceType = serviceType;
  record.startType = startType;
  record.errorControl = errorControl;

  const std::string key = Db::Key(serviceName);
  // The lock is held from the duplicate checks through the save, so two concurrent creates of one
  // name cannot both succeed.
  Db::Lock lock;
  const auto records = Db::LoadAll();
  // A same-named entry awaiting deletion gives ERROR_SERVICE_MARKED_FOR_DELETE rather than
  // ERROR_SERVICE_EXISTS.
  for (const auto& other : records) {
    if (!EqualsNoCase(other.name, record.name)) continue;
    SetLastError(other.deletePending ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  if (DisplayNameClash(records, record.name, record.name, record.displayName)) {
    SetLastError(ERROR_DUPLICATE_SERVICE_NAME);
    return nullptr;
  }
  // A new entry starts stopped, with the record's type in its status.
  Db::Status initial;
  initial.status.dwServiceType = record.serviceType;
  if (!Db::Save(record) || !Db::SaveStatus(key, initial)) return nullptr;
  // If the registry write fails, the new record is removed and the registry's error is reported.
  if (!Db::WriteImagePath(record)) {
    const DWORD error = GetLastError();
    Db::Remove(key);
    SetLastError(error);
    return nullptr;
  }
  return OpenServiceHandle(key, desiredAccess);
}

// Marks the entry and then tries to remove it. The caller's own handle still holds the shared
// lock, so the removal normally happens at the last CloseServiceHandle.
BOOL DeleteService(SC_HANDLE service) {
  auto object = LookupSc(service, true, kDelete);
  if (!object) return FALSE;
  {
    Db::Lock lock;
    Db::Record record;
    if (!LoadLive(object->key, record)) return FALSE;
    if (record.deletePending) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    record.deletePending = true;
    if (!Db::Save(record)) return FALSE;
  }
  // RemoveIfDeleted takes its own Db::Lock, so the scope above must end first.
  RemoveIfDeleted(object->key);
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  auto object = LookupHandleAs<ScHandleObject>(reinterpret_cast<HANDLE>(handle));
  if (!object) return FALSE;
  const std::string key = object->key;
  const bool isService = object->isService;
  // The key and kind are copied and this reference is dropped, so this function holds no reference
  // to the object past CloseHandle when RemoveIfDeleted looks for other handles.
  object.reset();
  if (!CloseHandle(reinterpret_cast<HANDLE>(handle))) return FALSE;
  // Only service handles belong to an entry that may be awaiting removal.
  if (isService) RemoveIfDeleted(key);
  return TRUE;
}

// SERVICE_NO_CHANGE and null pointers leave fields as they are. Empty account and display names
// are ignored, an empty load-order group clears the group, and an empty binary path is refused.
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                          LPCWSTR serviceStartName, LPCWSTR /*password: never stored*/, LPCWSTR displayName) {
  auto object = LookupSc(service, true, SERVICE_CHANGE_CONFIG);
  if (!object) return FALSE;
  if (!ValidConfig(serviceType, startType, errorControl) || tagId || (binaryPathName && !*binaryPathName))
    return Fail(ERROR_INVALID_PARAMETER);
  if (displayName && std::wstring_view(displayName).size() > kMaxNameLength) return Fail(ERROR_INVALID_NAME);
  Db::Lock lock;
  Db::Record record;
  if (!LoadLive(object->key, record)) return FALSE;
  if (record.deletePending) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (displayName && *displayName) {
    if (DisplayNameClash(Db::LoadAll(), record.name, record.name, displayName))
      return Fail(ERROR_DUPLICATE_SERVICE_NAME);
    record.displayName = displayName;
  }
  if (serviceType != SERVICE_NO_CHANGE) record.serviceType = serviceType;
  if (startType != SERVICE_NO_CHANGE) record.startType = startType;
  if (errorControl != SERVICE_NO_CHANGE) record.errorControl = errorControl;
  if (binaryPathName) record.imagePath = binaryPathName;
  if (loadOrderGroup) record.loadOrderGroup = loadOrderGroup;
  if (dependencies) record.dependencies = ParseMultiString(dependencies);
  if (serviceStartName && *serviceStartName) record.startName = serviceStartName;
  // The record is saved first. The registry's ImagePath is rewritten only when a binary path was
  // given.
  return Db::Save(record) && (!binaryPathName || Db::WriteImagePath(record));
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info) {
  auto object = LookupSc(service, true, SERVICE_CHANGE_CONFIG);
  if (!object) return FALSE;
  if (!info) return Fail(ERROR_INVALID_PARAMETER);
  // Checked before any lock is taken, so the level is refused even for a deleted entry.
  if (infoLevel == SERVICE_CONFIG_LAUNCH_PROTECTED && !Db::LaunchProtectionSupported())
    return Fail(ERROR_INVALID_LEVEL);
  Db::Lock lock;
  Db::Record record;
  if (!LoadLive(object->key, record)) return FALSE;
  if (record.deletePending) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  switch (infoLevel) {
    case SERVICE_CONFIG_DESCRIPTION: {
      const auto* description = static_cast<const SERVICE_DESCRIPTIONW*>(info);
      // A null pointer leaves the description alone, an empty string clears it, and anything else
      // replaces it. The reboot message and command follow the same rule.
      if (description->lpDescription) {
        if (*description->lpDescription)
          record.description = description->lpDescription;
        else
          record.description.reset();
      }
      break;
    }
    case SERVICE_CONFIG_FAILURE_ACTIONS: {
      const auto* actions = static_cast<const SERVICE_FAILURE_ACTIONSW*>(info);
      if (actions->lpRebootMsg) {
        if (*actions->lpRebootMsg)
          record.rebootMessage = actions->lpRebootMsg;
        else
          record.rebootMessage.reset();
      }
      if (actions->lpCommand) {
        if (*actions->lpCommand)
          record.command = actions->lpCommand;
        else
          record.command.reset();
      }
      // A null action array keeps both the actions and the reset period.
      if (actions->lpsaActions) {
        std::vector<SC_ACTION> list(actions->lpsaActions, actions->lpsaActions + actions->cActions);
        for (const auto& action : list) {
          // Only the four types from SC_ACTION_NONE to SC_ACTION_RUN_COMMAND pass. A refusal
          // returns before the save, so the message and command changed above are not kept either.
          if (static_cast<DWORD>(action.Type) > SC_ACTION_RUN_COMMAND) return Fail(ERROR_INVALID_PARAMETER);
          // Restarting a service is a start, so it needs the right to start it.
          if (action.Type == SC_ACTION_RESTART && !(object->access & SERVICE_START)) return Fail(ERROR_ACCESS_DENIED);
        }
        // No actions at all also drops the reset period.
        record.resetPeriod = list.empty() ? 0 : actions->dwResetPeriod;
        record.failureActions = std::move(list);
      }
      break;
    }
    case SERVICE_CONFIG_LAUNCH_PROTECTED: {
      const DWORD level = static_cast<const SERVICE_LAUNCH_PROTECTED_INFO*>(info)->dwLaunchProtected;
      // Levels run from none up to antimalware-light.
      if (level > SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT) return Fail(ERROR_INVALID_PARAMETER);
      record.launchProtected = level;
      break;
    }
    default: return Fail(ERROR_INVALID_LEVEL);
  }
  return Db::Save(record);
}

// Fills the caller's buffer with the fixed structure followed by its strings, and reports the
// needed size through bytesNeeded.
BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bufSize, LPDWORD bytesNeeded) {
  auto object = LookupSc(service, true, SERVICE_QUERY_CONFIG);
  if (!object) return FALSE;
  if (!bytesNeeded) return Fail(ERROR_INVALID_ADDRESS);
  Db::Record record;
  {
    Db::Lock lock;
    if (!LoadLive(object->key, record)) return FALSE;
  }
  // The registry's ImagePath is reported in place of the record's.
  record.imagePath = Db::ImagePath(record);
  std::wstring dependencies;
  // Each dependency ends with a NUL; Put then adds two more. {"a", "b"} becomes "a\0b\0\0\0" in
  // six characters, and an empty list becomes "\0\0".
  for (const auto& dep : record.dependencies) dependencies += dep + L'\0';

  auto* buffer = reinterpret_cast<LPBYTE>(config);
  Packer packer(buffer, AlignUp(sizeof(QUERY_SERVICE_CONFIGW)));
  const size_t path = packer.Reserve(record.imagePath.size() + 1);
  const size_t group = packer.Reserve(record.loadOrderGroup.size() + 1);
  const size_t deps = packer.Reserve(dependencies.size() + 2);
  const size_t start = packer.Reserve(record.startName.size() + 1);
  const size_t display = packer.Reserve(record.displayName.size() + 1);
  // When the buffer is too small, only bytesNeeded is written.
  if (!CheckSize(packer.Used(), bufSize, bytesNeeded, config)) return FALSE;
  config->dwServiceType = record.serviceType;
  config->dwStartType = record.startType;
  config->dwErrorControl = record.errorControl;
  config->dwTagId = 0;
  config->lpBinaryPathName = packer.Put(path, record.imagePath);
  config->lpLoadOrderGroup = packer.Put(group, record.loadOrderGroup);
  config->lpDependencies = packer.Put(deps, dependencies, true);
  config->lpServiceStartName = packer.Put(start, record.startName);
  config->lpDisplayName = packer.Put(display, record.displayName);
  return TRUE;
}

BOOL QueryServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPBYTE buffer, DWORD bufSize, LPDWORD bytesNeeded) {
  auto object = LookupSc(service, true, SERVICE_QUERY_CONFIG);
  if (!object) return FALSE;
  if (!bytesNeeded) return Fail(ERROR_INVALID_ADDRESS);
  if (infoLevel == SERVICE_CONFIG_LAUNCH_PROTECTED && !Db::LaunchProtectionSupported())
    return Fail(ERROR_INVALID_LEVEL);
  Db::Record record;
  {
    Db::Lock lock;
    if (!LoadLive(object->key, record)) return FALSE;
  }
  switch (infoLevel) {
    case SERVICE_CONFIG_DESCRIPTION: {
      Packer packer(buffer, AlignUp(sizeof(SERVICE_DESCRIPTIONW)));
      // Without a description no string space is reserved and lpDescription comes back null.
      const size_t text = record.description ? packer.Reserve(record.description->size() + 1) : 0;
      if (!CheckSize(packer.Used(), bufSize, bytesNeeded, buffer)) return FALSE;
      auto* out = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer);
      out->lpDescription = record.description ? packer.Put(text, *record.description) : nullptr;
      return TRUE;
    }
    case SERVICE_CONFIG_FAILURE_ACTIONS: {
      const size_t count = record.failureActions.size();
      // The action array follows the aligned structure, and the strings follow the aligned array.
      Packer packer(buffer, AlignUp(sizeof(SERVICE_FAILURE_ACTIONSW)) + AlignUp(count * sizeof(SC_ACTION)));
      const size_t reboot = record.rebootMessage ? packer.Reserve(record.rebootMessage->size() + 1) : 0;
      const size_t command = record.command ? packer.Reserve(record.command->size() + 1) : 0;
      if (!CheckSize(packer.Used(), bufSize, bytesNeeded, buffer)) return FALSE;
      auto* out = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer);
      out->dwResetPeriod = record.resetPeriod;
      out->lpRebootMsg = record.rebootMessage ? packer.Put(reboot, *record.rebootMessage) : nullptr;
      out->lpCommand = record.command ? packer.Put(command, *record.command) : nullptr;
      out->cActions = static_cast<DWORD>(count);
      // With no actions the pointer is null and the copy below copies nothing.
      out->lpsaActions = count ? reinterpret_cast<SC_ACTION*>(buffer + AlignUp(sizeof(SERVICE_FAILURE_ACTIONSW)))
                               : nullptr;
      std::copy(record.failureActions.begin(), record.failureActions.end(), out->lpsaActions);
      return TRUE;
    }
    case SERVICE_CONFIG_LAUNCH_PROTECTED: {
      if (!CheckSize(sizeof(SERVICE_LAUNCH_PROTECTED_INFO), bufSize, bytesNeeded, buffer)) return FALSE;
      reinterpret_cast<SERVICE_LAUNCH_PROTECTED_INFO*>(buffer)->dwLaunchProtected = record.launchProtected;
      return TRUE;
    }
    default: return Fail(ERROR_INVALID_LEVEL);
  }
}

BOOL SetServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION securityInformation,
                              PSECURITY_DESCRIPTOR securityDescriptor) {
  // Owner and group need WRITE_OWNER, the DACL WRITE_DAC; the system ACL is not settable here.
  constexpr DWORD kOwnerOrGroup = 0x1 | 0x2, kDacl = 0x4, kSacl = 0x8;
  // Only the owner, group, DACL and SACL bits are accepted, and at least one of them must be set.
  if (!securityDescriptor || securityInformation == 0 || (securityInformation & ~(kOwnerOrGroup | kDacl | kSacl)))
    return Fail(ERROR_INVALID_PARAMETER);
  if (securityInformation & kSacl) return Fail(ERROR_PRIVILEGE_NOT_HELD);
  // Asking for the DACL and the owner, for example, needs both WRITE_DAC and WRITE_OWNER on the
  // handle.
  const DWORD needed = ((securityInformation & kDacl) ? kWriteDac : 0) |
                       ((securityInformation & kOwnerOrGroup) ? kWriteOwner : 0);
  auto object = LookupSc(service, true, needed);
  if (!object) return FALSE;
  const auto* descriptor = static_cast<const SECURITY_DESCRIPTOR*>(securityDescriptor);
  std::optional<std::vector<AceEntry>> dacl;
  // An absent or null DACL leaves dacl empty; saving it below returns the entry to the manager's
  // default.
  if ((securityInformation & kDacl) && (descriptor->Control & SE_DACL_PRESENT) && descriptor->Dacl) {
    dacl = ReadAclEntries(descriptor->Dacl);
    if (!dacl) return Fail(ERROR_INVALID_PARAMETER);
  }
  Db::Lock lock;
  Db::Record record;
  if (!LoadLive(object->key, record)) return FALSE;
  if (record.deletePending) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  // Owner and group are not kept. A null DACL (or none) leaves the manager's default.
  if (!(securityInformation & kDacl)) return TRUE;
  // Owner and group requests pass the rights check but change nothing.
  record.dacl = std::move(dacl);
  return Db::Save(record);
}

BOOL QueryServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION securityInformation,
                                PSECURITY_DESCRIPTOR securityDescriptor, DWORD bufSize, LPDWORD bytesNeeded) {
  constexpr DWORD kDacl = 0x4;
  // Only the DACL can be queried.
  if (securityInformation != kDacl) return Fail(ERROR_INVALID_PARAMETER);
  auto object = LookupSc(service, true, kReadControl);
  if (!object) return FALSE;
  if (!bytesNeeded) return Fail(ERROR_INVALID_ADDRESS);
  Db::Record record;
  {
    Db::Lock lock;
    if (!LoadLive(object->key, record)) return FALSE;
  }
  // The effective list is reported, so the default appears when the entry has none of its own.
  PACL acl = MakeAcl(EffectiveDacl(record));
  if (!acl) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  // The descriptor sits at the start of the buffer and its ACL at the next aligned offset. Its
  // Dacl pointer points into the caller's buffer.
  const size_t aclAt = AlignUp(sizeof(SECURITY_DESCRIPTOR));
  const size_t needed = aclAt + acl->AclSize;
  // The ACL is freed on both paths.
  if (!CheckSize(needed, bufSize, bytesNeeded, securityDescriptor)) {
    LocalFree(acl);
    return FALSE;
  }
  auto* buffer = static_cast<BYTE*>(securityDescriptor);
  std::memcpy(buffer + aclAt, acl, acl->AclSize);
  LocalFree(acl);
  *static_cast<SECURITY_DESCRIPTOR*>(securityDescriptor) = SECURITY_DESCRIPTOR{
      SECURITY_DESCRIPTOR_REVISION, 0, SE_DACL_PRESENT, nullptr, nullptr, nullptr, reinterpret_cast<PACL>(buffer + aclAt)};
  return TRUE;
}

// Claims the entry as start-pending under the lock, then launches the supervisor outside the lock
// and waits for the start's outcome. A driver is marked running on the spot.
BOOL StartServiceW(SC_HANDLE service, DWORD numArgs, LPCWSTR* args) {
  auto object = LookupSc(service, true, SERVICE_START);
  if (!object) return FALSE;
  // With arguments, the array and each of its entries must be non-null.
  if (numArgs && !args) return Fail(ERROR_INVALID_PARAMETER);
  for (DWORD i = 0; i < numArgs; ++i)
    if (!args[i]) return Fail(ERROR_INVALID_PARAMETER);
  Db::Record record;
  {
    Db::Lock lock;
    if (!LoadLive(object->key, record)) return FALSE;
    if (record.deletePending) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (record.startType == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
    Db::Status status = Db::LoadStatus(object->key);
    // Any state other than stopped, pending ones included, counts as already running.
    if (status.status.dwCurrentState != SERVICE_STOPPED) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    // A driver runs in the kernel: no process, no supervisor.
    if (Db::IsDriver(record.serviceType)) {
      // Resetting clears supervisor, failure count and stopsAt before the driver is marked running
      // with only stop accepted.
      status = {};
      status.status = {record.serviceType, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0, 0, 0};
      if (!Db::SaveStatus(object->key, status)) return FALSE;
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    // Claimed here, under the lock, so a second start sees it running at once. A
    // supervisor still waiting to restart or finishing its run loses the service.
    status.status = {record.serviceType, SERVICE_START_PENDING, 0, 0, 0, 0, 0, 0, 0};
    // No supervisor owns the run until the launched one takes it.
    status.supervisor = 0;
    if (!Db::SaveStatus(object->key, status)) return FALSE;
  }
  // The launch runs outside the lock because it waits for the start's outcome.
  const DWORD result = LaunchSupervisor(object->key, record.name, numArgs, args);
  if (result == ERROR_SUCCESS) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  {
    // A supervisor that could not even begin leaves the claim behind; release it.
    Db::Lock lock;
    Db::Status status = Db::LoadStatus(object->key);
    // The claim is released only when no supervisor has taken it and it is still start-pending. A
    // run that a supervisor has already recorded is left alone.
    if (status.supervisor == 0 && status.status.dwCurrentState == SERVICE_START_PENDING) {
      status.status = {record.serviceType, SERVICE_STOPPED, 0, result, 0, 0, 0, 0, 0};
      Db::SaveStatus(object->key, status);
    }
  }
  return Fail(result);
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, LPBYTE buffer, DWORD bufSize,
                          LPDWORD bytesNeeded) {
  auto object = LookupSc(service, true, SERVICE_QUERY_STATUS);
  if (!object) return FALSE;
  if (infoLevel != SC_STATUS_PROCESS_INFO) return Fail(ERROR_INVALID_LEVEL);
  if (!bytesNeeded) return Fail(ERROR_INVALID_ADDRESS);
  // The size is checked before the status is loaded; bytesNeeded is always the size of
  // SERVICE_STATUS_PROCESS.
  if (!CheckSize(sizeof(SERVICE_STATUS_PROCESS), bufSize, bytesNeeded, buffer)) return FALSE;
  // Read without the database lock; LoadStatus already turns a vanished supervisor or an expired
  // driver stop into stopped.
  const Db::Status status = Db::LoadStatus(object->key);
  std::memcpy(buffer, &status.status, sizeof(SERVICE_STATUS_PROCESS));
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  auto object = LookupSc(service, true, SERVICE_QUERY_STATUS);
  if (!object) return FALSE;
  if (!status) return Fail(ERROR_INVALID_ADDRESS);
  // The first seven fields of SERVICE_STATUS_PROCESS, without the process id and flags.
  const auto& s = Db::LoadStatus(object->key).status;
  *status = {s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode,
             s.dwCheckPoint, s.dwWaitHint};
  return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  // The right checked depends on the control: stopping needs SERVICE_STOP, pausing needs
  // SERVICE_PAUSE_CONTINUE.
  auto object = LookupSc(service, true, ControlAccess(control));
  if (!object) return FALSE;
  if (!status) return Fail(ERROR_INVALID_ADDRESS);
  // Control codes run from 1 to 255.
  if (control == 0 || control > 255) return Fail(ERROR_INVALID_PARAMETER);
  const Db::Status before = Db::LoadStatus(object->key);
  const DWORD state = before.status.dwCurrentState;
  if (state == SERVICE_STOPPED) return Fail(ERROR_SERVICE_NOT_ACTIVE);
  const DWORD bit = AcceptBit(control);
  // A stop sent to a service whose last status lacks SERVICE_ACCEPT_STOP fails with
  // ERROR_INVALID_SERVICE_CONTROL. Interrogate and user-defined codes need no bit.
  if (bit && !(before.status.dwControlsAccepted & bit)) return Fail(ERROR_INVALID_SERVICE_CONTROL);
  // While a start or stop is pending, only interrogation gets through.
  if (control != SERVICE_CONTROL_INTERROGATE && (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING))
    return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  // Drivers are handled here, against the database. Other services get the request over their
  // control socket.
  const DWORD answer = Db::IsDriver(before.status.dwServiceType) ? ControlDriver(object->key, control)
                                                                  : DeliverControl(object->key, control);
  // The status is reloaded after delivery and returned to the caller even when the control failed.
  const auto& s = Db::LoadStatus(object->key).status;
  *status = {s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode,
             s.dwCheckPoint, s.dwWaitHint};
  if (answer != NO_ERROR) return Fail(answer);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
