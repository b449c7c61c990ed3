// pipe_peer hold NAME: serves the pipe (first instance), prints "held <handle>",
//   then waits until killed.
// pipe_peer token NAME: opens its own process token, prints "token <handle>",
//   then waits until killed (NAME is not used).
// pipe_peer echo NAME: opens the pipe as a client and a regular file, prints
//   "ready <pipe handle> <file handle>", then sends back every pair of messages
//   (a 4-byte length, then that many bytes) until the pipe breaks.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files/file.h"
#include "platform/ipc/named_pipe.h"
#include "platform/core/text.h"
#include "platform/processes/process.h"
#include "platform/security/token.h"

namespace {

unsigned long long Value(HANDLE handle) { return reinterpret_cast<unsigned long long>(handle); }

bool ReadAll(HANDLE pipe, char* buffer, DWORD size) {
  DWORD done = 0;
  return ReadFile(pipe, buffer, size, &done, nullptr) && done == size;
}

bool WriteAll(HANDLE pipe, const char* buffer, DWORD size) {
  DWORD done = 0;
  return WriteFile(pipe, buffer, size, &done, nullptr) && done == size;
}

int Echo(HANDLE pipe) {
  for (;;) {
    std::uint32_t length = 0;
    if (!ReadAll(pipe, reinterpret_cast<char*>(&length), 4)) return 0;
    std::vector<char> text(length);
    if (!ReadAll(pipe, text.data(), length)) return 0;
    if (!WriteAll(pipe, reinterpret_cast<char*>(&length), 4) || !WriteAll(pipe, text.data(), length)) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string command = argv[1];
  const std::wstring name = L"\\\\.\\pipe\\" + Platform::FromUtf8(argv[2]);
  if (command == "token") {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token)) return 1;
    std::printf("token %llu\n", Value(token));
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (command == "hold") {
    HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, PIPE_UNLIMITED_INSTANCES, 2048, 2048,
                                   0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 1;
    std::printf("held %llu\n", Value(pipe));
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (command == "echo") {
    HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 1;
    HANDLE file = CreateFileW(L"C:\\peer.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    std::printf("ready %llu %llu\n", Value(pipe), Value(file));
    std::fflush(stdout);
    return Echo(pipe);
  }
  return 2;
}
