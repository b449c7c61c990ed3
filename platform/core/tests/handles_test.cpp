/*
 * Tests the table that maps HANDLE values to objects wrapping host descriptors. RegisterHandle
 * gives each object a value that FdFromHandle turns back into its descriptor, and CloseHandle
 * drops the object and closes the descriptor. Values that name no object fail with
 * ERROR_INVALID_HANDLE. CountingObject overrides only FileType, so other calls on it fail with
 * ERROR_INVALID_FUNCTION.
 */
#include "platform/core/handles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {
class CountingObject : public Platform::HandleObject {
 public:
  using HandleObject::HandleObject;
  DWORD FileType() const override { return FILE_TYPE_CHAR; }
};
}  // namespace

TEST(Handles, ValueEncodesTheDescriptor) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  HANDLE handle = Platform::RegisterHandle(std::make_shared<CountingObject>(fd));
  // Descriptor 3 gives (3 + 1) * 4 = 16; the +1 keeps descriptor 0 from encoding as the null
  // handle.
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(handle), static_cast<ULONG_PTR>(fd + 1) * 4);
  EXPECT_EQ(Platform::FdFromHandle(handle), fd);
  EXPECT_NE(handle, nullptr);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(handle), FILE_TYPE_CHAR);
  EXPECT_TRUE(CloseHandle(handle));
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor closed with the handle";
  EXPECT_FALSE(CloseHandle(handle));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Handles, UnknownValuesAreInvalid) {
  // 7 is not a multiple of four, so no descriptor encodes to it; null, INVALID_HANDLE_VALUE and
  // 4000 are likewise expected to name no registered object.
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(7),
                     reinterpret_cast<HANDLE>(4000)}) {
    SetLastError(0);
    EXPECT_EQ(GetFileType(bad), FILE_TYPE_UNKNOWN);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // n starts at 1, so the check shows a failed ReadFile sets it to 0.
    DWORD n = 1;
    char b;
    EXPECT_FALSE(ReadFile(bad, &b, 1, &n, nullptr));
    EXPECT_EQ(n, 0u);
  }
}

TEST(Handles, CallsAnObjectDoesNotAnswerFailAsIncorrectFunction) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  HANDLE handle = Platform::RegisterHandle(std::make_shared<CountingObject>(fd));
  char b = 0;
  DWORD n = 0;
  EXPECT_FALSE(WriteFile(handle, &b, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(CloseHandle(handle));
}

// The id is kept per thread; a forked child must not go on with its parent's.
TEST(Handles, CurrentThreadIdIsTheCallersAlsoAfterFork) {
  const DWORD mine = GetCurrentThreadId();
  EXPECT_EQ(mine, static_cast<DWORD>(::gettid()));
  DWORD other = 0;
  std::thread([&other] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, mine);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Checks made in the child would not reach the parent's results, so the child answers through
  // its exit status.
  if (child == 0) ::_exit(GetCurrentThreadId() == static_cast<DWORD>(::gettid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw its parent's thread id";
}
