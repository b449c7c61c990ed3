#pragma once
// Transport of framed messages over one connection end.

#include <string>

#include "messaging/message.h"

namespace Messaging {

class IChannel {
 public:
  virtual ~IChannel() = default;
  virtual void Write(const Message& message) = 0;
  // Blocks for one message; the EOF control message when closed or failed.
  virtual Message Read() = 0;
  virtual void Close() = 0;
  // Makes a read blocked in another thread return.
  virtual void CancelReadOperation() = 0;
  // As Read over the whole frame within timeoutMs; never throws, every failure
  // is the EOF control message with the reason in its payload's "error".
  virtual Message Read(int timeoutMs) = 0;
  // As Write for a message already in its text form, so that one text can go
  // to many connections.
  virtual void WriteText(const std::string& text) = 0;
  // As WriteText, but never waits for the peer to read: what cannot go out at
  // once stays in the channel's backlog until Flush sends it. True when
  // something waits there. Fails with system error 1816 when the backlog
  // already holds bytes and would grow past `backlogLimit`. A channel whose
  // writes never wait has no backlog.
  virtual bool Post(const std::string& text, size_t backlogLimit) {
    (void)backlogLimit;
    WriteText(text);
    return false;
  }
  // Sends the backlog, waiting for the peer as long as it takes.
  virtual void Flush() {}
  // Makes a Flush waiting in another thread return.
  virtual void CancelFlush() {}
};

}  // namespace Messaging
