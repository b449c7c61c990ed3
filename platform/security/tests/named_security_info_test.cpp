/*
 * Tests reading and writing file security through GetNamedSecurityInfoW and SetNamedSecurityInfoW
 * on a temporary tree, judging the result by the POSIX modes of the host files.
 * MergeAuthenticatedUsers reads the DACL, merges one Authenticated Users entry into it with
 * SetEntriesInAclW and writes the merged list back as protected. The fixture builds C:\Data\logs
 * with a subfolder, a nested folder and two log files and sets their modes, so each test starts
 * from owner-only access.
 */
#include "platform/security/named_security_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/core/memory.h"
#include "platform/files/file.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using Platform::MakeSid;
using Platform::SidBytes;
using Platform::Testing::TempSystemRoot;

const SidBytes kAuthenticatedUsers = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID});

// Keeps the setuid, setgid and sticky bits, so stray special bits also make a comparison fail.
mode_t Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// SET_ACCESS replaces any existing entry for Authenticated Users, so repeated merges on one object
// do not pile up.
EXPLICIT_ACCESS_W ForAuthenticatedUsers(DWORD rights, DWORD inheritance) {
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = rights;
  entry.grfAccessMode = SET_ACCESS;
  entry.grfInheritance = inheritance;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  // With TRUSTEE_IS_SID the name field carries the SID pointer; the SID lives in the global, which
  // outlives the entry.
  entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(const_cast<BYTE*>(kAuthenticatedUsers.data()));
  return entry;
}

// Reads the object's list, merges one entry for Authenticated Users into it
// and sets the result as the object's protected list.
DWORD MergeAuthenticatedUsers(const std::wstring& name, DWORD rights, DWORD inheritance) {
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD error =
      GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old, nullptr, &sd);
  // A lookup failure is returned unchanged, so callers see the underlying code.
  if (error != ERROR_SUCCESS) return error;
  EXPLICIT_ACCESS_W entry = ForAuthenticatedUsers(rights, inheritance);
  PACL merged = nullptr;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_EQ(SetEntriesInAclW(1, &entry, old, &merged), 0u);
  // old points into sd, so sd is freed only after the merged list, a separate allocation, has been
  // built.
  LocalFree(sd);
  // SetNamedSecurityInfoW takes a non-const name, hence the copy.
  std::wstring writable = name;
  error = SetNamedSecurityInfoW(writable.data(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                merged, nullptr);
  LocalFree(merged);
  return error;
}

class NamedSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(m_folder / "old" / "deeper");
    std::ofstream(m_folder / "old.log") << "x";
    std::ofstream(m_folder / "old" / "deeper" / "inner.log") << "x";
    // Modes are set explicitly so the starting state does not depend on the umask: 0700 for
    // folders and 0600 for files.
    for (const fs::path& p : {m_folder, m_folder / "old", m_folder / "old" / "deeper"}) ::chmod(p.c_str(), 0700);
    for (const fs::path& p : {m_folder / "old.log", m_folder / "old" / "deeper" / "inner.log"}) ::chmod(p.c_str(), 0600);
  }
  TempSystemRoot m_root;
  fs::path m_folder = m_root.DriveC() / "Data" / "logs";
};

TEST_F(NamedSecurity, InheritedReadOpensTheFolderItsContentAndLaterFilesForReadingOnly) {
  ASSERT_EQ(MergeAuthenticatedUsers(L"C:\\Data\\logs", GENERIC_READ, SUB_CONTAINERS_AND_OBJECTS_INHERIT), 0u);
  // An inherited read entry gives group and others read and execute on folders and read on files,
  // down the whole tree.
  EXPECT_EQ(Mode(m_folder), 0755u);
  EXPECT_EQ(Mode(m_folder / "old.log"), 0644u);
  EXPECT_EQ(Mode(m_folder / "old"), 0755u);
  EXPECT_EQ(Mode(m_folder / "old" / "deeper" / "inner.log"), 0644u);

  // Whatever mask the creating process has, files created later are readable too.
  const mode_t previous = ::umask(077);
  // Under umask 077 the new file would be 0600 on its own; the inheritable entry still makes it
  // 0644.
  HANDLE file = CreateFileW(L"C:\\Data\\logs\\new.log", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  ::umask(previous);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  EXPECT_EQ(Mode(m_folder / "new.log"), 0644u);

  // Read back, the list grants Authenticated Users reading and the owner everything it had.
  PACL dacl = nullptr;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(L"C:\\Data\\logs", SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                  nullptr, &sd),
            0u);
  EXPECT_EQ(Platform::SidFromPointer(owner), Platform::SidForUid(::geteuid()));
  const DWORD users = Platform::AccessGrantedTo(sd, kAuthenticatedUsers).value_or(0);
  EXPECT_EQ(users & FILE_READ_DATA, FILE_READ_DATA);
  EXPECT_EQ(users & FILE_WRITE_DATA, 0u);
  constexpr DWORD kEverything = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE;
  EXPECT_EQ(Platform::AccessGrantedTo(sd, Platform::SidForUid(::geteuid())).value_or(0) & kEverything, kEverything);
  LocalFree(sd);
}

TEST_F(NamedSecurity, OtherAccountsNeverGetWriteAccessAndAnEntryThatIsNotInheritedStaysOnTheObject) {
  struct Case {
    const wchar_t* name;
    fs::path host;
    DWORD rights;
    DWORD inheritance;
    mode_t mode;
  } cases[] = {
      {L"C:\\Data\\logs\\old.log", m_folder / "old.log", GENERIC_READ | GENERIC_WRITE, NO_INHERITANCE, 0644},
      {L"C:\\Data\\logs\\old.log", m_folder / "old.log", GENERIC_ALL, NO_INHERITANCE, 0655},
      {L"C:\\Data\\logs\\old", m_folder / "old", GENERIC_READ | GENERIC_WRITE, NO_INHERITANCE, 0755},
      {L"C:\\Data\\logs\\old", m_folder / "old", 0, NO_INHERITANCE, 0700},
  };
  // Cases run in order, and the two on each object replace one another through SET_ACCESS. On the
  // file, read|write keeps only read (0644), and GENERIC_ALL keeps read and execute (0655). On the
  // folder, read|write gives 0755, and a zero-rights entry then takes group and others back to
  // 0700.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.string());
    ASSERT_EQ(MergeAuthenticatedUsers(c.name, c.rights, c.inheritance), 0u);
    EXPECT_EQ(Mode(c.host), c.mode);
    // NO_INHERITANCE keeps every change off the nested folder, which stays at its fixture mode.
    EXPECT_EQ(Mode(m_folder / "old" / "deeper"), 0700u);
  }
}

TEST_F(NamedSecurity, RefusesWhatItCannotDo) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(GetNamedSecurityInfoW(L"C:\\Data\\logs\\missing.log", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetNamedSecurityInfoW(L"C:\\Data\\nowhere\\missing.log", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &sd),
            ERROR_PATH_NOT_FOUND);
  // Only file objects are handled, so a registry object type is refused.
  EXPECT_EQ(GetNamedSecurityInfoW(L"C:\\Data\\logs", SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, &sd),
            ERROR_INVALID_PARAMETER);
  // Reading the SACL needs a privilege the test does not hold; &dacl is passed in the SACL slot
  // here.
  EXPECT_EQ(GetNamedSecurityInfoW(L"C:\\Data\\logs", SE_FILE_OBJECT, SACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  nullptr, &dacl, &sd),
            ERROR_PRIVILEGE_NOT_HELD);
  std::wstring name = L"C:\\Data\\logs\\missing.log";
  EXPECT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                  nullptr),
            ERROR_FILE_NOT_FOUND);
  // None of the failed calls changed the folder's mode.
  EXPECT_EQ(Mode(m_folder), 0700u);
}

}  // namespace
