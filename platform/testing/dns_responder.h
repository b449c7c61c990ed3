#pragma once
// A DNS responder on an ephemeral 127.0.0.1 UDP port for tests of DNS clients:
// it answers A queries for the names it was given, NXDOMAIN for every other
// name, and counts the queries it saw.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Platform::Testing {

class DnsResponder {
 public:
  // name (lower case, no trailing dot) -> IPv4 address text
  explicit DnsResponder(std::map<std::string, std::string> names) : m_names(std::move(names)) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("DNS responder socket");
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~DnsResponder() {
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
  }
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  unsigned short Port() const { return m_port; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }
  int Queries() const { return m_queries; }
  // Names queried, lower case, in order.
  std::vector<std::string> Asked() const {
    std::lock_guard lock(m_lock);
    return m_asked;
  }

 private:
  void Serve() {
    while (!m_stop) {
      pollfd wait{m_fd, POLLIN, 0};
      if (::poll(&wait, 1, 50) != 1) continue;
      unsigned char query[512];
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t got = ::recvfrom(m_fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (got < 12) continue;
      ++m_queries;
      // The question: labels up to the zero byte, then type and class.
      std::string name;
      size_t at = 12;
      while (at < static_cast<size_t>(got) && query[at] != 0) {
        const size_t label = query[at++];
        if (!name.empty()) name += '.';
        for (size_t i = 0; i < label && at < static_cast<size_t>(got); ++i)
          name += static_cast<char>(std::tolower(query[at++]));
      }
      const size_t questionEnd = at + 5;
      if (questionEnd > static_cast<size_t>(got)) continue;
      {
        std::lock_guard lock(m_lock);
        m_asked.push_back(name);
      }
      std::string reply(reinterpret_cast<const char*>(query), questionEnd);
      reply[2] = static_cast<char>(0x81);  // a response to a recursive query
      const auto found = m_names.find(name);
      in_addr ip{};
      const bool known = found != m_names.end() && inet_pton(AF_INET, found->second.c_str(), &ip) == 1;
      reply[3] = static_cast<char>(known ? 0x80 : 0x83);  // recursion available; NXDOMAIN when unknown
      reply[4] = 0, reply[5] = 1;                          // one question
      reply[6] = 0, reply[7] = known ? 1 : 0;              // answers
      reply[8] = reply[9] = reply[10] = reply[11] = 0;
      if (known) {
        // A pointer to the question's name, type A, class IN, TTL 60, four bytes.
        const unsigned char answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        reply.append(reinterpret_cast<const char*>(answer), sizeof answer);
        reply.append(reinterpret_cast<const char*>(&ip.s_addr), 4);
      }
      ::sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  }

  const std::map<std::string, std::string> m_names;
  int m_fd = -1;
  unsigned short m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_queries{0};
  mutable std::mutex m_lock;
  std::vector<std::string> m_asked;
  std::thread m_thread;
};

}  // namespace Platform::Testing
