// What a local client sends the server to connect: its process id and the handle
// of its reply pipe (the connection proof), then its answer to the server's
// Hello. The first input byte chooses which parts are the client's true ones;
// the rest is the answer as pipe writes, each a 2-byte little-endian length and
// that many bytes, where "TOKEN" stands for the token of the server's Hello.
// Whatever comes, the server ends each set-up with a connection or a refusal
// within its handshake time, and goes on serving.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/fuzz_bytes.h"
#include "fuzz/fuzz_target.h"
#include "messaging/json_message_serializer.h"
#include "messaging/named_pipe_channel.h"
#include "messaging/server.h"
#include "platform/files/file.h"
#include "platform/ipc/named_pipe.h"
#include "platform/testing/temp_root.h"

namespace {

constexpr char kName[] = "\\\\.\\pipe\\fuzz.proof";
constexpr wchar_t kWideName[] = L"\\\\.\\pipe\\fuzz.proof";

// Set-ups the server ended, by a connection or a refusal.
struct Outcomes {
  std::mutex lock;
  std::condition_variable changed;
  std::size_t ended = 0;

  void Add() {
    std::lock_guard guard(lock);
    ++ended;
    changed.notify_all();
  }
  bool WaitBeyond(std::size_t count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(20), [&] { return ended > count; });
  }
  std::size_t Count() {
    std::lock_guard guard(lock);
    return ended;
  }
};

Outcomes& TheOutcomes() {
  static Outcomes outcomes;
  return outcomes;
}

Messaging::Server& TheServer() {
  static Platform::Testing::TempSystemRoot root;
  static const Messaging::IEvent<std::shared_ptr<Messaging::Messenger>>::Handler connected =
      [](const std::shared_ptr<Messaging::Messenger>& messenger) {
        messenger->Stop();
        TheOutcomes().Add();
      };
  static Messaging::Server* server = [] {
    // Handshake waits of 10 s take 20 ms: a silent client costs little.
    ::setenv("TARVEX_TIME_SCALE", "0.002", 1);
    auto* made = new Messaging::Server(
        kName, nullptr, [](const std::string&, std::map<std::string, std::string>&& properties, bool, bool, bool) {
          if (properties["Error message"].rfind("Client failed to connect", 0) == 0) TheOutcomes().Add();
        });
    made->connectedEvent.Add(&connected);
    made->Run();
    return made;
  }();
  return *server;
}

HANDLE Connect() {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    HANDLE pipe = CreateFileW(kWideName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return INVALID_HANDLE_VALUE;
}

void Write(HANDLE pipe, const std::string& bytes) {
  DWORD written = 0;
  WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

TARVEX_FUZZ_TARGET(connection_proof) {
  if (size > 16 * 1024) return 0;  // every write must fit in the pipe at once
  TheServer();
  const std::size_t before = TheOutcomes().Count();
  HANDLE pipe = Connect();
  FUZZ_CHECK(pipe != INVALID_HANDLE_VALUE, "the server takes no more clients");
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  FUZZ_CHECK(CreatePipe(&readEnd, &writeEnd, nullptr, 0), "CreatePipe failed");

  Fuzz::Bytes bytes(data, size);
  const auto choice = bytes.Take<std::uint8_t>();
  const DWORD pid = choice & 1 ? bytes.Take<std::uint32_t>() : GetCurrentProcessId();
  HANDLE handles[] = {writeEnd, readEnd, pipe, nullptr};
  HANDLE handle = handles[choice >> 1 & 3];
  if (!handle) handle = reinterpret_cast<HANDLE>(bytes.Take<std::uint64_t>());
  const auto value = reinterpret_cast<std::uint64_t>(handle);
  const std::string pidBytes(reinterpret_cast<const char*>(&pid), 4);
  const std::string handleBytes(reinterpret_cast<const char*>(&value), 8);
  if (choice & 8) {
    Write(pipe, pidBytes + handleBytes);  // one write where the server expects two
  } else {
    Write(pipe, pidBytes);
    Write(pipe, handleBytes);
  }

  // The token of the server's Hello, when the proof lets it come.
  std::string token;
  std::unique_ptr<Messaging::NamedPipeChannel> replies;  // open until the set-up ended
  if (pid == GetCurrentProcessId() && handle == writeEnd && !(choice & 8)) {
    replies = std::make_unique<Messaging::NamedPipeChannel>(readEnd, 0, nullptr,
                                                            std::make_unique<Messaging::JsonMessageSerializer>());
    readEnd = nullptr;  // the channel owns it now
    try {
      const Messaging::Message hello = replies->Read(20000);
      if (Messaging::IsHelloMessage(hello) && hello.payload["token"].isString()) token = hello.payload["token"].asString();
    } catch (const std::exception&) {
    }
  }
  while (!bytes.Empty()) {
    const std::uint16_t length = bytes.Take<std::uint16_t>();
    std::string frame;
    for (std::uint16_t i = 0; i < length && !bytes.Empty(); ++i) frame += static_cast<char>(bytes.Take<std::uint8_t>());
    for (std::size_t at; !token.empty() && (at = frame.find("TOKEN")) != std::string::npos;) frame.replace(at, 5, token);
    Write(pipe, frame);
  }

  FUZZ_CHECK(TheOutcomes().WaitBeyond(before), "a set-up neither connected nor refused the client");
  CloseHandle(pipe);
  if (readEnd) CloseHandle(readEnd);
  CloseHandle(writeEnd);
  return 0;
}
