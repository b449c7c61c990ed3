/*
 * Frames JSON objects as single datagrams. Send writes one compact object per call, and Receive
 * waits for, reads and parses exactly one.
 */
#include "platform/services/service_channel.h"

#include <json/json.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace Platform::ServiceChannel {

bool Send(int fd, const Json::Value& message) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::string text = Json::writeString(builder, message);
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a short send is reported
    // as EMSGSIZE because a message must go whole.
    const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(text.size())) return true;
    if (sent < 0 && errno == EINTR) continue;
    if (sent >= 0) errno = EMSGSIZE;
    return false;
  }
}

bool Receive(int fd, Json::Value& message, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      // The remaining time is recomputed after each interruption: with 30000 ms and an interrupt
      // at 12000 ms, poll waits 18000.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd item{fd, POLLIN, 0};
    const int ready = ::poll(&item, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    // Peeking with MSG_TRUNC gives the datagram's full length without taking it, so the buffer
    // fits exactly; zero means the peer closed.
    const ssize_t size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (size < 0 && errno == EINTR) continue;
    if (size <= 0) {
      if (size == 0) errno = ECONNRESET;
      return false;
    }
    std::string text(static_cast<size_t>(size), '\0');
    if (::recv(fd, text.data(), text.size(), 0) != size) return false;
    Json::CharReaderBuilder builder;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Valid JSON that is not an object is rejected as well.
    if (!reader->parse(text.data(), text.data() + text.size(), &message, &errors) || !message.isObject()) {
      errno = EPROTO;
      return false;
    }
    return true;
  }
}

}  // namespace Platform::ServiceChannel
