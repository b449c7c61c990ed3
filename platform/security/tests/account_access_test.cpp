// What another account may read: judged with its own user and groups, also
// when the caller is root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "platform/security/account_access.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using Platform::AccountIds;

// An unprivileged uid and gid with no extra groups, so every grant must come through the "others"
// bits.
constexpr std::uint32_t kNobody = 65534;
// The group id given to the "team" folder; only the member account lists it.
constexpr std::uint32_t kGroup = 4242;

TEST(AccountAccessTest, AProcessAccountIsItsEffectiveUserAndGroups) {
  const auto own = Platform::AccountOfProcess(::getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->uid, ::geteuid());
  EXPECT_EQ(own->gid, ::getegid());
  // Process id 0 does not resolve to an account.
  EXPECT_FALSE(Platform::AccountOfProcess(0));
}

TEST(AccountAccessTest, AnAccountReadsOnlyWhatItsUserOrGroupsMay) {
  // chown to root and judging for another uid need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to judge for another account";
  Platform::Testing::TempSystemRoot root;
  // Other accounts reach the machine's drive, as they reach a real one.
  fs::permissions(root.Path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  const fs::path c = root.DriveC();
  // Each folder holds a file that only its owner may read and write, and belongs to root and the
  // given group, with the folder's mode set last.
  const auto folder = [&](const char* name, fs::perms perms, gid_t group = 0) {
    fs::create_directories(c / name);
    std::ofstream(c / name / "file.txt") << "x";
    fs::permissions(c / name / "file.txt", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(::chown((c / name).c_str(), 0, group), 0);
    fs::permissions(c / name, perms);
  };
  folder("private", fs::perms::owner_all);
  folder("shared", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec);
  folder("team", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, kGroup);
  folder("listonly", fs::perms::owner_all | fs::perms::others_exec);
  std::ofstream(c / "shared" / "open.txt") << "x";
  fs::permissions(c / "shared" / "open.txt", fs::perms::owner_all | fs::perms::others_read);

  const AccountIds nobody{kNobody, kNobody, {}};
  const AccountIds member{kNobody, kNobody, {kGroup}};
  const AccountIds admin{0, 0, {0}};
  const struct {
    const AccountIds& account;
    const wchar_t* path;
    DWORD expected;
  } cases[] = {
      {nobody, L"C:\\private", ERROR_ACCESS_DENIED},
      {nobody, L"C:\\private\\file.txt", ERROR_ACCESS_DENIED},
      {nobody, L"C:\\private\\missing.txt", ERROR_ACCESS_DENIED},  // not "missing": it may not look
      {nobody, L"C:\\shared", ERROR_SUCCESS},
      {nobody, L"C:\\shared\\open.txt", ERROR_SUCCESS},
      {nobody, L"C:\\shared\\file.txt", ERROR_ACCESS_DENIED},
      {nobody, L"C:\\shared\\missing.txt", ERROR_FILE_NOT_FOUND},
      {nobody, L"C:\\listonly", ERROR_ACCESS_DENIED},  // searchable, not readable
      {nobody, L"C:\\team", ERROR_ACCESS_DENIED},
      {member, L"C:\\team", ERROR_SUCCESS},
      {admin, L"C:\\private\\file.txt", ERROR_SUCCESS},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Platform::AccountAccessToPath(c.account, c.path), c.expected)
        << Platform::ToUtf8(c.path) << " as " << c.account.uid;
  // The judging changed nothing of this process.
  EXPECT_EQ(::access((c / "private" / "file.txt").c_str(), R_OK), 0);
}

}  // namespace
