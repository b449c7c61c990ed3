// Path protection of the stand-in module enforced by the machine's file calls:
// other programs are refused, the module's host process is not.

#include <gtest/gtest.h>

#include "fileprotection/tests/rtp_machine.h"
#include "platform/files/file.h"
#include "platform/processes/exit_code.h"

namespace {

using namespace RtpTesting;
using Velqa::Tarvex::ConfigurationFeature;

class FileProtection : public RtpMachine {
 protected:
  // The exit code of another program writing the file: 0 or its last error.
  int OtherProgramWrites(const std::string& path) {
    // Runs the writer as a separate program, and Wait gives its exit code: 0, or the low byte of
    // its last error.
    Platform::Testing::ChildProcess writer(Platform::Testing::HelperProgram("rtp_write_file"), {path});
    return writer.Wait();
  }
  bool HostWrites(const std::wstring& path) {
    // Writes from the test's own process, the module's host, with create-always and no sharing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
  }
};

TEST_F(FileProtection, AProtectedFolderRefusesOtherProgramsUntilItIsUnprotected) {
  fs::create_directories(m_root.DriveC() / "Guarded" / "inner");
  auto binding = Bind();
  // The last argument 1 makes the item enforced, unlike the 0 used in the next test.
  ASSERT_EQ(binding->ProtectPathFromModification(2, "C:\\Guarded\\", "", 1), 0u);

  // Matching ignores case and covers subfolders and the folder itself without its trailing
  // backslash.
  for (const char* path : {"C:\\Guarded\\new.txt", "c:\\GUARDED\\inner\\new.txt", "C:\\Guarded"})
    EXPECT_EQ(OtherProgramWrites(path), 5) << path;
  // A sibling name that only shares the prefix is not covered.
  EXPECT_EQ(OtherProgramWrites("C:\\GuardedNot.txt"), 0);
  EXPECT_TRUE(HostWrites(L"C:\\Guarded\\own.txt"));

  // Unprotecting with the same path lifts the refusal.
  ASSERT_EQ(binding->UnprotectPathFromModification(2, "C:\\Guarded\\", ""), 0u);
  EXPECT_EQ(OtherProgramWrites("C:\\Guarded\\new.txt"), 0);
}

TEST_F(FileProtection, OnlyItemsWithRightsAndOnlyWhileFileProtectionIsOnAreEnforced) {
  fs::create_directories(m_root.DriveC() / "Logged");
  fs::create_directories(m_root.DriveC() / "Guarded");
  auto binding = Bind();
  // An item added with 0 as its last argument does not stop writes.
  ASSERT_EQ(binding->ProtectPathFromModification(2, "C:\\Logged", "", 0), 0u);
  ASSERT_EQ(binding->ProtectPathFromModification(2, "C:\\Guarded", "", 1), 0u);
  EXPECT_EQ(OtherProgramWrites("C:\\Logged\\a.txt"), 0);
  // Turning feature 0x10 off lifts enforcement, and turning it on again restores it.
  binding->SetConfigurationFeatures({ConfigurationFeature{0x10, false}});
  EXPECT_EQ(OtherProgramWrites("C:\\Guarded\\a.txt"), 0);
  binding->SetConfigurationFeatures({ConfigurationFeature{0x10, true}});
  EXPECT_EQ(OtherProgramWrites("C:\\Guarded\\b.txt"), 5);
}

TEST_F(FileProtection, ProgramsInThePersistentListsAreExempt) {
  fs::create_directories(m_root.DriveC() / "Guarded");
  auto binding = Bind();
  ASSERT_EQ(binding->ProtectPathFromModification(2, "C:\\Guarded", "", 1), 0u);
  // The helper's Windows path is added as a persistent trusted process, so its writes into the
  // protected folder succeed.
  ASSERT_EQ(binding->AddPersistentTrustedProcess(
                EngineTesting::EngineMachine::WindowsPath(Platform::Testing::HelperProgram("rtp_write_file"))),
            0u);
  EXPECT_EQ(OtherProgramWrites("C:\\Guarded\\a.txt"), 0);
}

}  // namespace
