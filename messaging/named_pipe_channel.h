#pragma once
// A channel over one pipe handle: each message is a frame of two pipe writes,
// a 4-byte little-endian length and then that many bytes of message text.

#include <memory>
#include <mutex>
#include <string>

#include "common/scoped.h"
#include "messaging/channel.h"
#include "messaging/message_serializer.h"
#include "messaging/named_pipe_security.h"

namespace Messaging {

class NamedPipeChannel : public IChannel {
 public:
  // Takes the pipe handle over (closed with CloseHandle when the last user lets go).
  NamedPipeChannel(HANDLE pipe, DWORD clientPid, std::shared_ptr<INamedPipeSecurity> clientCheck,
                   std::unique_ptr<IMessageSerializer> serializer);

  // A closed channel ignores the write. Fails with system error 4336 for a text
  // over MaxMessageSize, and with 109, 232 or 233 "The connection was broken."
  // when the peer is gone (the channel closes itself).
  void Write(const Message& message) override;
  // A text that does not deserialize throws the serializer's error.
  Message Read() override;
  void Close() override;
  void CancelReadOperation() override;
  Message Read(int timeoutMs) override;
  void WriteText(const std::string& text) override;
  bool Post(const std::string& text, size_t backlogLimit) override;
  void Flush() override;
  void CancelFlush() override;

 private:
  // The handle a text goes to; throws for a text over maxSize or a closed channel.
  std::shared_ptr<Velqa::WinHandle> HandleToWrite(const std::string& text, size_t maxSize);
  // Logs a failed write and throws when the peer is gone (the channel closes).
  void WriteFailed(DWORD error, HANDLE pipe, size_t size);
  std::string ReadBuffer();
  bool ReadFromPipe(HANDLE pipe, void* buffer, DWORD length);
  // Logs a failed read and leaves its error as the thread's last error.
  void ReadFailed(DWORD error, HANDLE pipe, DWORD size);
  void WriteToPipe(const std::string& text, size_t maxSize);
  std::string DoReadBuffer(int timeoutMs);

  // The pipe handle, replaced as a whole: every call works on its own snapshot,
  // and an empty holder is a closed channel. Its lock is held only to copy or
  // swap the pointer, never across a call.
  class HandleHolder {
   public:
    explicit HandleHolder(std::shared_ptr<Velqa::WinHandle> handle) : m_handle(std::move(handle)) {}
    std::shared_ptr<Velqa::WinHandle> load() const {
      std::lock_guard lock(m_mutex);
      return m_handle;
    }
    void store(std::shared_ptr<Velqa::WinHandle> handle) {
      std::lock_guard lock(m_mutex);
      m_handle.swap(handle);  // the old one goes after the lock is released
    }

   private:
    mutable std::mutex m_mutex;
    std::shared_ptr<Velqa::WinHandle> m_handle;
  };

  HandleHolder m_handle;
  std::mutex m_mutex;  // one framed read or write at a time; held through a blocking read
  std::unique_ptr<IMessageSerializer> m_serializer;
  DWORD m_clientPid;
  std::shared_ptr<INamedPipeSecurity> m_clientCheck;
};

// Sleeps on the pipe until `length` bytes are available, then reads them with
// one ReadFile; a cancel of the pipe's I/O or its disconnection ends the wait. Throws Velqa::last_error_exception whose text starts with the label
// (1460 "<label>: Timeout after <n>ms").
void ReadPipeWithTimeout(HANDLE pipe, void* buffer, DWORD length, int timeoutMs, const std::string& label);
// For message pipes: waits likewise until a message of at least minimumSize bytes has
// arrived and reads it with one ReadFile of bufferSize; returns the bytes read.
// A byte-type pipe fails at once with error 1.
DWORD ReadPipeMessageWithTimeout(HANDLE pipe, void* buffer, DWORD bufferSize, DWORD minimumSize, int timeoutMs,
                                 const std::string& label);

}  // namespace Messaging
