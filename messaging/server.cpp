/*
 * Runs the server side of a message-type named pipe. One accept thread creates pipe instances
 * under a fixed security descriptor, waits for each client, checks its account quota and trust,
 * and hands duplicates of the instance to a small pool of set-up threads. A set-up thread runs the
 * handshake (client PID, client pipe handle, then a token echo with the protocol version) and
 * turns the connection into a Messenger with one channel to read and one to write, which Keep adds
 * to the server's list. Run starts the accept thread and blocks until it reports Running or
 * Failed. Stop ends the accept thread, then the set-up threads, then the messengers and the
 * dispatcher, in that order. m_startLock guards the start status, m_setUpsLock guards the set-up
 * lists, counts and stop waits, and m_messengersLock guards the messenger list.
 */
#include "messaging/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "common/last_error_exception.h"
#include "common/logging.h"
#include "common/scoped.h"
#include "common/string_utils.h"
#include "messaging/json_message_serializer.h"
#include "messaging/named_pipe_channel.h"
#include "platform/core/clock.h"
#include "platform/files/file.h"
#include "platform/files/file_disposition.h"
#include "platform/ipc/handle_duplication.h"
#include "platform/core/memory.h"
#include "platform/ipc/named_pipe.h"
#include "platform/processes/process.h"
#include "platform/core/random.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/sid.h"
#include "platform/security/token.h"

namespace Messaging {
namespace {

const Logging::Logger g_log("Tarvex", "Msg");
const Logging::Logger g_logGeneral("Tarvex");

// Inbound and outbound buffer size given to every pipe instance.
constexpr DWORD kPipeBufferSize = 2048;
// CreatePipeInstance tries up to 10 times with a 50 ms sleep after each failure, so a name that
// cannot be created costs about half a second.
constexpr int kCreateAttempts = 10;
constexpr DWORD kCreateRetryMs = 50;
// How long a set-up thread pauses after a handshake fails with an error other than
// last_error_exception; a stop cuts the pause short.
constexpr DWORD kPauseAfterFailureMs = 500;
// 32 random bytes give a 64-character hex handshake token.
constexpr size_t kTokenBytes = 32;

// Calls `use` with the token of the pipe's client; false when there is none.
template <typename Use>
bool WithPipeClientToken(HANDLE pipe, Use use) {
  // When impersonation fails nothing has changed, so no RevertToSelf is owed.
  if (!ImpersonateNamedPipeClient(pipe)) return false;
  HANDLE token = nullptr;
  // OpenAsSelf TRUE checks access against the process's own identity, not the client's. The thread
  // returns to its own identity right after, before the token is used.
  const bool opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  RevertToSelf();
  if (!opened) return false;
  use(token);
  CloseHandle(token);
  return true;
}

// The elevation of the client's token; any failure counts as not elevated.
bool IsPipeClientElevated(HANDLE pipe) {
  bool elevated = false;
  WithPipeClientToken(pipe, [&elevated](HANDLE token) {
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    // TokenIsElevated is read only when the query succeeded; the && short-circuits otherwise.
    elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
               elevation.TokenIsElevated != 0;
  });
  return elevated;
}

// The client's account as its SID text; empty when it cannot be told, and
// then all such clients count as one account.
std::string PipeClientAccount(HANDLE pipe) {
  std::string account;
  WithPipeClientToken(pipe, [&account](HANDLE token) {
    DWORD length = 0;
    // The first call only learns the buffer size; a length of 0 means the token could not be read.
    GetTokenInformation(token, TokenUser, nullptr, 0, &length);
    std::vector<BYTE> buffer(length);
    LPWSTR text = nullptr;
    if (length == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), length, &length) ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
      return;
    account = Velqa::WideToUtf8Simple(text);
    LocalFree(text);
  });
  return account;
}

// The security of every pipe instance: Everyone may do anything with it but
// change its security.
class PipeSecurityAttributes {
 public:
  // Builds an ACL of two entries for the Everyone SID: GENERIC_ALL granted and WRITE_DAC denied.
  // SetEntriesInAclW orders the deny entry first, so WRITE_DAC stays denied although GENERIC_ALL
  // includes it.
  PipeSecurityAttributes() {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    if (!AllocateAndInitializeSid(&world, 1, 0, 0, 0, 0, 0, 0, 0, 0, &everyone))
      throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(),
                              "AuthUser: AllocateAndInitializeSid for Buildin\\Everyone group failed.");
    // SetEntriesInAclW copies the SID into the ACL, so the SID can be freed when the constructor
    // ends, also when it throws.
    Velqa::OnScopeExit freeSid([everyone] { FreeSid(everyone); });
    EXPLICIT_ACCESS_W entries[2] = {};
    const TRUSTEE_W trustee{nullptr, NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_SID, TRUSTEE_IS_WELL_KNOWN_GROUP,
                            static_cast<LPWSTR>(everyone)};
    entries[0] = {GENERIC_ALL, SET_ACCESS, NO_INHERITANCE, trustee};
    entries[1] = {WRITE_DAC, DENY_ACCESS, NO_INHERITANCE, trustee};
    PACL acl = nullptr;
    if (SetEntriesInAclW(2, entries, nullptr, &acl) != ERROR_SUCCESS)
      throw std::runtime_error("Everyone ACL: Set the ACL entries failed");
    // The ACL is owned from here, so a later throw still frees it with LocalFree.
    m_acl.reset(acl);
    // An absolute descriptor with a present, non-defaulted DACL that points at the ACL above
    // rather than holding a copy.
    if (!InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE))
      throw std::runtime_error("InitializePipeSecurityAttributes: Failed to set a restricted named security descriptor");
    // bInheritHandle TRUE makes the instance handles inheritable. The attributes point into this
    // object, so it must not move while in use; AcceptLoop holds it through a unique_ptr.
    m_attributes = {sizeof(SECURITY_ATTRIBUTES), &m_descriptor, TRUE};
  }

  SECURITY_ATTRIBUTES* Get() { return &m_attributes; }

 private:
  struct FreeLocal {
    void operator()(ACL* acl) const { LocalFree(acl); }
  };
  std::unique_ptr<ACL, FreeLocal> m_acl;
  SECURITY_DESCRIPTOR m_descriptor{};
  SECURITY_ATTRIBUTES m_attributes{};
};

// Two uppercase hex digits per byte, high nibble first: bytes 0x0F 0xA2 give "0FA2", so 32 bytes
// give 64 characters.
std::string HexToken(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string token;
  for (size_t i = 0; i < size; ++i) {
    token += kDigits[bytes[i] >> 4];
    token += kDigits[bytes[i] & 0xF];
  }
  return token;
}

// Reads up to 8 bytes as a little-endian number by walking from the last byte down: bytes 34 12 00
// 00 give 0x1234. Zero trailing bytes add nothing, so a 4-byte value in a zeroed 8-byte buffer
// reads the same.
std::uint64_t LittleEndian(const unsigned char* bytes, size_t size) {
  std::uint64_t value = 0;
  for (size_t i = size; i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

// Only stores its arguments; nothing runs until Run. clientCheck may be empty, and then every
// client counts as trusted.
Server::Server(std::string pipeName, std::shared_ptr<INamedPipeSecurity> clientCheck, UsageEventCallback usageEvent,
               Interceptor interceptor)
    : m_pipeName(std::move(pipeName)),
      m_clientCheck(std::move(clientCheck)),
      m_usageEvent(std::move(usageEvent)),
      m_interceptor(std::move(interceptor)) {}

// Stop joins every thread the server started, which must happen before its members go away;
// destroying a joinable std::thread would end the program.
Server::~Server() {
  Logging::LogDebug(g_log, "Destroying server object ....");
  Stop();
}

// Starts only from Stopped or Failed, and never while a Stop is in progress; a Run while the
// server is starting or running only logs.
void Server::Run() {
  const ServerStatus status = m_status;
  if ((status == ServerStatus::Stopped || status == ServerStatus::Failed) && !m_stop) {
    // A failed accept thread has ended already; never drop a joinable thread.
    if (m_acceptThread.joinable()) m_acceptThread.join();
    // Every connection costs descriptors; the hard limit is what the system allows.
    Logging::LogDebug(g_log, "Server: Handles available to the process: {}", Platform::RaiseHandleLimit());
    // Set before the thread exists, so WaitUntilStarted cannot return on an old Failed, and a
    // concurrent Run finds the server not stopped.
    m_status = ServerStatus::Starting;
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    // Blocks the caller until the accept thread has made its first instance or has failed; throws
    // on failure.
    WaitUntilStarted();
  } else {
    Logging::LogDebug(g_log, "Stop event was signaled.");
  }
}

void Server::WaitUntilStarted() {
  Logging::LogDebug(g_log, "Waiting for server to start");
  {
    std::unique_lock lock(m_startLock);
    // Waits for Running, Failed or a stop. SignalStatus and Stop change these under m_startLock
    // and then notify, so no change is missed between the check and the wait.
    m_startChanged.wait(lock, [this] {
      const ServerStatus status = m_status;
      return m_stop || status == ServerStatus::Running || status == ServerStatus::Failed;
    });
  }
  if (!m_stop) {
    const ServerStatus status = m_status;
    if (status == ServerStatus::Running) return;
    // AcceptLoop stored m_lastError before it signalled Failed.
    const std::string text = "Server could not be started. Last error: " + std::to_string(m_lastError.load());
    Logging::LogWarning(g_log, text);
    throw std::runtime_error(text);
  }
  Logging::Log(g_logGeneral, Logging::LogSeverity::Information, "Server shutdown notification received");
  const ServerStatus status = m_status;
  if (!m_stop && status != ServerStatus::Running)
    throw std::runtime_error("Server could not be started, status is " +
                             std::to_string(static_cast<std::uint32_t>(status)));
}

// Afterwards the status is Stopped and m_stop is cleared, so Run may start the server again.
void Server::Stop() {
  Logging::LogDebug(g_log, "Stopping named pipe server");
  {
    std::lock_guard lock(m_startLock);
    // Set under m_startLock, so a WaitUntilStarted caught between its check and its wait still
    // gets the notify.
    m_stop = true;
  }
  m_startChanged.notify_all();
  bool marked = false;
  // Only a Running accept thread can be blocked in ConnectNamedPipe. Connecting to our own name
  // ends that wait, and the loop then sees m_stop.
  if (m_status == ServerStatus::Running) marked = ReleasePendingConnect();
  if (m_acceptThread.joinable()) m_acceptThread.join();
  // Connections still in set-up end at whatever step they are: their reads
  // fail. The set-up threads finish what is queued and leave.
  std::list<SetUpThread> threads;
  {
    std::lock_guard lock(m_setUpsLock);
    m_stopSignal.notify_all();
    m_setUpQueued.notify_all();
    for (auto& setUp : m_setUps)
      if (setUp.instance) DisconnectNamedPipe(setUp.instance);
    threads.swap(m_setUpThreads);
  }
  // Joined outside m_setUpsLock, because the set-up threads take that lock to finish a set-up and
  // to leave their loop.
  for (auto& thread : threads) thread.thread.join();
  {
    // The bookkeeping is reset so a later Run starts with no set-ups and no idle threads counted.
    std::lock_guard lock(m_setUpsLock);
    m_setUps.clear();
    m_setUpsRunning = 0;
    m_setUpsByAccount.clear();
    m_idleSetUpThreads = 0;
  }
  {
    std::lock_guard lock(m_messengersLock);
    // Every messenger has its read cancelled before any of them is asked to stop reading.
    for (const auto& messenger : m_messengers) messenger->CancelReading();
    for (const auto& messenger : m_messengers) messenger->StopReading();
  }
  // Reading stops before the dispatcher's async dispatch does, and writing stops only after it.
  if (dispatcher) dispatcher->StopAsyncDispatch();
  std::vector<std::shared_ptr<Messenger>> stopped;
  {
    std::lock_guard lock(m_messengersLock);
    for (const auto& messenger : m_messengers) messenger->StopWriting();
    stopped.swap(m_messengers);
  }
  // The messengers are released outside m_messengersLock.
  stopped.clear();
  // The name is deleted here only when ReleasePendingConnect was not called or did not mark it for
  // deletion.
  if (!marked) DeleteFileW(Velqa::Utf8ToWide(m_pipeName).c_str());
  m_status = ServerStatus::Stopped;
  // Cleared last, so Run accepts a new start only once everything above is done.
  m_stop = false;
  Logging::LogDebug(g_log, "Named pipe server stopped.");
}

void Server::SignalStatus(ServerStatus status) {
  {
    std::lock_guard lock(m_startLock);
    m_status = status;
  }
  m_startChanged.notify_all();
}

void Server::SetShuttingDown() {
  if (dispatcher) dispatcher->SetShuttingDown();
}

// Opens the pipe name as an ordinary client, which completes a waiting ConnectNamedPipe, and asks
// through that handle for delete on close. Returns whether that request succeeded; without a
// handle it returns false.
bool Server::ReleasePendingConnect() {
  HANDLE self = CreateFileW(Velqa::Utf8ToWide(m_pipeName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (self == INVALID_HANDLE_VALUE) return false;
  FILE_DISPOSITION_INFO disposition{TRUE};
  const bool marked = SetFileInformationByHandle(self, FileDispositionInfo, &disposition, sizeof disposition);
  if (!CloseHandle(self)) Logging::LogDebug(g_log, "Server::Stop: CloseHandle failed. Error {}", GetLastError());
  return marked;
}

// Does nothing when no usage callback was given.
void Server::ReportError(const std::string& text) {
  if (!m_usageEvent) return;
  m_usageEvent("TVX MessageRpc error", {{"Error message", text}}, true, false, false);
}

// Makes a duplex, message-type, message-read, blocking instance with no limit on instances.
// Returns INVALID_HANDLE_VALUE once stopping or after every attempt failed; the last error then
// holds the last creation failure, which AcceptLoop reads.
HANDLE Server::CreatePipeInstance(DWORD firstPipeFlag, SECURITY_ATTRIBUTES* security) {
  const std::wstring name = Velqa::Utf8ToWide(m_pipeName);
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    if (m_stop) return INVALID_HANDLE_VALUE;
    Logging::LogDebug(g_log, "Try to create Named pipe. NamedPipe name: {}", m_pipeName);
    // FILE_FLAG_FIRST_PIPE_INSTANCE, passed only for the first instance, makes creation fail when
    // an instance of this name already exists.
    HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | firstPipeFlag,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                   kPipeBufferSize, kPipeBufferSize, 0, security);
    if (pipe != INVALID_HANDLE_VALUE) {
      Logging::LogDebug(g_log, "Named pipe was successfully created. NamedPipe name: {}", m_pipeName);
      return pipe;
    }
    const DWORD error = GetLastError();
    Logging::LogWarning(g_log, "Named pipe could not be created. LastError: {}", error);
    Sleep(kCreateRetryMs);
    // Sleep may change the last error, so the creation error is put back for the caller.
    SetLastError(error);
  }
  return INVALID_HANDLE_VALUE;
}

// Runs on the accept thread until m_stop. It reports Running once its first instance exists and
// Failed when no instance can be made.
void Server::AcceptLoop() {
  std::unique_ptr<PipeSecurityAttributes> security;
  try {
    security = std::make_unique<PipeSecurityAttributes>();
  } catch (const std::exception& e) {
    // Without its security no instance can be made: a failed start.
    m_lastError = GetLastError();
    Logging::LogError(g_log, "Server: Exception in MessageRpc run method: {}", e.what());
    SignalStatus(ServerStatus::Failed);
    return;
  }
  // Only the first instance claims the name exclusively; the flag is cleared once one exists.
  DWORD firstPipeFlag = FILE_FLAG_FIRST_PIPE_INSTANCE;
  // Each round's instance, handed on or not, is closed only once the next one
  // exists: the name never lapses, and clients already waiting on it stay queued.
  HANDLE retired = nullptr;
  bool retiredHandedOn = false;  // its duplicates serve a connection
  bool handedOn = false;
  HANDLE spare = nullptr;  // an instance free for the next client
  // Whatever is still held when the loop ends, by stop, failure or break, is closed here.
  Velqa::OnScopeExit closeRetired([&retired, &spare] {
    if (retired) CloseHandle(retired);
    if (spare) CloseHandle(spare);
  });
  while (!m_stop) {
    HANDLE instance = nullptr;
    // Runs at the end of each round, also on continue and break. The round's instance becomes the
    // retired one, and the previous retired instance, if still held, is closed.
    Velqa::OnScopeExit retire([&instance, &retired, &retiredHandedOn, &handedOn] {
      if (retired) CloseHandle(retired);
      retired = instance;
      retiredHandedOn = handedOn;
    });
    handedOn = false;
    try {
      // A spare is an already disconnected instance from a round whose hand-on failed; it is used
      // before a new one is created.
      if (spare) {
        instance = std::exchange(spare, nullptr);
      } else {
        Logging::LogDebug(g_log, "Server: Creating named pipe with firstPipeFlag: {}", firstPipeFlag);
        instance = CreatePipeInstance(firstPipeFlag, security->Get());
      }
      // Only a creation that failed while an older instance is still held takes this path.
      if (instance == INVALID_HANDLE_VALUE && retired && GetLastError() == ERROR_TOO_MANY_OPEN_FILES) {
        // Out of descriptors while serving: the server goes on with what it has.
        Logging::LogWarning(g_log, "Server: No handle is left for a new pipe instance.");
        if (!retiredHandedOn) {
          // Its connection was closed already; the instance serves the next one.
          DisconnectNamedPipe(retired);
          // The retired instance is reused; retired becomes empty so the end of the round does not
          // close it.
          instance = std::exchange(retired, nullptr);
        } else {
          CloseHandle(std::exchange(retired, nullptr));  // the connection it went to keeps the name
          instance = nullptr;
          // Waits 50 ms, or less when Stop notifies m_stopSignal, before trying to create again.
          // instance is null, so nothing is retired this round.
          std::unique_lock lock(m_setUpsLock);
          m_stopSignal.wait_for(lock, std::chrono::milliseconds(kCreateRetryMs), [this] { return m_stop.load(); });
          continue;
        }
      }
      // The new instance exists, so the older one can go without the name lapsing.
      if (retired) CloseHandle(std::exchange(retired, nullptr));
      if (instance == INVALID_HANDLE_VALUE) {
        instance = nullptr;
        // Read before anything else can change the last error; WaitUntilStarted reports it.
        m_lastError = GetLastError();
        SignalStatus(ServerStatus::Failed);
        Logging::LogError(g_log, "Server: Named pipe could not be created. LastError: {}, firstPipeFlag: {}, everyoneAccess: {}",
                          m_lastError.load(), firstPipeFlag, m_everyoneAccess ? 1 : 0);
        break;
      }
      // Later instances join the name that the first one created.
      firstPipeFlag = 0;
      // Signalled every round; only the first signal wakes WaitUntilStarted, and the later ones
      // keep the status Running.
      SignalStatus(ServerStatus::Running);
      if (m_stop) {
        Logging::Log(g_log, Logging::LogSeverity::Information, "Server: Stop event was signaled.");
        break;
      }
      bool connected = false;
      for (;;) {
        // ERROR_PIPE_CONNECTED means the client connected between creation and this call, which
        // counts as a connection. ERROR_TOO_MANY_OPEN_FILES retries on the same instance; any
        // other failure leaves the loop unconnected.
        connected = ConnectNamedPipe(instance, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        if (connected || GetLastError() != ERROR_TOO_MANY_OPEN_FILES || m_stop) break;
        // The platform closed that client at once; the others are served on.
        Logging::LogWarning(g_log, "Server: No handle is left for a new connection. It was closed.");
      }
      // The client that ReleasePendingConnect opens during Stop lands here.
      if (m_stop) {
        Logging::Log(g_log, Logging::LogSeverity::Information, "Server: Stop event was signaled.");
        break;
      }
      if (!connected) {
        Logging::LogWarning(g_log, "Server: Waiting for client connection failed.");
        ReportError("Waiting for client connection failed");
        // The unconnected instance is retired and closed once the next round has a new one.
        continue;
      }
      Logging::Log(g_log, Logging::LogSeverity::Information, "Server: A client tries to connect.");
      // Finished set-ups and ended threads are reaped once per connecting client, before the quota
      // counts are read.
      ReapSetUps();
      // Read from the client's token on this instance; an empty account is a quota bucket of its
      // own.
      const std::string account = PipeClientAccount(instance);
      // A rejected or untrusted client is not handed on. Its instance is retired, and its
      // connection ends when that handle is closed, or disconnected for reuse when handles run
      // out.
      if (!AdmitSetUp(account)) continue;
      if (!m_clientCheck) {
        Logging::LogDebug(g_log, "Server: No named pipe security configured. Consider client as authenticated.");
      } else if (!m_clientCheck->IsClientTrusted(instance)) {
        Logging::LogWarning(g_log, "Server: Client is untrusted. Rejected!");
        continue;
      } else {
        Logging::LogDebug(g_log, "Server: Client is trusted.");
      }
      try {
        // HandOn counts the set-up only when it succeeds, so the catch below leaves the quota
        // unchanged.
        HandOn(instance, account);
        handedOn = true;
      } catch (const std::exception& e) {
        // No handle or thread to be had: this connection is closed, the others
        // go on, and the instance waits for the next one.
        Logging::LogWarning(g_log, "Server: The connection could not be set up. It is closed. Error={}", e.what());
        DisconnectNamedPipe(instance);
        spare = std::exchange(instance, nullptr);
      }
    } catch (const std::exception& e) {
      // Any other error ends only this round; the loop goes on with the next instance.
      Logging::LogError(g_log, "Server: Exception in MessageRpc run method: {}", e.what());
      ReportError(e.what());
    }
  }
}

// Returns whether a new connection of this account may start its set-up, possibly by pushing out
// another. With a bound of 8, where account A holds 3 and B holds 1, a new account C gets a share
// of 8/3 = 2 and is below it. The share is never below 1.
bool Server::AdmitSetUp(const std::string& account) {
  std::lock_guard lock(m_setUpsLock);
  const auto mine = m_setUpsByAccount.find(account);
  const size_t held = mine == m_setUpsByAccount.end() ? 0 : mine->second;
  // The bound is shared out among the accounts that have connections in set-up.
  const size_t accounts = m_setUpsByAccount.size() + (held == 0 ? 1 : 0);
  const size_t share = std::max<size_t>(kMaxConnectionsInSetUp / accounts, 1);
  // At or above its share the account is rejected, even when the overall bound is not reached.
  if (held >= share) {
    Logging::LogWarning(g_log, "Server: Too many connections in set-up ({}). Rejected!", held);
    return false;
  }
  if (m_setUpsRunning < kMaxConnectionsInSetUp) return true;
  // Full, though this account is below its share: the account that holds the
  // most gives up its oldest connection in set-up.
  const auto hog = std::max_element(m_setUpsByAccount.begin(), m_setUpsByAccount.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
  // m_setUps is in arrival order, so the first counted entry of that account is its oldest still
  // in set-up.
  for (auto& setUp : m_setUps) {
    if (!setUp.counted || setUp.account != hog->first) continue;
    Logging::LogWarning(g_log, "Server: Too many connections in set-up ({}) for one account. The oldest is closed.",
                        hog->second);
    // Disconnecting makes its pending handshake reads fail. Uncount frees its slot now, and the
    // later Uncount in RunSetUp does nothing because counted is already false.
    if (setUp.instance) DisconnectNamedPipe(setUp.instance);
    Uncount(setUp);
    return true;
  }
  // When nothing of that account is still counted, the connection is admitted over the bound.
  return true;
}

// Repeated calls do nothing because of counted. An account's entry is erased at zero, so the map's
// size is the number of accounts with set-ups.
void Server::Uncount(SetUp& setUp) {
  if (!setUp.counted) return;
  setUp.counted = false;
  --m_setUpsRunning;
  const auto held = m_setUpsByAccount.find(setUp.account);
  if (held != m_setUpsByAccount.end() && --held->second == 0) m_setUpsByAccount.erase(held);
}

// Both duplicates outlive the accept loop's close of instance. pipe goes to the set-up thread for
// reading; own stays in the SetUp so Stop or AdmitSetUp can disconnect the client, and RunSetUp
// closes it.
void Server::HandOn(HANDLE instance, const std::string& account) {
  HANDLE pipe = nullptr;
  HANDLE own = nullptr;
  Velqa::OnScopeExit closeUnlessHandedOn([&pipe, &own] {
    if (pipe) CloseHandle(pipe);
    if (own) CloseHandle(own);
  });
  for (HANDLE* copy : {&pipe, &own})
    if (!DuplicateHandle(GetCurrentProcess(), instance, GetCurrentProcess(), copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
      Velqa::ThrowLastErrorException("Server: The connection could not be handed on");
  // All queueing and counting happens under m_setUpsLock, so a set-up thread can take the entry
  // only after counted is set.
  std::lock_guard lock(m_setUpsLock);
  // m_setUpQueue holds pointers into m_setUps, so an entry stays in place until ReapSetUps removes
  // it after done.
  SetUp& setUp = m_setUps.emplace_back();
  setUp.pipe = pipe;
  setUp.instance = own;
  m_setUpQueue.push_back(&setUp);
  // An idle thread is woken only when the idle threads are at least as many as the queued set-ups;
  // otherwise a new thread starts. For example, 2 queued with 1 idle starts one more.
  if (m_setUpQueue.size() <= m_idleSetUpThreads) {
    m_setUpQueued.notify_one();
  } else {
    try {
      SetUpThread& thread = m_setUpThreads.emplace_back();
      thread.thread = std::thread([this, &thread] { SetUpLoop(thread); });
    } catch (...) {
      m_setUpThreads.pop_back();
      m_setUpQueue.pop_back();
      m_setUps.pop_back();
      throw;
    }
  }
  // From here the SetUp and RunSetUp own both duplicates.
  closeUnlessHandedOn.SetAction();
  setUp.account = account;
  setUp.counted = true;
  ++m_setUpsRunning;
  ++m_setUpsByAccount[account];
}

// Idle set-up threads kept for the next connections; more leave once done.
constexpr size_t kIdleSetUpThreads = 4;

// Runs on a set-up thread and holds m_setUpsLock except while a set-up runs. It counts itself idle
// while waiting and takes queued set-ups in order. It leaves when a stop wakes it with nothing
// queued, or when at least 4 other threads are idle after its work. A stop does not cut work
// short: queued set-ups still run.
void Server::SetUpLoop(SetUpThread& self) {
  std::unique_lock lock(m_setUpsLock);
  for (;;) {
    ++m_idleSetUpThreads;
    m_setUpQueued.wait(lock, [this] { return !m_setUpQueue.empty() || m_stop; });
    --m_idleSetUpThreads;
    if (m_setUpQueue.empty()) break;
    SetUp& setUp = *m_setUpQueue.front();
    m_setUpQueue.pop_front();
    lock.unlock();
    // The pipe duplicate moves out of the SetUp, and RunSetUp closes it or hands it to a channel;
    // setUp.instance stays so the client can be disconnected.
    RunSetUp(setUp, std::exchange(setUp.pipe, nullptr));
    lock.lock();
    if (m_idleSetUpThreads >= kIdleSetUpThreads && m_setUpQueue.empty()) break;
  }
  // Set under m_setUpsLock; ReapSetUps joins the thread only after it sees this.
  self.ended = true;
}

// Drops done set-ups and takes ended threads out under the lock, then joins them after releasing
// it.
void Server::ReapSetUps() {
  std::list<SetUpThread> ended;
  {
    std::lock_guard lock(m_setUpsLock);
    std::erase_if(m_setUps, [](const SetUp& setUp) { return setUp.done; });
    for (auto it = m_setUpThreads.begin(); it != m_setUpThreads.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), m_setUpThreads, it);
      it = next;
    }
  }
  for (auto& thread : ended) thread.thread.join();
}

// Runs on a set-up thread. Whatever the outcome, it closes the own duplicate, marks the set-up
// done and frees its quota slot.
void Server::RunSetUp(SetUp& setUp, HANDLE instance) {
  std::shared_ptr<Messenger> messenger;
  try {
    // CreateMessenger sets instance to null when a channel takes it, so only an untaken handle is
    // closed here.
    Velqa::OnScopeExit closeInstance([&instance] {
      if (instance) CloseHandle(instance);
    });
    messenger = CreateMessenger(instance);
  } catch (const Velqa::last_error_exception& e) {
    Logging::LogWarning(g_log, "Server: Client failed to connect because messenger could not be created. Exception={}",
                        e.what());
    ReportError(fmt::format("Client failed to connect because messenger could not be created. Exception={}", e.what()));
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Server: Client failed to connect because messenger could not be created. Error={}",
                        e.what());
    ReportError(fmt::format("Client failed to connect because messenger could not be created. Error={}", e.what()));
    // Only failures other than last_error_exception pause this thread, for 500 ms unless a stop
    // cuts it short. The slot stays counted during the pause.
    std::unique_lock lock(m_setUpsLock);
    m_stopSignal.wait_for(lock, std::chrono::milliseconds(kPauseAfterFailureMs), [this] { return m_stop.load(); });
  }
  {
    // The slot is free before the outcome is logged: whoever reads the line may connect again.
    std::lock_guard lock(m_setUpsLock);
    CloseHandle(std::exchange(setUp.instance, nullptr));
    setUp.done = true;
    Uncount(setUp);
  }
  if (!messenger) {
    Logging::LogWarning(g_log, "Server: Client failed to connect because messenger could not be created.");
    return;
  }
  try {
    Keep(std::move(messenger));
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Server: Exception in MessageRpc run method: {}", e.what());
    ReportError(e.what());
  }
}

// Prunes the messengers that are no longer connected, keeping the order of the rest, and appends
// the new one.
void Server::Keep(std::shared_ptr<Messenger> messenger) {
  Logging::LogDebug(g_log, "Server: Messenger was created. Erasing other disconnected messengers.");
  std::vector<std::shared_ptr<Messenger>> ended;
  {
    std::lock_guard lock(m_messengersLock);
    auto keep = std::stable_partition(m_messengers.begin(), m_messengers.end(),
                                      [](const auto& m) { return m->IsConnected(); });
    ended.assign(std::make_move_iterator(keep), std::make_move_iterator(m_messengers.end()));
    m_messengers.erase(keep, m_messengers.end());
    m_messengers.push_back(std::move(messenger));
  }
  ended.clear();  // released outside the lock
  Logging::LogDebug(g_log, "Server: New messenger was pushed");
  Logging::Log(g_log, Logging::LogSeverity::Information, "Server: Connection with client established.");
}

// Reads two handshake messages from the client: its process id in 4 bytes, and the value of its
// own pipe handle in a message of 4 or 8 bytes. It checks both against the kernel's view before
// building the channels, and sets pipe to null once a channel owns it.
std::shared_ptr<Messenger> Server::CreateMessenger(HANDLE& pipe) {
  unsigned char pidBytes[4] = {};
  ReadPipeWithTimeout(pipe, pidBytes, sizeof pidBytes, m_handshakeTimeoutMs,
                      "Server::CreateMessenger: Failed to read the PID");
  unsigned char handleBytes[8] = {};
  // A 4-byte message fills only the low half of the zeroed buffer, so LittleEndian reads it the
  // same as an 8-byte one.
  ReadPipeMessageWithTimeout(pipe, handleBytes, sizeof handleBytes, 4, m_handshakeTimeoutMs,
                             "Server::CreateMessenger: Failed to read the pipe handle");
  const auto pid = static_cast<DWORD>(LittleEndian(pidBytes, sizeof pidBytes));

  ULONG pipePid = 0;
  if (!GetNamedPipeClientProcessId(pipe, &pipePid))
    Velqa::ThrowLastErrorException("Server::CreateMessenger: Can't get client PID");
  // The claimed id must equal the one the pipe reports, so a client cannot name another process.
  if (pid != pipePid) throw std::runtime_error("Server::CreateMessenger: Invalid PID. Connection refused");

  // Taken once from the credentials of the connection: the id may name another process later.
  const bool elevated = IsPipeClientElevated(pipe);

  // PROCESS_DUP_HANDLE is the only right needed to copy the client's handle out.
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
  if (!process || process == INVALID_HANDLE_VALUE)
    Velqa::ThrowLastErrorException("Server::CreateMessenger: OpenProcess for client process failed");
  auto clientProcess = Velqa::MakeWinHandle(process);
  m_interceptor(InterceptId::AfterOpenProcess);

  // The end of the client's own pipe that everything from us goes into.
  HANDLE duplicate = nullptr;
  // The handle value means something only in the client's process; duplication fails when it is no
  // handle there.
  if (!DuplicateHandle(process, reinterpret_cast<HANDLE>(LittleEndian(handleBytes, sizeof handleBytes)),
                       GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS))
    Velqa::ThrowLastErrorException("Server::CreateMessenger: DuplicateHandle failed");
  Velqa::OnScopeExit closeDuplicate([&duplicate] {
    if (duplicate) CloseHandle(duplicate);
  });
  // The copied handle must be a pipe and must not be a server end.
  const DWORD type = GetFileType(duplicate);
  if (type != FILE_TYPE_PIPE)
    Velqa::ThrowLastErrorException(
        fmt::format("Server::CreateMessenger: Not the correct handle type! Got <{}>. Connection refused.", type));
  DWORD flags = 0;
  if (!GetNamedPipeInfo(duplicate, &flags, nullptr, nullptr, nullptr))
    Velqa::ThrowLastErrorException("Server::CreateMessenger: GetNamedPipeInfo failed! Connection refused.");
  if (flags & PIPE_SERVER_END)
    Velqa::ThrowLastErrorException(fmt::format(
        "Server::CreateMessenger: Client pipe is not flagged as client end! Got <{}>. Connection refused.", flags));

  // The server's instance becomes the reading channel and the client's pipe the writing one. Each
  // channel owns its handle, and the nulls keep the guards from closing them.
  auto reading = std::make_shared<NamedPipeChannel>(std::exchange(pipe, nullptr), pid, m_clientCheck,
                                                    std::make_unique<JsonMessageSerializer>());
  auto writing = std::make_shared<NamedPipeChannel>(std::exchange(duplicate, nullptr), pid, m_clientCheck,
                                                    std::make_unique<JsonMessageSerializer>());
  m_interceptor(InterceptId::AfterChannels);
  return Handshake(std::move(reading), std::move(writing), std::move(clientProcess), pid, elevated);
}

// Checks that the client reads what the writing channel sends and answers on the reading one. It
// sends a fresh token in Hello and expects, within the handshake timeout, a Hello that returns
// that token with the same protocol version.
std::shared_ptr<Messenger> Server::Handshake(std::shared_ptr<IChannel> reading, std::shared_ptr<IChannel> writing,
                                             std::shared_ptr<Velqa::WinHandle> clientProcess, std::uint32_t clientPid,
                                             bool clientElevated) {
  // The token must not be guessable, so it comes from the kernel or not at all.
  unsigned char random[kTokenBytes];
  if (BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    throw std::runtime_error("Server::CreateMessenger: No random handshake token. Connection refused");
  const std::string token = HexToken(random, sizeof random);

  Logging::LogDebug(g_log, "Server::CreateMessenger: Sending handshake token.");
  try {
    writing->Write(MakeHelloMessage(token));
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("Server::CreateMessenger: Failed to write Hello. Error: {}", e.what()));
  }
  Logging::LogDebug(g_log, "Server::CreateMessenger: Waiting for handshake token.");
  // Read may throw on timeout, and an EOF answer from the client throws with the client's error
  // text.
  const Message answer = reading->Read(m_handshakeTimeoutMs);
  const Json::Value& payload = answer.payload;
  if (IsEofMessage(answer))
    Velqa::ThrowLastErrorException("Server::CreateMessenger: Handshake got EOF while reading: " +
                                   (payload.isNull() ? std::string() : payload["error"].asString()));

  const bool isHello = IsHelloMessage(answer);
  const bool hasPayload = !payload.isNull();
  // A null payload reads as empty strings here, so it cannot match the 64-character token.
  const bool hasCorrectToken = payload["token"].asString() == token;
  const bool isCompatible = payload["protocol_version"].asString() == kProtocolVersion;
  if (!(isHello && hasPayload && hasCorrectToken && isCompatible)) {
    Logging::LogDebug(g_log,
                      "Server::CreateMessenger: Client response after Hello: {{ isHello={} hasPayload={} "
                      "hasCorrectToken={} isCompatible={} }}",
                      isHello, hasPayload, hasCorrectToken, isCompatible);
    try {
      // Best effort: the EOF tells the client it was refused, and a failure to send it is only
      // logged.
      writing->Write(MakeEofMessage());
    } catch (const std::exception& e) {
      Logging::LogDebug(g_log, "Server::CreateMessenger: Failed to write Eof. Error: {}", e.what());
    }
    throw std::runtime_error("Server::CreateMessenger: Invalid handshake received");
  }

  // The messenger gets both channels and reports its errors through ReportError.
  auto messenger = std::make_shared<Messenger>(reading, writing, nullptr,
                                               [this](const std::string& text) { ReportError(text); });
  try {
    messenger->SetClientProcess(std::move(clientProcess));
    messenger->SetClientIdentity(clientPid, clientElevated);
    messenger->SetClientSdkVersion(payload["client_sdk_version"].asString());
    // Client identity, SDK version and dispatcher attachment are all set before Accept is written
    // to the client.
    if (dispatcher) dispatcher->Attach(messenger);
    m_interceptor(InterceptId::AfterAttach);
    Logging::LogDebug(g_log, "Server::CreateMessenger: Sending handshake response.");
    try {
      writing->Write(MakeAcceptMessage());
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("Server::CreateMessenger: Failed to write Accept. Error: {}", e.what()));
    }
  } catch (...) {
    // Never leave a connection running that the server's Stop would not reach.
    messenger->Stop();
    throw;
  }
  try {
    // A failing handler is only logged; the connection is kept.
    connectedEvent.Raise(messenger);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Server: A new-connection handler failed. Error={}", e.what());
  }
  return messenger;
}

}  // namespace Messaging
