/*
 * Tests the Windows-style temporary-folder code on a test root with a drive C and captured log
 * lines. They check the pipe security attributes and their two-entry ACL, when a path counts as
 * SystemTemp, and when SystemTemp is created or left alone. Tests of a local-system process skip
 * themselves unless the effective user id is 0.
 */
#include "cli/temp_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/testing/log_capture.h"
#include "platform/core/text.h"
#include "platform/core/win_errors.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;

namespace Velqa::Tarvex {
namespace {

// Each test gets a fresh root and log capture, so log.Count sees only that test's lines.
class TempDirectory : public ::testing::Test {
 protected:
  // LocalSystem is modelled as running with effective user id 0.
  static bool LocalSystem() { return ::geteuid() == 0; }
  fs::path SystemTemp() const { return root.DriveC() / "Windows" / "SystemTemp"; }

  Platform::Testing::TempSystemRoot root;
  Logging::Testing::LogCapture log;
};

// Administrators and LocalSystem get everything, inherited below; no one else anything.
TEST_F(TempDirectory, RestrictedAttributesNameExactlyTheTwoAccounts) {
  const auto record = InitializePipeSecurityAttributes();
  EXPECT_EQ(record->attributes.nLength, sizeof(SECURITY_ATTRIBUTES));
  // The attributes point at the record's own descriptor, so the record must outlive any use of the
  // attributes.
  EXPECT_EQ(record->attributes.lpSecurityDescriptor, &record->descriptor);
  EXPECT_TRUE(record->attributes.bInheritHandle);
  EXPECT_EQ(record->descriptor.Revision, SECURITY_DESCRIPTOR_REVISION);
  ASSERT_EQ(record->descriptor.Dacl, record->acl);
  // Exactly two entries, so the world and users cases below can only be granted nothing.
  ASSERT_EQ(record->acl->AceCount, 2);
  using Platform::MakeSid;
  const struct {
    Platform::SidBytes sid;
    DWORD granted;
  } cases[] = {
      {MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}), GENERIC_ALL},
      {MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}), GENERIC_ALL},
      {MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0}), 0},
      {MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}), 0},
  };
  // The two accounts each get GENERIC_ALL; the world and built-in users SIDs get 0.
  for (const auto& c : cases) EXPECT_EQ(Platform::AccessGrantedTo(&record->descriptor, c.sid), c.granted);
  // The first entry directly follows the ACL header; only its inheritance flags are checked.
  const auto* entry = reinterpret_cast<const ACE_HEADER*>(record->acl + 1);
  EXPECT_EQ(entry->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
}

TEST_F(TempDirectory, SystemTempIsRecognisedByItsLastFolderForLocalSystemOnly) {
  const struct {
    const wchar_t* path;
    bool systemTemp;
  } cases[] = {
      {L"C:\\Windows\\SystemTemp\\", true}, {L"C:\\Windows\\SystemTemp", true}, {L"D:\\SystemTemp\\", true},
      {L"C:\\Windows\\systemtemp\\", false}, {L"C:\\Windows\\Temp\\", false}, {L"C:\\SystemTemp\\x", false},
      {L"", false},
  };
  // A path counts only when its last folder is exactly "SystemTemp", matched case-sensitively, on
  // any drive and with or without a trailing backslash. Without effective user id 0 every case is
  // false.
  for (const auto& c : cases)
    EXPECT_EQ(IsSystemTempPath(c.path), c.systemTemp && LocalSystem()) << Platform::ToUtf8(c.path);
}

// A missing SystemTemp appears for its owner only, with its log line; one
// already there, as a folder or as a file, stays as it is.
TEST_F(TempDirectory, EnsureCreatesAMissingSystemTempOnly) {
  if (!LocalSystem()) GTEST_SKIP() << "the temporary directory of a local-system process";
  ASSERT_FALSE(fs::exists(SystemTemp()));
  EXPECT_TRUE(EnsureTempDirectory());
  struct stat st {};
  ASSERT_EQ(::stat(SystemTemp().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A new folder gets mode 0700, owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(log.Count("Successfully created SystemTemp directory with restrictive ACLs: C:\\Windows\\SystemTemp\\"), 1u);

  ::chmod(SystemTemp().c_str(), 0750);
  EXPECT_TRUE(EnsureTempDirectory());
  ASSERT_EQ(::stat(SystemTemp().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u) << "an existing folder is left alone";

  fs::remove(SystemTemp());
  std::ofstream(SystemTemp()) << "not a folder";
  EXPECT_TRUE(EnsureTempDirectory());
  EXPECT_TRUE(fs::is_regular_file(SystemTemp()));
  // Still the single line from the first creation: an existing folder or file logs nothing more.
  EXPECT_EQ(log.Count("Successfully created"), 1u);
}

TEST_F(TempDirectory, CreationFailureIsAnErrorLineAndFalse) {
  if (!LocalSystem()) GTEST_SKIP() << "the temporary directory of a local-system process";
  fs::remove_all(root.DriveC() / "Windows");
  // With Windows turned into a file, the SystemTemp path cannot be created.
  std::ofstream(root.DriveC() / "Windows") << "not a folder";
  EXPECT_FALSE(EnsureTempDirectory());
  EXPECT_EQ(log.Count("Exception creating temp directory: CreateDirectoryW failed for SystemTemp C:\\Windows\\SystemTemp\\"),
            1u);
  // CreateSystemTempDirectory throws a system_error with ERROR_PATH_NOT_FOUND, while
  // EnsureTempDirectory catches it, logs it and returns false.
  try {
    CreateSystemTempDirectory(L"C:\\Windows\\SystemTemp\\");
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), static_cast<int>(ERROR_PATH_NOT_FOUND));
  }
}

TEST_F(TempDirectory, ExistingSystemTempIsLoggedAndKept) {
  fs::create_directories(SystemTemp());
  // An existing folder makes no throw and still logs the success line; this test also runs without
  // effective user id 0.
  ASSERT_NO_THROW(CreateSystemTempDirectory(L"C:\\Windows\\SystemTemp"));
  EXPECT_EQ(log.Count("Successfully created SystemTemp directory with restrictive ACLs"), 1u);
}

}  // namespace
}  // namespace Velqa::Tarvex
