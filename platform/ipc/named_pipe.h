#pragma once
// Named pipes. "\\.\pipe\NAME" is a Unix stream socket at run/pipes/NAME of the
// system root (the name lower-cased, as pipe names ignore case). One pipe
// instance is one accepted connection. Every WriteFile is one message on the
// wire: a 4-byte little-endian length, then the bytes; reads, PeekNamedPipe
// and ERROR_MORE_DATA follow those boundaries. A socket is the server end when
// its local address is a bound name. Pipe handles are never inherited, and no
// write on a pipe ever raises SIGPIPE.

#include <memory>

#include "platform/core/handles.h"

inline constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
inline constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
inline constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;

inline constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
inline constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
inline constexpr DWORD PIPE_WAIT = 0x00000000;
inline constexpr DWORD PIPE_NOWAIT = 0x00000001;
inline constexpr DWORD PIPE_ACCEPT_REMOTE_CLIENTS = 0x00000000;
inline constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x00000008;
inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

// GetNamedPipeInfo flags, beside the PIPE_TYPE_* bit.
inline constexpr DWORD PIPE_CLIENT_END = 0x00000000;
inline constexpr DWORD PIPE_SERVER_END = 0x00000001;

// Only blocking (PIPE_WAIT, no FILE_FLAG_OVERLAPPED) pipes. The first instance
// of a name binds its socket; FILE_FLAG_FIRST_PIPE_INSTANCE, or any instance
// while another process serves the name, fails with ERROR_ACCESS_DENIED. A
// socket left behind by a process that died is replaced. The socket gets the
// permissions of the security attributes (owner only without a descriptor);
// their inherit flag is ignored.
HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeOut, LPSECURITY_ATTRIBUTES securityAttributes);
// Waits for a client. FALSE with ERROR_PIPE_CONNECTED (535) when the client
// came before the call: the instance is connected all the same. When the
// process has no descriptor left for it, the client is closed at once and the
// call fails with ERROR_TOO_MANY_OPEN_FILES; the instance still listens.
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);
// Ends the instance's connection; the instance can accept again.
BOOL DisconnectNamedPipe(HANDLE pipe);
// Copies without consuming. Counts only messages that have arrived whole on a
// message-type pipe; bytesLeftThisMessage is 0 on a byte-type pipe.
BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, LPDWORD totalBytesAvail,
                   LPDWORD bytesLeftThisMessage);
BOOL GetNamedPipeInfo(HANDLE pipe, LPDWORD flags, LPDWORD outBufferSize, LPDWORD inBufferSize,
                      LPDWORD maxInstances);
// The process that connected to this server end, from the peer credentials of
// its connection.
BOOL GetNamedPipeClientProcessId(HANDLE pipe, PULONG clientProcessId);
// The calling thread acts as the client of this server end, whose identity the
// peer credentials of its connection give; RevertToSelf ends it.
BOOL ImpersonateNamedPipeClient(HANDLE pipe);
// An anonymous pipe: two connected ends without a name, of byte type. What is
// written to either end is read from the other. Never inherited.
BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES pipeAttributes, DWORD size);
// Makes every blocking call on the handle (in any thread) fail with
// ERROR_OPERATION_ABORTED; ERROR_NOT_FOUND when none is pending.
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);

namespace Platform {

// One pipe message of a gathered write.
struct PipeBuffer {
  const void* data;
  DWORD size;
};

// Writes each buffer as its own pipe message, as that many WriteFile calls
// would, but in one system call where the pipe has room, and with no other
// writer's message between them. At most 8 messages. `whole` (may be null)
// receives how many messages left completely, also on failure.
BOOL WritePipeMessages(HANDLE pipe, const PipeBuffer* messages, DWORD count, DWORD* whole);

// As WritePipeMessages, but never waits for the reader: what the pipe has no
// room for now stays in the pipe end's backlog, ahead of every later write,
// until FlushPipe sends it; `backlogged` (may be null) says whether anything
// waits there. While the backlog holds anything, messages that would make it
// exceed `backlogLimit` bytes are refused with ERROR_NOT_ENOUGH_QUOTA and
// nothing of them is kept; into an empty backlog any message goes.
BOOL PostPipeMessages(HANDLE pipe, const PipeBuffer* messages, DWORD count, size_t backlogLimit, BOOL* backlogged);
// Sends the backlog, waiting for room as long as it takes; CancelIoEx ends
// the wait with ERROR_OPERATION_ABORTED.
BOOL FlushPipe(HANDLE pipe);

// Waits until bytes arrive on the pipe beyond what reads and peeks have taken
// in already (look with PeekNamedPipe first), the peer hangs up, or the pipe
// is disconnected: TRUE. FALSE with ERROR_TIMEOUT once `milliseconds` pass
// (INFINITE never), ERROR_OPERATION_ABORTED when CancelIoEx ends the wait.
BOOL WaitForPipeInput(HANDLE pipe, DWORD milliseconds);

// A pipe object for a connected Unix stream socket that came from elsewhere
// (another process's handle); null when the descriptor is no such socket.
std::shared_ptr<HandleObject> AdoptPipeSocket(int fd);

}  // namespace Platform
