/*
 * Carries messages over a message-mode named pipe as frames: a 4-byte little-endian length, then
 * the serialized text, each sent as its own pipe message. Writes go through WriteToPipe, which
 * waits, or Post, which hands the frame over with a backlog limit and leaves the rest to Flush.
 * Reads go through Read, which blocks and grows its buffer, or Read(timeoutMs), which polls with
 * PeekNamedPipe. The handle sits in an atomic shared pointer, and storing null marks the
 * connection as ended: from then on writes are dropped or throw, and reads return an EOF message.
 * m_mutex is held by blocking writes and by reads, and CancelReadOperation uses it to tell whether
 * a reader may be about to wait.
 */
#include "messaging/named_pipe_channel.h"

#include <fmt/format.h>
#include <json/value.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "common/last_error_exception.h"
#include "common/logging.h"
#include "platform/core/clock.h"
#include "platform/ipc/named_pipe.h"

namespace Messaging {
namespace {

const Logging::Logger g_logger("Tarvex", "Msg");

// What is left of `timeoutMs` (scaled for tests) since `start`; 0 once it has passed.
DWORD Remaining(ULONGLONG start, int timeoutMs) {
  // A negative timeoutMs is clamped to 0, so Remaining returns 0 at once; unscaled, 500 ms with
  // 200 elapsed leaves 300.
  const ULONGLONG limit = Platform::ScaledMilliseconds(static_cast<DWORD>(std::max(timeoutMs, 0)));
  const ULONGLONG elapsed = GetTickCount64() - start;
  return elapsed >= limit ? 0 : static_cast<DWORD>(limit - elapsed);
}

// Sleeps until more arrives on the pipe, the peer goes, a cancel or the time-out.
void WaitForInput(HANDLE pipe, DWORD remaining, const std::string& label) {
  // Other errors throw; only ERROR_TIMEOUT returns quietly, and the caller's loop then throws its
  // own time-out.
  if (Platform::WaitForPipeInput(pipe, remaining)) return;
  const DWORD error = GetLastError();
  if (error == ERROR_TIMEOUT) return;  // the caller's clock decides
  Velqa::ThrowLastErrorException(error, label + ": PeekNamedPipe failed");
}

[[noreturn]] void ThrowTimeout(const std::string& label, int timeoutMs) {
  throw Velqa::last_error_exception(fmt::format("{}: Timeout after {}ms", label, timeoutMs), ERROR_TIMEOUT);
}

// The first read of a frame's text; later ones grow with what has arrived.
constexpr size_t kFirstReadStep = 64 * 1024;

// The two pipe messages of one frame, sent together: the 4-byte little-endian
// length, then the text.
struct Frame {
  explicit Frame(const std::string& text) {
    const auto size = static_cast<std::uint32_t>(text.size());
    // Least significant byte first: a text of 300 bytes (0x12C) gives the bytes 2C 01 00 00.
    for (int b = 0; b < 4; ++b) length[b] = static_cast<unsigned char>(size >> (8 * b));
    // Both buffers point into `length` and into `text`, which is why copying is deleted: a copy
    // would still point at the original's bytes. The text must outlive the frame.
    messages[0] = {length, sizeof length};
    messages[1] = {text.data(), size};
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  unsigned char length[4];
  Platform::PipeBuffer messages[2];
};

// Only these three errors make WriteFailed clear the handle and throw; they are taken to mean the
// peer has gone.
bool IsBrokenConnection(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

}  // namespace

NamedPipeChannel::NamedPipeChannel(HANDLE pipe, DWORD clientPid, std::shared_ptr<INamedPipeSecurity> clientCheck,
                                   std::unique_ptr<IMessageSerializer> serializer)
    : m_handle(Velqa::MakeWinHandle(pipe)),
      m_serializer(std::move(serializer)),
      m_clientPid(clientPid),
      m_clientCheck(std::move(clientCheck)) {}

void NamedPipeChannel::Write(const Message& message) {
  // Nothing is sent and no error is raised once the handle has been cleared; WriteText does the
  // same.
  if (!m_handle.load()) return;
  WriteToPipe(m_serializer->Serialize(message), MaxMessageSize);
}

void NamedPipeChannel::WriteText(const std::string& text) {
  if (!m_handle.load()) return;
  WriteToPipe(text, MaxMessageSize);
}

std::shared_ptr<Velqa::WinHandle> NamedPipeChannel::HandleToWrite(const std::string& text, size_t maxSize) {
  // The size is checked before the handle, so an oversize text throws even on a connection that
  // has already ended.
  if (text.size() > maxSize)
    throw std::system_error(static_cast<int>(ERROR_MESSAGE_EXCEEDS_MAX_SIZE), Platform::Win32Category(),
                            fmt::format("Message is too long, make sure it's less than {} bytes.", maxSize));
  auto handle = m_handle.load();
  if (!handle) throw std::system_error(static_cast<int>(ERROR_BROKEN_PIPE), Platform::Win32Category(), "The connection was broken.");
  return handle;
}

void NamedPipeChannel::WriteToPipe(const std::string& text, size_t maxSize) {
  // The lock is held over the whole frame, so the length and text of two blocking writes never
  // interleave.
  std::lock_guard lock(m_mutex);
  const auto handle = HandleToWrite(text, maxSize);
  const Frame frame(text);
  DWORD whole = 0;
  if (Platform::WritePipeMessages(handle->Get(), frame.messages, 2, &whole)) return;
  // The size logged is the header's (4) when `whole` is 0, and the text's otherwise.
  WriteFailed(GetLastError(), handle->Get(), frame.messages[std::min<DWORD>(whole, 1)].size);
}

// For errors other than a broken connection this only logs and returns, so the caller carries on
// as if the frame had gone.
void NamedPipeChannel::WriteFailed(DWORD error, HANDLE pipe, size_t size) {
  Logging::LogWarning(g_logger, "NamedPipeChannel::WriteToPipe failed. Error: {}, Handle: {}, ClientPID: {}, Size: {}",
                      error, pipe, m_clientPid, size);
  // Any other failure loses only this frame; the log line shows it.
  if (IsBrokenConnection(error)) {
    m_handle.store(nullptr);
    throw std::system_error(static_cast<int>(error), Platform::Win32Category(), "The connection was broken.");
  }
}

// Returns whether part of the frame was left waiting to be sent, and false when the handle is
// already gone. Post does not take m_mutex.
bool NamedPipeChannel::Post(const std::string& text, size_t backlogLimit) {
  if (!m_handle.load()) return false;
  const auto handle = HandleToWrite(text, MaxMessageSize);
  const Frame frame(text);
  BOOL backlogged = FALSE;
  if (Platform::PostPipeMessages(handle->Get(), frame.messages, 2, backlogLimit, &backlogged)) return backlogged;
  const DWORD error = GetLastError();
  // Past backlogLimit the peer counts as not reading; this throws without clearing the handle,
  // leaving the decision to drop to the caller.
  if (error == ERROR_NOT_ENOUGH_QUOTA)
    throw std::system_error(static_cast<int>(error), Platform::Win32Category(), "The peer does not read what it is sent.");
  WriteFailed(error, handle->Get(), text.size());
  return backlogged;
}

void NamedPipeChannel::Flush() {
  const auto handle = m_handle.load();
  if (!handle) return;
  if (Platform::FlushPipe(handle->Get())) return;
  const DWORD error = GetLastError();
  // A flush ended by CancelFlush's CancelIoEx fails with this error, and that is a normal end.
  if (error == ERROR_OPERATION_ABORTED) return;
  WriteFailed(error, handle->Get(), 0);
}

void NamedPipeChannel::CancelFlush() {
  if (const auto handle = m_handle.load()) CancelIoEx(handle->Get(), nullptr);
}

Message NamedPipeChannel::Read() {
  // Any failure in ReadBuffer yields empty text, and so does a zero-length frame; both read as
  // EOF.
  if (!m_handle.load()) return MakeEofMessage();
  const std::string text = ReadBuffer();
  if (text.empty()) return MakeEofMessage();
  Message message = m_serializer->Deserialize(text);
  // Every message read here is stamped with the connecting client's process id.
  message.clientPid = m_clientPid;
  return message;
}

std::string NamedPipeChannel::ReadBuffer() {
  std::lock_guard lock(m_mutex);
  const auto handle = m_handle.load();
  if (!handle) return {};
  unsigned char header[4] = {};
  if (!ReadFromPipe(handle->Get(), header, sizeof header)) return {};
  // header[3] is widened before the shift by 24, so a high byte at or above 0x80 does not overflow
  // a signed int.
  const std::uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
  // An oversize announcement is not read at all; Read turns the empty result into EOF.
  if (length > MaxMessageSize) {
    Logging::LogWarning(g_logger, "NamedPipeChannel::ReadBuffer message size {} exceeds max size {}. ClientPID: {}",
                        length, MaxMessageSize, m_clientPid);
    return {};
  }
  // The text grows as its bytes arrive, so a length announced and never sent
  // costs nothing; one ReadFile per step, each step as large as what came so far.
  std::string text;
  size_t got = 0;
  while (got < length) {
    // For a length of 200000 the steps are 65536, 65536 and 68928: each step is at least
    // kFirstReadStep and at most what has arrived so far.
    const size_t step = std::min<size_t>(length - got, std::max(got, kFirstReadStep));
    text.resize(got + step);
    DWORD read = 0;
    const bool whole = ReadFile(handle->Get(), text.data() + got, static_cast<DWORD>(step), &read, nullptr);
    const DWORD error = whole ? ERROR_SUCCESS : GetLastError();
    got += read;
    // ERROR_MORE_DATA means the pipe message goes on past this step. Once the announced length is
    // reached, more data means the message is longer than its header said, and that fails too.
    if (!whole && (error != ERROR_MORE_DATA || got >= length)) {
      ReadFailed(error, handle->Get(), length);
      return {};
    }
    // A successful ReadFile means the pipe message has ended.
    if (whole) break;  // the text was shorter than announced: what came is all there is
  }
  text.resize(got);
  return text;
}

bool NamedPipeChannel::ReadFromPipe(HANDLE pipe, void* buffer, DWORD length) {
  DWORD read = 0;
  if (ReadFile(pipe, buffer, length, &read, nullptr)) return true;
  ReadFailed(GetLastError(), pipe, length);
  return false;
}

void NamedPipeChannel::ReadFailed(DWORD error, HANDLE pipe, DWORD size) {
  Logging::LogWarning(g_logger, "NamedPipeChannel::ReadFromPipe failed. Error: {}, Handle: {}, ClientPID: {}, Size: {}",
                      error, pipe, m_clientPid, size);
  // The error is set again after logging, so the caller's GetLastError still sees the pipe's
  // error.
  SetLastError(error);
}

// Every exception becomes an EOF message whose reason names the failure.
Message NamedPipeChannel::Read(int timeoutMs) {
  if (!m_handle.load()) return MakeEofMessage("The handle is invalid");
  try {
    const std::string text = DoReadBuffer(timeoutMs);
    if (text.empty()) return MakeEofMessage("Failed to read buffer");
    Message message = m_serializer->Deserialize(text);
    message.clientPid = m_clientPid;
    return message;
  } catch (const std::system_error& e) {
    return MakeEofMessage(fmt::format("Failed to read buffer, error code={}", e.what()));
  } catch (const Json::LogicError& e) {
    return MakeEofMessage(fmt::format("Failed to read buffer, logic error={}", e.what()));
  } catch (const std::exception& e) {
    return MakeEofMessage(fmt::format("Failed to read buffer, error={}", e.what()));
  }
}

std::string NamedPipeChannel::DoReadBuffer(int timeoutMs) {
  std::lock_guard lock(m_mutex);
  const auto handle = m_handle.load();
  if (!handle) throw Velqa::last_error_exception("DoReadBuffer: the handle is invalid", ERROR_INVALID_HANDLE);
  const ULONGLONG start = GetTickCount64();
  unsigned char header[4] = {};
  ReadPipeWithTimeout(handle->Get(), header, sizeof header, timeoutMs, "DoReadBuffer size");
  // The same decoding as in ReadBuffer, widening the high byte first.
  const std::uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
  if (length > MaxMessageSize)
    throw Velqa::last_error_exception(
        fmt::format("DoReadBuffer: message size {} exceeds maximum {}", length, MaxMessageSize),
        ERROR_MESSAGE_EXCEEDS_MAX_SIZE);
  // Unlike ReadBuffer, the full announced length is allocated before any of the text arrives.
  std::string text(length, '\0');
  const auto elapsed = static_cast<int>(std::min<ULONGLONG>(GetTickCount64() - start, INT32_MAX));
  // One time-out covers header and text: with 1000 ms and 300 spent on the header, the text gets
  // 700, and 0 left makes it throw before reading.
  const int remaining = std::max(timeoutMs - elapsed, 0);
  ReadPipeWithTimeout(handle->Get(), text.data(), length, remaining, "DoReadBuffer payload");
  return text;
}

// Calls already running hold their own copy from load(), so they finish on the old handle.
void NamedPipeChannel::Close() { m_handle.store(nullptr); }

void NamedPipeChannel::CancelReadOperation() {
  const auto handle = m_handle.load();
  if (!handle) return;
  for (;;) {
    // ERROR_NOT_FOUND means there was no pending I/O to cancel; any other failure is logged and
    // given up.
    if (CancelIoEx(handle->Get(), nullptr)) return;
    const DWORD error = GetLastError();
    if (error != ERROR_NOT_FOUND) {
      Logging::LogWarning(g_logger, "NamedPipeChannel::CancelReadOperation: CancelIoEx failed. Error: {}, ClientPID: {}",
                          error, m_clientPid);
      return;
    }
    // Nothing is waiting yet. A call that holds the lock may have taken the
    // handle and be about to wait on it: cancel again until it waits or ends.
    if (m_mutex.try_lock()) {
      Logging::LogDebug(g_logger,
                        "NamedPipeChannel::CancelReadOperation: no pending I/O, closing handle to unblock reader. "
                        "ClientPID: {}",
                        m_clientPid);
      m_handle.store(nullptr);
      m_mutex.unlock();
      return;
    }
    std::this_thread::yield();
  }
}

void ReadPipeWithTimeout(HANDLE pipe, void* buffer, DWORD length, int timeoutMs, const std::string& label) {
  // The time-out is checked before each peek, so timeoutMs 0 throws even when the bytes are
  // already there.
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const DWORD remaining = Remaining(start, timeoutMs);
    if (remaining == 0) ThrowTimeout(label, timeoutMs);
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
      Velqa::ThrowLastErrorException(label + ": PeekNamedPipe failed");
    // ReadFile is called only once all `length` bytes are waiting, so it cannot block past the
    // deadline.
    if (available >= length) {
      DWORD read = 0;
      if (!ReadFile(pipe, buffer, length, &read, nullptr)) Velqa::ThrowLastErrorException(label + ": ReadFile failed");
      return;
    }
    WaitForInput(pipe, remaining, label);
  }
}

DWORD ReadPipeMessageWithTimeout(HANDLE pipe, void* buffer, DWORD bufferSize, DWORD minimumSize, int timeoutMs,
                                 const std::string& label) {
  DWORD flags = 0;
  if (!GetNamedPipeInfo(pipe, &flags, nullptr, nullptr, nullptr))
    Velqa::ThrowLastErrorException(label + ": GetNamedPipeInfo failed");
  // Byte-mode pipes are refused: the check on bytes left in the current message needs message
  // boundaries.
  if ((flags & PIPE_TYPE_MESSAGE) == 0)
    throw Velqa::last_error_exception(label + ": Pipe is not a message-mode pipe", ERROR_INVALID_FUNCTION);
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const DWORD remaining = Remaining(start, timeoutMs);
    if (remaining == 0) ThrowTimeout(label, timeoutMs);
    DWORD available = 0, leftInMessage = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, &leftInMessage))
      Velqa::ThrowLastErrorException(label + ": PeekNamedPipe failed");
    // Reads once the current message has at least minimumSize bytes left, and returns how many
    // bytes ReadFile delivered.
    if (available > 0 && leftInMessage >= minimumSize) {
      DWORD read = 0;
      if (!ReadFile(pipe, buffer, bufferSize, &read, nullptr)) Velqa::ThrowLastErrorException(label + ": ReadFile failed");
      return read;
    }
    WaitForInput(pipe, remaining, label);
  }
}

}  // namespace Messaging
