// What a peer writes into a connection: the input is a series of pipe writes,
// each a 2-byte little-endian length and that many bytes (the last takes what
// is left). The channel reads frames from the server end until it reports the
// end of the connection.

#include <json/value.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "messaging/json_message_serializer.h"
#include "messaging/named_pipe_channel.h"
#include "platform/files/file.h"
#include "platform/ipc/named_pipe.h"
#include "platform/testing/temp_root.h"

TARVEX_FUZZ_TARGET(pipe_frames) {
  // Writer and reader share this thread: all writes must fit in the pipe at once.
  constexpr std::size_t kMaxInput = 64 * 1024;
  constexpr int kMaxWrites = 64;
  if (size > kMaxInput) return 0;
  static Platform::Testing::TempSystemRoot root;
  constexpr wchar_t kName[] = L"\\\\.\\pipe\\fuzz.frames";

  HANDLE server = CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, PIPE_UNLIMITED_INSTANCES, 2048, 2048, 0,
                                   nullptr);
  FUZZ_CHECK(server != INVALID_HANDLE_VALUE, "CreateNamedPipeW failed");
  HANDLE client = CreateFileW(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  FUZZ_CHECK(client != INVALID_HANDLE_VALUE, "CreateFileW on the pipe failed");
  ConnectNamedPipe(server, nullptr);

  struct Write {
    const std::uint8_t* bytes;
    std::size_t length;
  };
  std::vector<Write> writes;
  for (std::size_t at = 0; at < size;) {
    std::size_t length = size - at;
    if (writes.size() + 1 < kMaxWrites && length >= 2) {
      length = std::min<std::size_t>(data[at] | data[at + 1] << 8, length - 2);
      at += 2;
    }
    writes.push_back({data + at, length});
    at += length;
  }
#ifdef TARVEX_LIBFUZZER
  // A length field up to the limit makes the reader take that much memory at once;
  // the corpus holds such frames, but while fuzzing they only slow the search.
  for (const auto& write : writes) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(write.length, 4); ++i) length |= write.bytes[i] << (8 * i);
    if (write.length <= 4 && length > (1u << 20) && length <= Messaging::MaxMessageSize) {
      CloseHandle(client);
      CloseHandle(server);
      return 0;
    }
  }
#endif
  for (const auto& write : writes) {
    DWORD written = 0;
    FUZZ_CHECK(WriteFile(client, write.bytes, static_cast<DWORD>(write.length), &written, nullptr), "WriteFile failed");
  }
  CloseHandle(client);

  Messaging::NamedPipeChannel channel(server, 4242, nullptr, std::make_unique<Messaging::JsonMessageSerializer>());
  // Every read takes at least one write off the pipe, or ends the connection.
  for (std::size_t reads = 0; reads <= writes.size(); ++reads) {
    try {
      const Messaging::Message message = channel.Read();
      if (Messaging::IsEofMessage(message)) return 0;
      FUZZ_CHECK(message.clientPid == 4242, "a message read without the client's process id");
    } catch (const std::system_error& e) {
      FUZZ_CHECK(e.code().value() == 87, "Read failed with an unexpected system error");
    } catch (const Json::LogicError&) {
    }
  }
  FUZZ_CHECK(false, "the channel read more messages than were written");
  return 0;
}
