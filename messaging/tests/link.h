#pragma once
// Both ends of one connection over a chosen transport, for messenger and
// dispatcher tests.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "messaging/channel.h"
#include "messaging/json_message_serializer.h"
#include "messaging/named_pipe_channel.h"
#include "messaging/testing/memory_channel.h"
#include "platform/files/file.h"
#include "platform/ipc/named_pipe.h"

namespace Messaging::Testing {

enum class Transport { Memory, NamedPipe };

inline std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  switch (info.param) {
    case Transport::Memory: return "Memory";
    case Transport::NamedPipe: return "NamedPipe";
  }
  return "Unknown";
}

struct Link {
  // One side; what it reads is stamped with `clientPid`.
  std::shared_ptr<IChannel> reading, writing;
  // The other side.
  std::shared_ptr<IChannel> peerReading, peerWriting;
  // Puts a raw text on the wire towards `reading`.
  std::function<void(const std::string&)> inject;
};

// The server and client ends of one fresh pipe connection; needs a system root.
inline std::pair<HANDLE, HANDLE> ConnectedPipe() {
  static std::atomic<int> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\Messaging.Tests." + std::to_wstring(++counter);
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, PIPE_UNLIMITED_INSTANCES, 2048, 2048,
                                   0, nullptr);
  if (server == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateNamedPipeW failed");
  HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (client == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFileW on the pipe failed");
  ConnectNamedPipe(server, nullptr);
  return {server, client};
}

inline Link MakeLink(Transport transport, std::uint32_t clientPid = 4242) {
  switch (transport) {
    case Transport::Memory: {
      auto toSide = std::make_shared<MemoryPipe>();
      auto toPeer = std::make_shared<MemoryPipe>();
      return {std::make_shared<MemoryChannel>(toSide, nullptr, clientPid),
              std::make_shared<MemoryChannel>(nullptr, toPeer),
              std::make_shared<MemoryChannel>(toPeer, nullptr),
              std::make_shared<MemoryChannel>(nullptr, toSide),
              [toSide](const std::string& text) { MemoryChannel::Inject(*toSide, text); }};
    }
    case Transport::NamedPipe:
      break;
  }
  // Two pipes, one per direction, as a served connection has them.
  auto [toSideServer, toSideClient] = ConnectedPipe();
  auto [toPeerServer, toPeerClient] = ConnectedPipe();
  auto channel = [](HANDLE pipe, std::uint32_t pid) {
    return std::make_shared<NamedPipeChannel>(pipe, pid, nullptr, std::make_unique<JsonMessageSerializer>());
  };
  return {channel(toSideServer, clientPid), channel(toPeerClient, 0), channel(toPeerServer, 0),
          channel(toSideClient, 0), [toSideClient](const std::string& text) {
            // One frame written past the channel: the length, then the text.
            const auto length = static_cast<std::uint32_t>(text.size());
            DWORD written = 0;
            WriteFile(toSideClient, &length, sizeof length, &written, nullptr);
            WriteFile(toSideClient, text.data(), length, &written, nullptr);
          }};
}

// Waits up to a few seconds for a condition another thread makes true.
inline bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace Messaging::Testing
