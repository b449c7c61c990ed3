// A token handle taken out of another process.

#include "platform/ipc/handle_duplication.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/processes/process.h"
#include "platform/security/sid.h"
#include "platform/security/token.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"

namespace {

using Platform::Testing::ChildProcess;
using Platform::Testing::HelperProgram;

TEST(HandleDuplication, ATokenOutOfAnotherProcessStandsForThatProcesssUser) {
  Platform::Testing::TempSystemRoot root;
  ChildProcess peer(HelperProgram("pipe_peer"), {"token", "unused"});
  std::string line;
  ASSERT_TRUE(peer.ReadLine(line));
  // The helper prints its token handle as a decimal number after "token "; rfind at position 0
  // checks only that prefix.
  ASSERT_EQ(line.rfind("token ", 0), 0u) << line;
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               static_cast<DWORD>(peer.Pid()));
  ASSERT_NE(process, nullptr);
  HANDLE token = nullptr;
  // The handle value is meaningful only inside the peer's process, so it goes through
  // DuplicateHandle with that process as the source; substr(6) skips the six characters of "token
  // ".
  ASSERT_TRUE(DuplicateHandle(process, reinterpret_cast<HANDLE>(std::stoull(line.substr(6))), GetCurrentProcess(),
                              &token, 0, FALSE, DUPLICATE_SAME_ACCESS));
  auto state = Platform::TokenFromHandle(token, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY);
  ASSERT_NE(state, nullptr);
  // Test and peer run as the same host user, so the copied token's uid must equal this process's
  // effective uid and its user SID that of this process's token.
  EXPECT_EQ(state->uid, static_cast<std::uint32_t>(::geteuid()));
  EXPECT_EQ(state->user, Platform::ProcessToken()->user);
  CloseHandle(token);
  CloseHandle(process);
  // The peer pauses forever, so it must be killed before Wait can return.
  peer.Kill();
  peer.Wait();
}

}  // namespace
