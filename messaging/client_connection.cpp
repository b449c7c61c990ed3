#include "messaging/client_connection.h"

#include <algorithm>

#include "common/last_error_exception.h"
#include "common/scoped.h"
#include "messaging/json_message_serializer.h"
#include "messaging/named_pipe_channel.h"
#include "platform/core/clock.h"
#include "platform/files/file.h"
#include "platform/ipc/named_pipe.h"

namespace Messaging {
namespace {

void WriteLittleEndian(HANDLE pipe, std::uint64_t value, DWORD size) {
  unsigned char bytes[8];
  for (DWORD i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  DWORD written = 0;
  if (!WriteFile(pipe, bytes, size, &written, nullptr))
    Velqa::ThrowLastErrorException("ConnectToServer: Failed to send the connection proof");
}

// The server's verdict, or the reason it did not come: a server that stayed
// silent for the whole wait is told apart from one that refused.
[[noreturn]] void Refused(const Message& message, bool waitedInFull) {
  std::string reason = "the server refused the connection";
  if (IsEofMessage(message) && message.payload.isObject() && message.payload["error"].isString())
    reason = message.payload["error"].asString();
  throw Velqa::last_error_exception("ConnectToServer: Handshake failed: " + reason,
                                    waitedInFull ? ERROR_TIMEOUT : ERROR_CONNECTION_ABORTED);
}

// One message of the handshake, and whether the wait for it took the whole
// time-out. The wait for its first bytes goes in slices, between which it looks
// whether the server closed `pipe`: a server that refuses a connection before
// its Hello says so only by closing it. Once bytes are there the message is
// read whole, within a time-out of its own: a read cut at a slice's end would
// lose its frame and take the next one's text for a length.
Message ReadHandshake(IChannel& reading, HANDLE replies, HANDLE pipe, int timeoutMs, bool& waitedInFull) {
  const ULONGLONG start = GetTickCount64();
  const ULONGLONG limit = Platform::ScaledMilliseconds(static_cast<DWORD>(std::max(timeoutMs, 0)));
  const DWORD slice = static_cast<DWORD>(std::max<ULONGLONG>(limit / 100, 1));
  waitedInFull = false;
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(replies, nullptr, 0, nullptr, &available, nullptr) || available > 0) break;
    const ULONGLONG elapsed = GetTickCount64() - start;
    if (elapsed >= limit) {
      waitedInFull = true;
      return MakeEofMessage("Timeout after " + std::to_string(timeoutMs) + "ms waiting for the server");
    }
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && GetLastError() == ERROR_BROKEN_PIPE)
      return MakeEofMessage("the server closed the connection");
    if (!Platform::WaitForPipeInput(replies, static_cast<DWORD>(std::min<ULONGLONG>(slice, limit - elapsed))) &&
        GetLastError() != ERROR_TIMEOUT)
      break;  // the read below gives the reason
  }
  Message message = reading.Read(timeoutMs);
  waitedInFull = IsEofMessage(message) && GetTickCount64() - start >= limit;
  return message;
}

}  // namespace

std::shared_ptr<Messenger> ConnectToServer(const std::wstring& pipeName, const std::string& clientSdkVersion,
                                           int timeoutMs) {
  auto channels = ConnectChannels(pipeName, clientSdkVersion, timeoutMs);
  return std::make_shared<Messenger>(std::move(channels.reading), std::move(channels.writing));
}

ClientChannels ConnectChannels(const std::wstring& pipeName, const std::string& clientSdkVersion, int timeoutMs) {
  HANDLE pipe = CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) Velqa::ThrowLastErrorException("ConnectToServer: The pipe could not be opened");
  auto writing = std::make_shared<NamedPipeChannel>(pipe, 0, nullptr, std::make_unique<JsonMessageSerializer>());

  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0))
    Velqa::ThrowLastErrorException("ConnectToServer: The reply pipe could not be made");
  auto reading = std::make_shared<NamedPipeChannel>(readEnd, 0, nullptr, std::make_unique<JsonMessageSerializer>());
  // Our copy of the server's end goes once the server holds its own, so that the
  // server's going away reads as the end of the pipe.
  Velqa::OnScopeExit closeWriteEnd([&writeEnd] {
    if (writeEnd) CloseHandle(std::exchange(writeEnd, nullptr));
  });

  WriteLittleEndian(pipe, GetCurrentProcessId(), 4);
  WriteLittleEndian(pipe, reinterpret_cast<std::uintptr_t>(writeEnd), 8);

  bool waitedInFull = false;
  const Message hello = ReadHandshake(*reading, readEnd, pipe, timeoutMs, waitedInFull);
  if (!IsHelloMessage(hello) || !hello.payload.isObject()) Refused(hello, waitedInFull);
  CloseHandle(std::exchange(writeEnd, nullptr));

  Message answer = MakeHelloMessage(hello.payload["token"].asString());
  answer.payload["protocol_version"] = kProtocolVersion;
  answer.payload["client_sdk_version"] = clientSdkVersion;
  writing->Write(answer);
  const Message verdict = ReadHandshake(*reading, readEnd, pipe, timeoutMs, waitedInFull);
  if (!IsAcceptMessage(verdict)) Refused(verdict, waitedInFull);
  return {std::move(reading), std::move(writing), pipe};
}

}  // namespace Messaging
