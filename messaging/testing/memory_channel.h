#pragma once
// An in-process stand-in for a pipe connection: texts travel through queues,
// serialized as on the wire, and a closed end behaves like a broken pipe.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "messaging/channel.h"
#include "messaging/json_message_serializer.h"
#include "platform/core/last_error.h"

namespace Messaging::Testing {

// One direction of a connection.
struct MemoryPipe {
  std::mutex mutex;
  std::condition_variable signal;
  std::deque<std::string> texts;
  bool readerGone = false;
  bool writerGone = false;
};

// Reads from `in` and writes to `out`; either may be absent.
class MemoryChannel : public IChannel {
 public:
  MemoryChannel(std::shared_ptr<MemoryPipe> in, std::shared_ptr<MemoryPipe> out, std::uint32_t clientPid = 0)
      : m_in(std::move(in)), m_out(std::move(out)), m_clientPid(clientPid) {}
  ~MemoryChannel() override { Close(); }

  void Write(const Message& message) override {
    if (!m_out) return;
    WriteText(m_writeSerializer.Serialize(message));
  }

  void WriteText(const std::string& text) override {
    if (!m_out) return;
    std::lock_guard writing(m_writeMutex);  // frames stay whole, as the pipe channel keeps them
    {
      std::lock_guard lock(m_out->mutex);
      if (m_out->writerGone) return;
      if (m_out->readerGone) {
        m_out->writerGone = true;
        throw std::system_error(std::error_code(ERROR_NO_DATA, Platform::Win32Category()), "The connection was broken.");
      }
      m_out->texts.push_back(text);
    }
    // After the unlock: a reader woken under the lock would only block on it again.
    m_out->signal.notify_all();
  }

  Message Read() override { return ReadUntil(std::chrono::steady_clock::time_point::max()); }

  Message Read(int timeoutMs) override {
    try {
      return ReadUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
    } catch (const std::exception& e) {
      return MakeEofMessage(std::string("Failed to read buffer, error=") + e.what());
    }
  }

  void Close() override {
    Shut(m_in, &MemoryPipe::readerGone);
    Shut(m_out, &MemoryPipe::writerGone);
  }

  void CancelReadOperation() override { Shut(m_in, &MemoryPipe::readerGone); }

  // Puts a raw text on the wire, as a misbehaving peer would.
  static void Inject(MemoryPipe& pipe, std::string text) {
    std::lock_guard lock(pipe.mutex);
    pipe.texts.push_back(std::move(text));
    pipe.signal.notify_all();
  }

 private:
  static void Shut(const std::shared_ptr<MemoryPipe>& pipe, bool MemoryPipe::*flag) {
    if (!pipe) return;
    std::lock_guard lock(pipe->mutex);
    pipe.get()->*flag = true;
    pipe->signal.notify_all();
  }

  Message ReadUntil(std::chrono::steady_clock::time_point deadline) {
    if (!m_in) return MakeEofMessage();
    std::string text;
    {
      std::unique_lock lock(m_in->mutex);
      auto ready = [this] { return m_in->readerGone || !m_in->texts.empty() || m_in->writerGone; };
      if (deadline == std::chrono::steady_clock::time_point::max())
        m_in->signal.wait(lock, ready);
      else if (!m_in->signal.wait_until(lock, deadline, ready))
        throw std::system_error(std::error_code(ERROR_TIMEOUT, Platform::Win32Category()), "Timeout");
      if (m_in->readerGone || m_in->texts.empty()) return MakeEofMessage();
      text = std::move(m_in->texts.front());
      m_in->texts.pop_front();
    }
    Message message = m_readSerializer.Deserialize(text);
    message.clientPid = m_clientPid;
    return message;
  }

  std::shared_ptr<MemoryPipe> m_in;
  std::shared_ptr<MemoryPipe> m_out;
  std::uint32_t m_clientPid;
  std::mutex m_writeMutex;
  JsonMessageSerializer m_writeSerializer;
  JsonMessageSerializer m_readSerializer;
};

}  // namespace Messaging::Testing
