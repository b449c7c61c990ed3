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
#include "messaging/testing/memory_channel.h"

namespace Messaging::Testing {

enum class Transport { Memory };

inline std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  switch (info.param) {
    case Transport::Memory: return "Memory";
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
  }
  throw std::logic_error("unknown transport");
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
