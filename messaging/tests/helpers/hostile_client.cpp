// hostile_client PIPE-NAME MODE [COUNT] [--as UID] [--event SERVICE EVENT]: a local client that
// misbehaves in one way, for the tests of what a server does about it. Runs
// as the account UID when given; prints "ready" once it misbehaves, then holds
// on until it is killed. Modes:
//   silent COUNT          COUNT connections that never speak; those the server
//                         closes are opened again
//   idle COUNT            COUNT connections that finish the handshake and say
//                         nothing; prints "connected N refused M slowest-refusal-ms T"
//                         in place of "ready"
//   stall-subscriber      subscribes to the event of --event (the "echo" event
//                         "Big" without it) and never reads
//   async-flood COUNT     sends COUNT "EchoAsync" requests and never reads
//   announce COUNT        COUNT connections that each announce the largest frame
//                         and send nothing of it
//   subscribe-many COUNT  subscribes to COUNT distinct events, reading the
//                         answers, and prints "refused N": how many got 87
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/string_utils.h"
#include "messaging/client_connection.h"
#include "platform/files/file.h"
#include "platform/ipc/named_pipe.h"

using namespace Messaging;

namespace {

[[noreturn]] void HoldOn() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void Ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

HANDLE Open(const std::wstring& name) {
  return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

std::string g_service = "echo";

Message Request(const std::string& method, const Json::Value& payload) {
  static std::uint64_t id = 1;
  Message request;
  request.id = id++;
  request.service = g_service;
  request.method = method;
  request.payload = payload;
  return request;
}

Json::Value EventName(const std::string& name) {
  Json::Value payload;
  payload["eventName"] = name;
  return payload;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: hostile_client PIPE-NAME MODE [COUNT] [--as UID] [--event SERVICE EVENT]\n");
    return 2;
  }
  // As many descriptors as the process may have: some modes hold thousands.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const std::wstring name = L"\\\\.\\pipe\\" + Velqa::Utf8ToWide(argv[1]);
  const std::string mode = argv[2];
  int count = 1;
  std::string event = "Big";
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--event") == 0 && i + 2 < argc) {
      g_service = argv[++i];
      event = argv[++i];
    } else if (std::strcmp(argv[i], "--as") == 0 && i + 1 < argc) {
      const auto uid = static_cast<uid_t>(std::stoul(argv[++i]));
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
    } else {
      count = std::stoi(argv[i]);
    }
  }

  try {
    if (mode == "silent") {
      std::vector<HANDLE> pipes(count, INVALID_HANDLE_VALUE);
      for (auto& pipe : pipes) pipe = Open(name);
      Ready();
      for (;;) {
        for (auto& pipe : pipes) {
          DWORD available = 0;
          if (pipe != INVALID_HANDLE_VALUE && PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) continue;
          if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
          pipe = Open(name);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (mode == "announce") {
      std::vector<ClientChannels> connections;
      for (int i = 0; i < count; ++i) {
        connections.push_back(ConnectChannels(name, "hostile"));
        const std::uint32_t length = MaxMessageSize;
        DWORD written = 0;
        if (!WriteFile(connections.back().pipe, &length, sizeof length, &written, nullptr)) return 4;
      }
      Ready();
      HoldOn();
    }
    if (mode == "idle") {
      std::vector<ClientChannels> connections;
      int refused = 0;
      std::chrono::steady_clock::duration slowest{};
      for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        try {
          connections.push_back(ConnectChannels(name, "hostile", 60000));
        } catch (const std::exception&) {
          ++refused;
          slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        }
      }
      std::printf("connected %zu refused %d slowest-refusal-ms %lld\n", connections.size(), refused,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
      std::fflush(stdout);
      HoldOn();
    }
    auto connection = ConnectChannels(name, "hostile");
    if (mode == "stall-subscriber") {
      connection.writing->Write(Request(std::string(SubscribeTag), EventName(event)));
      Ready();
      HoldOn();
    }
    if (mode == "async-flood") {
      Json::Value payload;
      payload["text"] = std::string(1000, 'x');
      try {
        for (int i = 0; i < count; ++i) connection.writing->Write(Request("EchoAsync", payload));
      } catch (const std::exception&) {
        // Dropped by the server: nothing more goes.
      }
      Ready();
      HoldOn();
    }
    if (mode == "subscribe-many") {
      std::atomic<int> refused{0};
      std::thread reader([&] {
        for (int answered = 0; answered < count; ++answered) {
          const Message reply = connection.reading->Read();
          if (IsEofMessage(reply)) break;
          if (reply.error.isObject() && reply.error["code"].asInt() == 87) ++refused;
        }
      });
      for (int i = 0; i < count; ++i)
        connection.writing->Write(Request(std::string(SubscribeTag), EventName("Event" + std::to_string(i))));
      reader.join();
      std::printf("refused %d\n", refused.load());
      std::fflush(stdout);
      HoldOn();
    }
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    std::fflush(stdout);
    HoldOn();
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
