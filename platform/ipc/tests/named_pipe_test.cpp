/*
 * Tests the named and anonymous pipes declared in platform/ipc/named_pipe.h, each test under a
 * fresh TempSystemRoot whose run/pipes directory holds the sockets. The NamedPipe fixture builds a
 * first-instance message-mode server on kName, opens the client with CreateFileW and connects
 * them, so that ConnectNamedPipe reports ERROR_PIPE_CONNECTED. TearDown closes whatever of server
 * and client is still set, so a test that closes one early resets the member to null. Write and
 * Read wrap one WriteFile or ReadFile each, Read returning the bytes together with the last error.
 * Some tests write raw bytes to the socket behind a handle to forge framing, and several launch
 * pipe_peer to hold a name or a client end from another process.
 */
#include "platform/ipc/named_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "platform/files/file.h"
#include "platform/files/file_disposition.h"
#include "platform/ipc/handle_duplication.h"
#include "platform/core/memory.h"
#include "platform/processes/process.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/token.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"

using Platform::Testing::ChildProcess;
using Platform::Testing::HelperProgram;
using Platform::Testing::TempSystemRoot;

namespace {

// Its socket lives at run/pipes/tests.pipe, the name lower-cased.
constexpr wchar_t kName[] = L"\\\\.\\pipe\\Tests.Pipe";
constexpr DWORD kMessageMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE;

class NamedPipe : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_DFL); }  // a stray SIGPIPE would end the test

  // By default a message-type, message-read duplex server that must be the first instance of
  // kName; further instances pass flags 0. The 2048-byte buffer sizes are what GetNamedPipeInfo
  // reports later.
  static HANDLE Server(DWORD pipeMode = kMessageMode, DWORD flags = FILE_FLAG_FIRST_PIPE_INSTANCE,
                       LPSECURITY_ATTRIBUTES security = nullptr) {
    return CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX | flags, pipeMode, PIPE_UNLIMITED_INSTANCES, 2048, 2048, 0,
                            security);
  }
  static HANDLE Client(const wchar_t* name = kName) {
    // OPEN_EXISTING with share mode 0: fails with ERROR_FILE_NOT_FOUND when no live server holds
    // the name.
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  // A server instance with its client connected.
  void Connect(DWORD pipeMode = kMessageMode) {
    server = Server(pipeMode);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    client = Client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    // The client opened before ConnectNamedPipe, so the call returns FALSE with
    // ERROR_PIPE_CONNECTED instead of blocking.
    ASSERT_FALSE(ConnectNamedPipe(server, nullptr));
    ASSERT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  }
  void TearDown() override {
    // Null and INVALID_HANDLE_VALUE are skipped, so a test that closes a member early must null it
    // to avoid a second close.
    for (HANDLE h : {server, client})
      if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }

  static bool Write(HANDLE pipe, const std::string& data) {
    DWORD written = 0;
    // A zero-length write counts as success with written equal to 0, and still sends one empty
    // message.
    return WriteFile(pipe, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
           written == data.size();
  }
  // What one ReadFile gives, and its last error (0 on success).
  static std::pair<std::string, DWORD> Read(HANDLE pipe, DWORD size) {
    std::string buffer(size, '\0');
    DWORD read = 0;
    // The last error is cleared first so a stale code cannot show; the buffer is resized to what
    // was delivered, also on ERROR_MORE_DATA.
    SetLastError(0);
    const BOOL ok = ReadFile(pipe, buffer.data(), size, &read, nullptr);
    buffer.resize(read);
    return {buffer, ok ? 0 : GetLastError()};
  }
  static std::string SocketPath(const std::string& leaf) {
    // The path is built from the TARVEX_SYSTEM_ROOT environment variable; the leaf must be the
    // lower-cased pipe name.
    return (std::filesystem::path(std::getenv("TARVEX_SYSTEM_ROOT")) / "run/pipes" / leaf).string();
  }
  static bool SocketExists() { return std::filesystem::exists(SocketPath("tests.pipe")); }

  TempSystemRoot root;
  HANDLE server = nullptr;
  HANDLE client = nullptr;
};

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  // Cycles through 23 letters so a shifted or truncated copy differs from the expected bytes;
  // index 25 gives 'c' (25 % 23 = 2).
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
  return data;
}

// The integer's bytes in memory order, which match the little-endian frame header on a
// little-endian machine: 3 gives 03 00 00 00.
std::string LengthPrefix(std::uint32_t length) { return std::string(reinterpret_cast<char*>(&length), 4); }

TEST_F(NamedPipe, ClientThatCameFirstIsConnectedAndNamesIgnoreCase) {
  server = Server();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(server), FILE_TYPE_PIPE);
  // A differently cased prefix and name reach the same pipe, since the socket leaf is the
  // lower-cased name.
  client = Client(L"\\\\.\\PIPE\\tests.PIPE");
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  EXPECT_TRUE(Write(client, "x"));
  EXPECT_EQ(Read(server, 8).first, "x");

  struct stat st {};
  ASSERT_EQ(::stat(SocketPath("tests.pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the owner without a security descriptor";

  EXPECT_EQ(Client(L"\\\\.\\pipe\\Nobody"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A slash inside the pipe name is refused with ERROR_INVALID_NAME.
  EXPECT_EQ(CreateNamedPipeW(L"\\\\.\\pipe\\a/b", PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(NamedPipe, SocketTakesThePermissionsOfTheDescriptor) {
  // The well-known world SID and the builtin Administrators alias.
  const Platform::SidBytes everyone = Platform::MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0});
  const Platform::SidBytes admins =
      Platform::MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
  // Only full access granted to Everyone widens the socket to 0666; a read-only grant, a denial or
  // a grant to Administrators all leave it owner-only at 0600.
  struct Case {
    const Platform::SidBytes* sid;
    ACCESS_MODE mode;
    DWORD rights;
    mode_t expected;
  } cases[] = {
      {&everyone, SET_ACCESS, GENERIC_ALL, 0666},
      {&everyone, SET_ACCESS, GENERIC_READ, 0600},
      {&everyone, DENY_ACCESS, GENERIC_ALL, 0600},
      {&admins, SET_ACCESS, GENERIC_ALL, 0600},
  };
  for (const auto& c : cases) {
    EXPLICIT_ACCESS_W entry{c.rights, c.mode, NO_INHERITANCE, {}};
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(const_cast<BYTE*>(c.sid->data()));
    PACL acl = nullptr;
    // SetEntriesInAclW returns 0 on success and allocates acl, which each case frees with
    // LocalFree.
    ASSERT_EQ(SetEntriesInAclW(1, &entry, nullptr, &acl), 0u);
    SECURITY_DESCRIPTOR sd{};
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &sd, FALSE};
    // Each case closes its pipe before the next, so the first-instance flag succeeds again once
    // the socket has gone with the last instance.
    HANDLE pipe = Server(kMessageMode, FILE_FLAG_FIRST_PIPE_INSTANCE, &attributes);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    struct stat st {};
    ASSERT_EQ(::stat(SocketPath("tests.pipe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.expected) << c.mode << " " << c.rights;
    CloseHandle(pipe);
    LocalFree(acl);
  }
}

TEST_F(NamedPipe, ConnectWaitsForTheClient) {
  server = Server();
  auto connected = std::async(std::launch::async, [this] { return ConnectNamedPipe(server, nullptr); });
  // No client exists yet, so the connect must still be blocked after 100 ms.
  EXPECT_EQ(connected.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  client = Client();
  EXPECT_TRUE(connected.get());
  // Once connected, a further ConnectNamedPipe reports ERROR_PIPE_CONNECTED instead of waiting for
  // another client.
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
}

TEST_F(NamedPipe, EveryWriteArrivesAsOneMessage) {
  Connect();
  const size_t sizes[] = {0, 1, 4, 4096, 3 << 20};  // the last one exceeds the socket's buffer
  // The writer runs on its own thread because the 3 MiB write blocks until the reader drains the
  // socket.
  auto writer = std::async(std::launch::async, [&] {
    for (size_t size : sizes)
      if (!Write(client, Pattern(size))) return false;
    return true;
  });
  for (size_t size : sizes) {
    // Ten bytes of slack show that a read stops at the message boundary instead of filling the
    // buffer; the 0-byte message reads back empty with no error.
    auto [data, error] = Read(server, static_cast<DWORD>(size + 10));
    EXPECT_EQ(error, 0u) << size;
    EXPECT_EQ(data.size(), size);
    EXPECT_TRUE(data == Pattern(size)) << size;
  }
  EXPECT_TRUE(writer.get());
}

TEST_F(NamedPipe, GatheredWriteSendsEachBufferAsItsOwnMessage) {
  Connect();
  const std::string big = Pattern(3 << 20);  // more than the socket holds: the write goes on in parts
  // The empty buffer in the middle must still arrive as its own zero-length read.
  const Platform::PipeBuffer messages[] = {{"abc", 3}, {"", 0}, {big.data(), static_cast<DWORD>(big.size())},
                                           {"z", 1}};
  auto writer = std::async(std::launch::async, [&] {
    DWORD whole = 0;
    // whole must count all four messages, the empty one included.
    return Platform::WritePipeMessages(client, messages, 4, &whole) && whole == 4;
  });
  for (const auto& message : messages) {
    auto [data, error] = Read(server, message.size + 10);
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(data == std::string(static_cast<const char*>(message.data), message.size)) << message.size;
  }
  EXPECT_TRUE(writer.get());

  // The bytes on the wire are those of one WriteFile per buffer.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Each buffer gets its four-byte length header, the empty one a bare header: 7 + 4 + 5 = 16
  // bytes.
  const std::string expected = LengthPrefix(3) + "abc" + LengthPrefix(0) + LengthPrefix(1) + "z";
  // One end of a plain socketpair is wrapped as a pipe so the raw bytes can be read from the other
  // end with recv.
  HANDLE end = Platform::RegisterHandle(Platform::AdoptPipeSocket(pair[0]));
  const Platform::PipeBuffer small[] = {messages[0], messages[1], messages[3]};
  ASSERT_TRUE(Platform::WritePipeMessages(end, small, 3, nullptr));
  std::string wire(expected.size(), '\0');
  // MSG_WAITALL makes recv wait for all 16 bytes, so a write split across system calls still
  // compares whole.
  ASSERT_EQ(::recv(pair[1], wire.data(), wire.size(), MSG_WAITALL), static_cast<ssize_t>(wire.size()));
  EXPECT_EQ(wire, expected);
  CloseHandle(end);
  ::close(pair[1]);

  // Towards a peer that has gone, nothing counts as written.
  CloseHandle(server);
  server = nullptr;
  DWORD whole = 7;
  // With the server closed the first message already fails, so whole goes from 7 to 0 and the
  // error is ERROR_NO_DATA rather than a SIGPIPE.
  EXPECT_FALSE(Platform::WritePipeMessages(client, messages, 2, &whole));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  EXPECT_EQ(whole, 0u);
}

TEST_F(NamedPipe, PostedMessagesNeverWaitAndKeepTheirOrderBehindTheBacklog) {
  Connect();
  const std::string big = Pattern(3 << 20);  // more than the socket holds
  const Platform::PipeBuffer first[] = {{big.data(), static_cast<DWORD>(big.size())}};
  const Platform::PipeBuffer second[] = {{"after", 5}};
  // 4 MiB: with the unsent part of the first 3 MiB message still backlogged, another 3 MiB message
  // passes the limit and is refused.
  constexpr size_t kLimit = 4 << 20;
  BOOL backlogged = FALSE;
  // Nobody reads: the rest of the first waits, the second queues behind it.
  ASSERT_TRUE(Platform::PostPipeMessages(client, first, 1, kLimit, &backlogged));
  EXPECT_TRUE(backlogged);
  // The backlog is not empty, so "after" queues behind the rest of the big message.
  ASSERT_TRUE(Platform::PostPipeMessages(client, second, 1, kLimit, &backlogged));
  // Past the limit a message is refused whole, and what waits is kept.
  EXPECT_FALSE(Platform::PostPipeMessages(client, first, 1, kLimit, &backlogged));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);

  // FlushPipe blocks until the backlog has gone into the socket, so it runs on another thread
  // while this one reads.
  auto flushed = std::async(std::launch::async, [this] { return Platform::FlushPipe(client); });
  auto [data, error] = Read(server, static_cast<DWORD>(big.size()));
  EXPECT_EQ(error, 0u);
  EXPECT_TRUE(data == big);
  // The order holds: the backlogged tail of the big message comes out before "after".
  EXPECT_EQ(Read(server, 16), (std::pair<std::string, DWORD>{"after", 0}));
  EXPECT_TRUE(flushed.get());

  // A flush that waits for a reader ends on a cancel.
  ASSERT_TRUE(Platform::PostPipeMessages(client, first, 1, kLimit, &backlogged));
  auto cancelled = std::async(std::launch::async, [this] {
    return Platform::FlushPipe(client) ? DWORD{0} : GetLastError();
  });
  while (!CancelIoEx(client, nullptr)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(cancelled.get(), ERROR_OPERATION_ABORTED);
}

TEST_F(NamedPipe, WaitForInputEndsOnDataCancelHangUpOrTimeOut) {
  Connect();
  SetLastError(0);
  // One millisecond with nothing written ends in ERROR_TIMEOUT.
  EXPECT_FALSE(Platform::WaitForPipeInput(server, 1));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);

  auto waiter = std::async(std::launch::async, [this] {
    return Platform::WaitForPipeInput(server, INFINITE) ? DWORD{0} : GetLastError();
  });
  ASSERT_TRUE(Write(client, "ping"));
  EXPECT_EQ(waiter.get(), 0u);
  DWORD total = 0;
  // The wait consumed nothing: the 4 bytes of "ping" are still there, and this peek now takes them
  // in.
  ASSERT_TRUE(PeekNamedPipe(server, nullptr, 0, nullptr, &total, nullptr));
  EXPECT_EQ(total, 4u);

  // What a peek took in already does not wake the next wait; a cancel does.
  waiter = std::async(std::launch::async, [this] {
    return Platform::WaitForPipeInput(server, INFINITE) ? DWORD{0} : GetLastError();
  });
  while (!CancelIoEx(server, nullptr)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(waiter.get(), ERROR_OPERATION_ABORTED);

  // A peer that left: the wait says so once its last bytes are in.
  ASSERT_TRUE(Write(client, "bye"));
  CloseHandle(client);
  client = nullptr;
  EXPECT_TRUE(Platform::WaitForPipeInput(server, INFINITE)) << "its last message is still to take in";
  ASSERT_TRUE(PeekNamedPipe(server, nullptr, 0, nullptr, &total, nullptr));
  // The 4 bytes of "ping" and the 3 of "bye" are both unread: 7.
  EXPECT_EQ(total, 7u);
  // With the last bytes taken in by the peek and the peer gone, a further wait returns FALSE with
  // ERROR_BROKEN_PIPE.
  EXPECT_FALSE(Platform::WaitForPipeInput(server, INFINITE));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);

  // A disconnected instance does not wait at all.
  ASSERT_TRUE(DisconnectNamedPipe(server));
  EXPECT_FALSE(Platform::WaitForPipeInput(server, INFINITE));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
}

TEST_F(NamedPipe, ShortBufferGetsMoreDataAndTheRestFollows) {
  Connect();
  ASSERT_TRUE(Write(client, "hello world"));
  ASSERT_TRUE(Write(client, "next"));
  // A 5-byte buffer takes "hello" of the 11-byte message and reports ERROR_MORE_DATA; the other 6
  // bytes stay at the front.
  EXPECT_EQ(Read(server, 5), std::make_pair(std::string("hello"), ERROR_MORE_DATA));
  DWORD total = 0, left = 0;
  ASSERT_TRUE(PeekNamedPipe(server, nullptr, 0, nullptr, &total, &left));
  // total counts the bytes of whole messages left, 6 of the first plus 4 of "next" = 10; left is
  // what remains of the current message, 6.
  EXPECT_EQ(total, 10u);
  EXPECT_EQ(left, 6u);
  EXPECT_EQ(Read(server, 100), std::make_pair(std::string(" world"), DWORD{0}));
  EXPECT_EQ(Read(server, 100), std::make_pair(std::string("next"), DWORD{0}));
}

TEST_F(NamedPipe, PeekCountsWholeMessagesWithoutTakingThem) {
  Connect();
  ASSERT_TRUE(Write(client, "abc"));
  ASSERT_TRUE(Write(client, "defgh"));
  // Half a message, written past the framing: announced 10 bytes, 3 arrived.
  const std::string partial = LengthPrefix(10) + "ijk";
  // FdFromHandle gives the client's socket, so this write goes past WriteFile's framing.
  ASSERT_EQ(::write(Platform::FdFromHandle(client), partial.data(), partial.size()),
            static_cast<ssize_t>(partial.size()));

  char buffer[8] = {};
  DWORD copied = 0, total = 0, left = 0;
  // A 2-byte buffer copies "ab"; total is 3 + 5 = 8 from the two whole messages, and left is 3 - 2
  // = 1, what of "abc" lies beyond the copy.
  ASSERT_TRUE(PeekNamedPipe(server, buffer, 2, &copied, &total, &left));
  EXPECT_EQ(std::string(buffer, copied), "ab");
  EXPECT_EQ(total, 8u) << "the half message does not count";
  EXPECT_EQ(left, 1u);
  ASSERT_TRUE(PeekNamedPipe(server, nullptr, 0, nullptr, &total, &left));
  // Without a buffer nothing is copied, so left is the whole first message, 3.
  EXPECT_EQ(left, 3u);
  EXPECT_EQ(Read(server, 3).first, "abc");
  EXPECT_EQ(Read(server, 5).first, "defgh");
  ASSERT_TRUE(PeekNamedPipe(server, nullptr, 0, nullptr, &total, &left));
  // Both whole messages are read; the 3 bytes of the partial frame still count as nothing.
  EXPECT_EQ(total, 0u);

  // The peer goes away mid-message: the reader gets a broken pipe, not a hang.
  CloseHandle(client);
  client = nullptr;
  // The read does not wait for the 7 announced bytes that will never come; it fails with
  // ERROR_BROKEN_PIPE.
  EXPECT_EQ(Read(server, 100).second, ERROR_BROKEN_PIPE);
  EXPECT_FALSE(PeekNamedPipe(server, nullptr, 0, nullptr, &total, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
}

TEST_F(NamedPipe, AnnouncedLengthBeyondWhatArrivesHoldsNothingBack) {
  Connect();
  // A peer that announces 4 GiB and sends a few bytes: nothing counts as
  // available, and a peek keeps no more than what arrived.
  const std::string garbage = LengthPrefix(0xFFFFFFFF) + "xyz";
  ASSERT_EQ(::write(Platform::FdFromHandle(client), garbage.data(), garbage.size()),
            static_cast<ssize_t>(garbage.size()));
  DWORD total = 1, left = 1;
  ASSERT_TRUE(PeekNamedPipe(server, nullptr, 0, nullptr, &total, &left));
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(left, 0u);
  // A read of the incomplete frame gives the bytes that did arrive, capped by the buffer, with
  // ERROR_MORE_DATA.
  EXPECT_EQ(Read(server, 2), std::make_pair(std::string("xy"), ERROR_MORE_DATA));
}

TEST_F(NamedPipe, ByteModeReadsJoinMessagesThatHaveArrived) {
  Connect();  // the client end reads in byte mode, as CreateFileW opens it
  ASSERT_TRUE(Write(server, "ab"));
  ASSERT_TRUE(Write(server, ""));
  ASSERT_TRUE(Write(server, "cde"));
  // left starts at 9 so the check sees a value the peek wrote.
  DWORD total = 0, left = 9;
  ASSERT_TRUE(PeekNamedPipe(client, nullptr, 0, nullptr, &total, &left));
  // 2 + 0 + 3 = 5 bytes in three messages; left is the 2 of the first.
  EXPECT_EQ(total, 5u);
  EXPECT_EQ(left, 2u) << "a client end of a named pipe is a message pipe";
  // In byte read mode one read runs across message boundaries and past the empty one: "ab" and
  // "cd" fill 4 bytes, "e" is left.
  EXPECT_EQ(Read(client, 4), std::make_pair(std::string("abcd"), DWORD{0}));
  EXPECT_EQ(Read(client, 4), std::make_pair(std::string("e"), DWORD{0}));

  // A byte-type pipe reports no message sizes.
  CloseHandle(server);
  CloseHandle(client);
  Connect(PIPE_TYPE_BYTE | PIPE_READMODE_BYTE);
  ASSERT_TRUE(Write(client, "ab"));
  ASSERT_TRUE(PeekNamedPipe(server, nullptr, 0, nullptr, &total, &left));
  EXPECT_EQ(total, 2u);
  EXPECT_EQ(left, 0u);
  DWORD flags = 0;
  ASSERT_TRUE(GetNamedPipeInfo(server, &flags, nullptr, nullptr, nullptr));
  // The server-end bit comes together with the pipe type, here PIPE_TYPE_BYTE (0).
  EXPECT_EQ(flags, PIPE_SERVER_END | PIPE_TYPE_BYTE);
}

TEST_F(NamedPipe, PeerThatWentAwayBreaksThePipeWithoutSignal) {
  Connect();
  ASSERT_TRUE(Write(server, "last words"));
  CloseHandle(server);
  server = nullptr;
  EXPECT_EQ(Read(client, 100).first, "last words");
  // After the buffered message is drained, the closed peer shows as ERROR_BROKEN_PIPE.
  EXPECT_EQ(Read(client, 100).second, ERROR_BROKEN_PIPE);
  EXPECT_FALSE(Write(client, "anyone?"));
  // Writing to a peer that closed fails with ERROR_NO_DATA; SetUp left SIGPIPE at its default, so
  // a raised signal would end the test.
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
}

TEST_F(NamedPipe, CancelIoExWakesBlockedCallsOnly) {
  Connect();
  SetLastError(0);
  // Nothing is blocked on the server, so CancelIoEx has nothing to cancel.
  EXPECT_FALSE(CancelIoEx(server, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

  auto reader = std::async(std::launch::async, [this] { return Read(server, 16); });
  // No data was written, so the read is still blocked after 100 ms.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The read may not have started blocking yet; cancel until it has.
  while (!CancelIoEx(server, nullptr)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The cancelled read delivers no bytes and ERROR_OPERATION_ABORTED.
  EXPECT_EQ(reader.get(), std::make_pair(std::string(), ERROR_OPERATION_ABORTED));

  // A later read is not hit by the earlier cancel.
  ASSERT_TRUE(Write(client, "after"));
  EXPECT_EQ(Read(server, 16), std::make_pair(std::string("after"), DWORD{0}));

  // A waiting ConnectNamedPipe is cancelled the same way.
  HANDLE second = Server(kMessageMode, 0);
  auto connect = std::async(std::launch::async, [second] {
    const BOOL ok = ConnectNamedPipe(second, nullptr);
    return ok ? 0 : GetLastError();
  });
  while (!CancelIoEx(second, nullptr)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(connect.get(), ERROR_OPERATION_ABORTED);
  CloseHandle(second);
}

TEST_F(NamedPipe, FirstInstanceFlagRefusesALiveName) {
  Connect();
  // The name is live in this process, so the first-instance flag makes creation fail with
  // ERROR_ACCESS_DENIED.
  EXPECT_EQ(Server(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Further instances serve further clients.
  HANDLE second = Server(kMessageMode, 0);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  HANDLE secondClient = Client();
  ASSERT_NE(secondClient, INVALID_HANDLE_VALUE);
  // The result is not checked: the client already came, so it would be ERROR_PIPE_CONNECTED.
  ConnectNamedPipe(second, nullptr);
  ASSERT_TRUE(Write(secondClient, "2"));
  EXPECT_EQ(Read(second, 4).first, "2");
  for (HANDLE h : {second, secondClient, server, client}) CloseHandle(h);
  server = client = nullptr;

  // The name goes with its last instance.
  EXPECT_FALSE(SocketExists());
  server = Server();
  EXPECT_NE(server, INVALID_HANDLE_VALUE);
}

TEST_F(NamedPipe, NameOfAProcessThatDiedIsTakenOver) {
  // The helper binds Tests.Pipe as first instance and pauses, so another live process holds the
  // name.
  ChildProcess holder(HelperProgram("pipe_peer"), {"hold", "Tests.Pipe"});
  std::string line;
  ASSERT_TRUE(holder.ReadLine(line));
  ASSERT_EQ(line.rfind("held ", 0), 0u);

  for (DWORD flags : {FILE_FLAG_FIRST_PIPE_INSTANCE, DWORD{0}}) {
    // While another process serves the name, a first instance and a further instance are both
    // refused.
    EXPECT_EQ(Server(kMessageMode, flags), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  // DeleteFileW on the pipe name refuses to remove a live server's socket.
  EXPECT_FALSE(DeleteFileW(kName));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(SocketExists()) << "a live server's socket is never deleted";

  // Its listening end is a server end in our hands too.
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(holder.Pid()));
  ASSERT_NE(process, nullptr);
  HANDLE theirs = nullptr;
  // substr(5) skips "held " to reach the decimal handle value in the helper's process.
  ASSERT_TRUE(DuplicateHandle(process, reinterpret_cast<HANDLE>(std::stoull(line.substr(5))), GetCurrentProcess(),
                              &theirs, 0, FALSE, DUPLICATE_SAME_ACCESS));
  DWORD flags = 0;
  ASSERT_TRUE(GetNamedPipeInfo(theirs, &flags, nullptr, nullptr, nullptr));
  // The duplicated listening socket counts as a server end because its local address is the bound
  // name.
  EXPECT_EQ(flags & PIPE_SERVER_END, PIPE_SERVER_END);
  CloseHandle(theirs);
  CloseHandle(process);

  holder.Kill();
  holder.Wait();
  // The killed process leaves its socket file on disk, but nothing listens on it, so a client open
  // fails with ERROR_FILE_NOT_FOUND.
  EXPECT_TRUE(SocketExists()) << "left behind";
  EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  Connect();  // the stale socket is replaced
  ASSERT_TRUE(Write(client, "mine"));
  EXPECT_EQ(Read(server, 8).first, "mine");
}

TEST_F(NamedPipe, DeletingANameRemovesOnlyALeftOverSocket) {
  // No socket exists yet, so deleting the name reports ERROR_FILE_NOT_FOUND.
  EXPECT_FALSE(DeleteFileW(kName));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  Connect();
  FILE_DISPOSITION_INFO disposition{TRUE};
  // Marking the client end for deletion succeeds, but closing it must not remove the socket while
  // the server instance lives.
  EXPECT_TRUE(SetFileInformationByHandle(client, FileDispositionInfo, &disposition, sizeof disposition));
  CloseHandle(client);
  client = nullptr;
  EXPECT_TRUE(SocketExists()) << "our own server still holds the name";
  EXPECT_FALSE(DeleteFileW(kName));
  EXPECT_TRUE(SocketExists());
  CloseHandle(server);
  server = nullptr;
  // Closing the last instance removes the socket.
  EXPECT_FALSE(SocketExists());

  ChildProcess holder(HelperProgram("pipe_peer"), {"hold", "Tests.Pipe"});
  std::string line;
  ASSERT_TRUE(holder.ReadLine(line));
  holder.Kill();
  holder.Wait();
  // The killed helper left its socket behind, and with no live server the name may now be deleted.
  EXPECT_TRUE(DeleteFileW(kName));
  EXPECT_FALSE(SocketExists());
}

TEST_F(NamedPipe, DisconnectEndsTheClientAndTheInstanceAcceptsAgain) {
  Connect();
  ASSERT_TRUE(Write(client, "unread"));
  // The connection drops even with "unread" pending: the client then sees ERROR_BROKEN_PIPE, and
  // the server end ERROR_PIPE_NOT_CONNECTED for reads and writes.
  EXPECT_TRUE(DisconnectNamedPipe(server));
  EXPECT_EQ(Read(client, 8).second, ERROR_BROKEN_PIPE);
  EXPECT_EQ(Read(server, 8).second, ERROR_PIPE_NOT_CONNECTED);
  EXPECT_FALSE(Write(server, "x"));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
  // The old client is closed here; the member is reassigned just below, so TearDown never sees
  // this value.
  CloseHandle(client);

  client = Client();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  ASSERT_TRUE(Write(client, "fresh"));
  EXPECT_EQ(Read(server, 8).first, "fresh") << "nothing of the old connection is left";

  HANDLE listening = Server(kMessageMode, 0);
  // An instance that never had a client reports ERROR_PIPE_LISTENING for a read and for
  // DisconnectNamedPipe.
  EXPECT_EQ(Read(listening, 8).second, ERROR_PIPE_LISTENING);
  EXPECT_FALSE(DisconnectNamedPipe(listening));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);
  CloseHandle(listening);
}

TEST_F(NamedPipe, DuplicateInThisProcessSharesTheEnd) {
  Connect();
  HANDLE copy = nullptr;
  // A duplicate in the same process is a new handle value for the same pipe end.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), server, GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  EXPECT_NE(copy, server);
  ASSERT_TRUE(Write(client, "0123456789"));
  // The copy shares the partly read message: the 4-byte read leaves 6 of 10 bytes, and the copy
  // reads them.
  EXPECT_EQ(Read(server, 4), std::make_pair(std::string("0123"), ERROR_MORE_DATA));
  EXPECT_EQ(Read(copy, 100), std::make_pair(std::string("456789"), DWORD{0}));
  DWORD flags = 0;
  ASSERT_TRUE(GetNamedPipeInfo(copy, &flags, nullptr, nullptr, nullptr));
  EXPECT_EQ(flags, PIPE_SERVER_END | PIPE_TYPE_MESSAGE);
  CloseHandle(copy);
}

TEST_F(NamedPipe, ClientInAnotherProcessProvesItsEndAndEchoes) {
  server = Server();
  ChildProcess peer(HelperProgram("pipe_peer"), {"echo", "Tests.Pipe"});
  // The result is not checked: the peer may connect before or during the call.
  ConnectNamedPipe(server, nullptr);
  std::string line;
  ASSERT_TRUE(peer.ReadLine(line));
  std::istringstream words(line);
  std::string ready;
  unsigned long long pipeValue = 0, fileValue = 0;
  // The helper prints its pipe and file handles as decimal values valid only in its own process.
  words >> ready >> pipeValue >> fileValue;
  ASSERT_EQ(ready, "ready");

  ULONG pid = 0;
  ASSERT_TRUE(GetNamedPipeClientProcessId(server, &pid));
  EXPECT_EQ(pid, static_cast<ULONG>(peer.Pid()));
  DWORD flags = 0, out = 0, in = 0, instances = 0;
  ASSERT_TRUE(GetNamedPipeInfo(server, &flags, &out, &in, &instances));
  EXPECT_EQ(flags, PIPE_SERVER_END | PIPE_TYPE_MESSAGE);
  EXPECT_EQ(out, 2048u);
  // out and maxInstances echo what Server passed: 2048 and PIPE_UNLIMITED_INSTANCES (255).
  EXPECT_EQ(instances, PIPE_UNLIMITED_INSTANCES);

  HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  HANDLE dup = nullptr;
  // A process handle without PROCESS_DUP_HANDLE cannot serve as the source of a duplication.
  EXPECT_FALSE(DuplicateHandle(limited, reinterpret_cast<HANDLE>(pipeValue), GetCurrentProcess(), &dup, 0, FALSE,
                               DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(limited);

  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
  ASSERT_NE(process, nullptr);
  // A value that is not one of the peer's handles fails with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(DuplicateHandle(process, reinterpret_cast<HANDLE>(40000), GetCurrentProcess(), &dup, 0, FALSE,
                               DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  HANDLE theirFile = nullptr;
  ASSERT_TRUE(DuplicateHandle(process, reinterpret_cast<HANDLE>(fileValue), GetCurrentProcess(), &theirFile, 0,
                              FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetFileType(theirFile), FILE_TYPE_DISK);
  // A disk file is not a pipe, so GetNamedPipeInfo on it fails.
  EXPECT_FALSE(GetNamedPipeInfo(theirFile, &flags, nullptr, nullptr, nullptr));
  CloseHandle(theirFile);

  HANDLE theirPipe = nullptr;
  ASSERT_TRUE(DuplicateHandle(process, reinterpret_cast<HANDLE>(pipeValue), GetCurrentProcess(), &theirPipe, 0,
                              FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetFileType(theirPipe), FILE_TYPE_PIPE);
  ASSERT_TRUE(GetNamedPipeInfo(theirPipe, &flags, nullptr, nullptr, nullptr));
  // The peer opened its end with CreateFileW, so the copy is a client end, and like every pipe
  // descriptor it is close-on-exec.
  EXPECT_EQ(flags & PIPE_SERVER_END, 0u);
  EXPECT_EQ(::fcntl(Platform::FdFromHandle(theirPipe), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Writing into their end reaches our end, as their own writes would.
  ASSERT_TRUE(Write(theirPipe, "through theirs"));
  EXPECT_EQ(Read(server, 64).first, "through theirs");
  CloseHandle(theirPipe);
  CloseHandle(process);

  // The echo helper reads a 4-byte length and then that many bytes, so each round sends the length
  // as one message and the data as another; 33554432 is 32 MiB.
  for (size_t size : {size_t{1}, size_t{33554432}}) {
    const std::string data = Pattern(size);
    ASSERT_TRUE(Write(server, LengthPrefix(static_cast<std::uint32_t>(size))));
    ASSERT_TRUE(Write(server, data));
    // The echo comes back as two messages too, the length first and then the data.
    EXPECT_EQ(Read(server, 4).first, LengthPrefix(static_cast<std::uint32_t>(size)));
    auto [echoed, error] = Read(server, static_cast<DWORD>(size));
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(echoed == data) << size;
  }
  CloseHandle(server);
  server = nullptr;
  // Closing the server breaks the peer's next read, so Echo returns 0 and the peer exits with it.
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(NamedPipe, AnonymousPipeCarriesMessagesBetweenItsEnds) {
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  EXPECT_EQ(GetFileType(writeEnd), FILE_TYPE_PIPE);
  DWORD flags = 99;
  ASSERT_TRUE(GetNamedPipeInfo(writeEnd, &flags, nullptr, nullptr, nullptr));
  // An anonymous pipe end reports as a byte-type client end.
  EXPECT_EQ(flags, PIPE_CLIENT_END | PIPE_TYPE_BYTE);
  ASSERT_TRUE(Write(writeEnd, "four"));
  ASSERT_TRUE(Write(writeEnd, "teen"));
  EXPECT_EQ(Read(readEnd, 4).first, "four") << "a read never runs past a message it did not need";
  EXPECT_EQ(Read(readEnd, 64).first, "teen");
  CloseHandle(writeEnd);
  // With the write end closed and nothing left, the read end sees ERROR_BROKEN_PIPE.
  EXPECT_EQ(Read(readEnd, 4).second, ERROR_BROKEN_PIPE);
  CloseHandle(readEnd);
}

TEST_F(NamedPipe, HandlesAreNeverInherited) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // bInheritHandle TRUE is ignored.
  server = Server(kMessageMode, FILE_FLAG_FIRST_PIPE_INSTANCE, &inherit);
  client = Client();
  ConnectNamedPipe(server, nullptr);
  HANDLE copy = nullptr;
  // Even a duplicate that asks for inheritance gets a close-on-exec descriptor.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), client, GetCurrentProcess(), &copy, 0, TRUE,
                              DUPLICATE_SAME_ACCESS));
  for (HANDLE h : {server, client, copy})
    EXPECT_EQ(::fcntl(Platform::FdFromHandle(h), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  CloseHandle(copy);
}

}  // namespace

namespace {

// Whether the thread's token, if any, is elevated, and its user's host id.
std::pair<bool, std::uint32_t> ThreadIdentity() {
  // OpenThreadToken fails when the thread is not impersonating; the pair is then {false,
  // 0xFFFFFFFF}, which callers read as no token.
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return {false, 0xFFFFFFFF};
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
  // The host user id behind the impersonation token.
  const auto uid = Platform::TokenFromHandle(token, TOKEN_QUERY)->uid;
  CloseHandle(token);
  return {elevation.TokenIsElevated != 0, uid};
}

// The client's identity comes from the credentials its connection was made with.
TEST_F(NamedPipe, ImpersonationTakesTheClientsAccount) {
  // Root is needed so the forked child can switch to uid 65534 before it connects.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Connect();
  ASSERT_TRUE(ImpersonateNamedPipeClient(server));
  // The test runs as root, so the client's token is elevated with uid 0.
  EXPECT_EQ(ThreadIdentity(), std::make_pair(true, 0u));
  ASSERT_TRUE(RevertToSelf());
  // After RevertToSelf the thread has no token, and OpenThreadToken fails with ERROR_NO_TOKEN.
  EXPECT_EQ(ThreadIdentity().second, 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  // A client end has no client to impersonate.
  EXPECT_FALSE(ImpersonateNamedPipeClient(client));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED) << "only a server end has a client";
  CloseHandle(std::exchange(client, nullptr));
  CloseHandle(std::exchange(server, nullptr));

  // A client of another account, connected by the plain socket.
  HANDLE listening = Server();
  // Next the root directory is made searchable and the socket world-writable, so a process of uid
  // 65534 can connect.
  ASSERT_NE(listening, INVALID_HANDLE_VALUE);
  ::chmod(root.Path().c_str(), 0755);
  ::chmod(SocketPath("tests.pipe").c_str(), 0666);
  int hold[2];
  // The hold pipe keeps the child alive and connected until the parent closes its write end, which
  // ends the child's read.
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(hold[1]);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = SocketPath("tests.pipe");
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The socket is made while still root, then the ids drop to 65534 before connect, so the peer
    // credentials the server sees are those of 65534.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // setgid must come before setuid, because once the uid is dropped the group can no longer be
    // changed; exit codes 10 and 11 tell the failed step apart.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    char byte;
    (void)!::read(hold[0], &byte, 1);  // until the test lets go
    ::_exit(0);
  }
  ::close(hold[0]);
  ConnectNamedPipe(listening, nullptr);
  ASSERT_TRUE(ImpersonateNamedPipeClient(listening));
  // An unprivileged client's token is not elevated and carries uid 65534.
  EXPECT_EQ(ThreadIdentity(), std::make_pair(false, 65534u));
  RevertToSelf();
  ::close(hold[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit status 0 shows the child switched ids, connected and then ran until released.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  CloseHandle(listening);
}

}  // namespace
