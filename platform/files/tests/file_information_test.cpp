/*
 * Tests the case-sensitivity query of NtQueryInformationFile. It is called once through the
 * ntdll.dll shared object loaded from the system root with dlopen and dlsym, and once directly
 * through Platform::QueryInformationFile for each refused request. Each call checks both the
 * returned status and the one stored in the IO_STATUS_BLOCK.
 */
#include "platform/files/file_information.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "platform/core/handles.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace {
// A handle over any descriptor, as the file functions register them.
HANDLE Register(int fd) { return Platform::RegisterHandle(std::make_shared<Platform::HandleObject>(fd)); }
}  // namespace

TEST(FileInformation, DirectoriesAreNotCaseSensitiveThroughNtdll) {
  Platform::Testing::TempSystemRoot root;
  // ntdll.dll is a shared object at the emulated System32 path, and the function is found among
  // its exports by name.
  void* module = ::dlopen((Platform::SystemRoot() / "drive_c/Windows/System32/ntdll.dll").c_str(), RTLD_NOW);
  ASSERT_NE(module, nullptr);
  auto query = reinterpret_cast<NtQueryInformationFileFn>(::dlsym(module, "NtQueryInformationFile"));
  ASSERT_NE(query, nullptr);

  HANDLE folder = Register(::open(root.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  IO_STATUS_BLOCK status{};
  // Filled with 0xFF first, so the check below sees the flag cleared by the call rather than left
  // at zero.
  FILE_CASE_SENSITIVE_INFORMATION info{0xFF};
  ASSERT_EQ(query(folder, &status, &info, sizeof info, FileCaseSensitiveInformation), STATUS_SUCCESS);
  EXPECT_EQ(info.Flags & FILE_CS_FLAG_CASE_SENSITIVE_DIR, 0u);
  // Information holds the bytes written, here the whole structure.
  EXPECT_EQ(status.Information, sizeof info);
  CloseHandle(folder);
  ::dlclose(module);
}

TEST(FileInformation, BadQueriesFail) {
  Platform::Testing::TempSystemRoot root;
  HANDLE folder = Register(::open(root.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int pair[2];
  // A socket gives a registered handle whose descriptor is no file or folder; its peer is not
  // needed.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);
  HANDLE socket = Register(pair[0]);
  FILE_CASE_SENSITIVE_INFORMATION info{};
  IO_STATUS_BLOCK status{};
  struct Case {
    HANDLE handle;
    ULONG length;
    FILE_INFORMATION_CLASS what;
    NTSTATUS expected;
  } cases[] = {
      {reinterpret_cast<HANDLE>(4000), sizeof info, FileCaseSensitiveInformation, STATUS_INVALID_HANDLE},
      {folder, 2, FileCaseSensitiveInformation, STATUS_INFO_LENGTH_MISMATCH},
      {folder, sizeof info, static_cast<FILE_INFORMATION_CLASS>(5), STATUS_INVALID_INFO_CLASS},
      {socket, sizeof info, FileCaseSensitiveInformation, STATUS_INVALID_PARAMETER},
  };
  // The cases: a bad handle, a length of 2 too short for the structure, an unsupported class, and
  // a socket; each status must also land in status.Status.
  for (const auto& c : cases) {
    EXPECT_EQ(Platform::QueryInformationFile(c.handle, &status, &info, c.length, c.what), c.expected);
    EXPECT_EQ(status.Status, c.expected);
  }
  CloseHandle(folder);
  CloseHandle(socket);
}
