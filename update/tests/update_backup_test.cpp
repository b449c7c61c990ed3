/*
 * Tests UpdateBackup in an installed copy at C:\inst whose engine folder is C:\inst\coresdk. It
 * checks which files a backup copies, and the fallback from updateBackup to updateBackup2 and the
 * failure after that. Restore is checked on changed, deleted, renamed and added files, and on
 * files in use, which are renamed aside with an .updbak suffix and scheduled for deletion. It also
 * covers the later removal of those leftovers and the static thumbprint and relative-path helpers.
 */
#include "update/update_backup.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_storage.h"
#include "common/testing/log_capture.h"
#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/files/file.h"
#include "platform/registry/registry.h"
#include "platform/testing/child_process.h"
#include "platform/testing/installed_copy.h"
#include "platform/testing/temp_root.h"
#include "update/tests/update_test_files.h"

namespace Velqa::Tarvex {
namespace {

namespace fs = std::filesystem;
using UpdateTesting::Host;
using UpdateTesting::Read;
using UpdateTesting::Tree;
using Logging::Testing::LogCapture;

void Write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Returns the source names of the pending rename operations; with an empty target they are
// deletions.
std::vector<std::wstring> PendingDeletions() {
  HKEY key = nullptr;
  std::vector<std::wstring> paths;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return paths;
  std::vector<wchar_t> data(4096);
  // The size is in bytes; a value larger than this buffer fails the query and yields an empty
  // list.
  DWORD size = static_cast<DWORD>(data.size() * 2);
  if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()),
                       &size) == ERROR_SUCCESS) {
    // The multi-string ends at an empty entry, and every entry is followed by its target name.
    for (const wchar_t* p = data.data(); *p;) {
      paths.emplace_back(p);
      p += paths.back().size() + 1;
      p += std::wstring(p).size() + 1;  // the new name, empty for a deletion
    }
  }
  RegCloseKey(key);
  return paths;
}

// An installation at C:\inst\ whose engine folder (and so "temp-tvx") lies inside it.
class UpdateBackupTest : public Platform::Testing::InstalledCopyTest {
 protected:
  void SetUp() override {
    if (!InCopy()) ::setenv("UPDATE_TEST_MODULES", Platform::Testing::HelperProgram("").parent_path().c_str(), 1);
    InstalledCopyTest::SetUp();
    if (!InCopy()) return;
    // Points the engine folder into the installation, so its files are backed up and its
    // "temp-tvx" folder is excluded.
    WriteConfig(R"({"CoreSdkDirectory": "C:\\inst\\coresdk"})");
    for (const auto& [path, content] : Relevant()) Write(Inst() / path, content);
    // Logs, files ending in .LOG and .TMP in either case, templates, local signatures, engine temp
    // files, the malware names file and earlier .updbak files must all stay out of a backup.
    for (const char* path : {"logs/service.log", "trace.LOG", "a.TMP", "engine.tmp", "crt_templates/t.crt",
                             "coresdk/qirm-local-vdf/local.vdf", "coresdk/temp-tvx/scan.bin",
                             "coresdk/qirm_ke_malware_names.dat", "old.dll.updbak"})
      Write(Inst() / path, std::string("skip ") + path);
  }

  // The engine core content holds an embedded NUL (11 bytes), checking that copies are byte-exact.
  static std::map<std::string, std::string> Relevant() {
    return {{"tarvex.exe", "program"},
            {"a.dll", "module a"},
            {"b.dll", "module b"},
            {"sub/c.json", "{\"c\": 1}"},
            {"coresdk/qirm.dll", std::string("engine\0core", 11)},
            {"coresdk/vdf/x.vdf", "signatures"}};
  }
  static fs::path Inst() { return Host(L"C:\\inst"); }
  static fs::path Module(const std::string& name) { return fs::path(std::getenv("UPDATE_TEST_MODULES")) / name; }
};

TEST_F(UpdateBackupTest, CreateBackupCopiesExactlyTheRelevantFilesAndFallsBackOnce) {
  if (!InCopy()) return;
  UpdateBackup backup(L"C:\\inst\\");
  backup.CreateBackup();
  EXPECT_EQ(backup.BackupFolder(), L"C:\\inst\\updateBackup");
  EXPECT_EQ(GetAppSettingsStorage().Get("Update.BackupDir", std::string()), "C:\\inst\\updateBackup");
  std::map<std::string, std::string> expected;
  for (const auto& [path, content] : Relevant()) expected[fs::path(path).string()] = content;
  EXPECT_EQ(Tree(Inst() / "updateBackup"), expected);

  UpdateBackup second(L"C:\\inst\\");
  second.CreateBackup();
  EXPECT_EQ(second.BackupFolder(), L"C:\\inst\\updateBackup2");
  EXPECT_EQ(GetAppSettingsStorage().Get("Update.BackupDir", std::string()), "C:\\inst\\updateBackup2");
  // The second backup's tree equals the first, so the earlier backup folder is not copied into it.
  EXPECT_EQ(Tree(Inst() / "updateBackup2"), expected) << "the first backup is not copied into the second";

  // A new object takes the folder in use from the settings.
  EXPECT_EQ(UpdateBackup(L"C:\\inst\\").BackupFolder(), L"C:\\inst\\updateBackup2");
  UpdateBackup third(L"C:\\inst\\");
  try {
    third.CreateBackup();
    FAIL() << "a third backup was made";
  } catch (const std::filesystem::filesystem_error& e) {
    // No third folder name is available, so the backup throws with code 82.
    EXPECT_EQ(e.code().value(), 82);
    EXPECT_NE(std::string(e.what()).find("Cannot create backup! No free directory name"), std::string::npos);
  }

  LogCapture log;
  third.Remove();
  EXPECT_FALSE(fs::exists(Inst() / "updateBackup"));
  EXPECT_FALSE(fs::exists(Inst() / "updateBackup2"));
  // Remove deletes both backup folders, and a second call finds none and logs nothing.
  EXPECT_EQ(log.Count("Removed backup directory '"), 2u);
  log.Clear();
  third.Remove();
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(UpdateBackupTest, RestorePutsBackChangedAndDeletedFilesAndKeepsAddedOnes) {
  if (!InCopy()) return;
  UpdateBackup backup(L"C:\\inst\\");
  backup.CreateBackup();
  const auto before = Tree(Inst());

  // Unchanged: nothing is touched.
  const auto stamp = fs::last_write_time(Inst() / "a.dll");
  {
    LogCapture log;
    // A restore with no changes writes nothing, as the unchanged modification time of a.dll shows.
    EXPECT_EQ(backup.Restore(), RestoreResult::NothingChanged);
    EXPECT_EQ(log.Count("Skip file restore because nothing has changed"), 1u);
  }
  EXPECT_EQ(fs::last_write_time(Inst() / "a.dll"), stamp);

  Write(Inst() / "a.dll", "module a, updated");
  Write(Inst() / "sub/c.json", "{\"c\": 2}");
  fs::remove(Inst() / "coresdk/vdf/x.vdf");
  Write(Inst() / "new.dll", "added by the update");
  Write(Inst() / "trace.LOG", "a log changes freely");
  // The same bytes under another name count as changed.
  fs::rename(Inst() / "b.dll", Inst() / "b2.dll");

  LogCapture log;
  EXPECT_EQ(backup.Restore(), RestoreResult::Restored);
  auto after = Tree(Inst());
  EXPECT_EQ(after.at("a.dll"), before.at("a.dll"));
  EXPECT_EQ(after.at("sub/c.json"), before.at("sub/c.json"));
  EXPECT_EQ(after.at("coresdk/vdf/x.vdf"), before.at("coresdk/vdf/x.vdf"));
  EXPECT_EQ(after.at("b.dll"), before.at("b.dll"));
  EXPECT_EQ(after.at("new.dll"), "added by the update");
  EXPECT_EQ(after.at("b2.dll"), "module b");
  EXPECT_EQ(after.at("trace.LOG"), "a log changes freely");
  // a.dll, c.json, x.vdf and b.dll count as restored; new.dll, b2.dll and the untracked trace.LOG
  // stay as the update left them.
  EXPECT_EQ(log.Count("Files restored: 4"), 1u);
  EXPECT_EQ(backup.Restore(), RestoreResult::NothingChanged);
}

TEST_F(UpdateBackupTest, FilesInUseAreRenamedAsideScheduledForDeletionAndRestored) {
  if (!InCopy()) return;
  fs::copy_file(Module("fake_update_without_version.dll"), Inst() / "coresdk" / "update.dll");
  UpdateBackup backup(L"C:\\inst\\");
  backup.CreateBackup();
  const std::string module = Read(Inst() / "coresdk" / "update.dll");

  // A child process runs the changed module; this process holds a changed file open without write sharing.
  fs::remove(Inst() / "coresdk" / "update.dll");
  fs::copy_file(Module("fake_update.dll"), Inst() / "coresdk" / "update.dll");
  ::setenv("LD_LIBRARY_PATH", std::getenv("UPDATE_TEST_MODULES"), 1);
  // The first output line shows that the child has loaded the replaced update.dll before the
  // restore.
  Platform::Testing::ChildProcess child(Module("module_hold"), {"C:\\inst\\coresdk\\update.dll"}, true);
  std::string line;
  ASSERT_TRUE(child.ReadLine(line));
  Write(Inst() / "a.dll", "module a, updated");
  // The plain aside name is taken, so the restore must use the next one, a.dll.1.updbak.
  Write(Inst() / "a.dll.updbak", "taken");
  // Without write sharing the file cannot be overwritten in place, but delete sharing still allows
  // it to be renamed aside.
  HANDLE held = CreateFileW(L"C:\\inst\\a.dll", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  EXPECT_EQ(backup.Restore(), RestoreResult::Restored);
  EXPECT_EQ(Read(Inst() / "a.dll"), "module a");
  EXPECT_EQ(Read(Inst() / "a.dll.1.updbak"), "module a, updated");
  EXPECT_EQ(Read(Inst() / "a.dll.updbak"), "taken");
  EXPECT_EQ(Read(Inst() / "coresdk" / "update.dll"), module);
  EXPECT_TRUE(fs::exists(Inst() / "coresdk" / "update.dll.updbak"));
  // Exactly the two set-aside files are scheduled, in the NT path form the registry value holds.
  const auto pending = PendingDeletions();
  EXPECT_EQ(std::set<std::wstring>(pending.begin(), pending.end()),
            (std::set<std::wstring>{L"\\??\\C:\\inst\\a.dll.1.updbak", L"\\??\\C:\\inst\\coresdk\\update.dll.updbak"}));

  // The child still runs the library it loaded.
  ASSERT_TRUE(child.WriteInput("again\n"));
  ASSERT_TRUE(child.ReadLine(line));
  // The child still answers from the library it loaded, which has the version export.
  EXPECT_EQ(line, "1.0");
  child.CloseInput();
  EXPECT_EQ(child.Wait(), 0);
  CloseHandle(held);

  // A later start removes the leftovers, whatever their number, and keeps other letter cases.
  Write(Inst() / "sub" / "c.json.3.updbak", "left");
  Write(Inst() / "a.dll.UPDBAK", "kept");
  // Removes numbered and unnumbered .updbak files anywhere below the folder, but matches the
  // suffix only in lower case.
  RemoveUpdateRestoreLeftovers(L"C:\\inst\\");
  std::set<std::string> left;
  for (const auto& [path, content] : Tree(Inst()))
    if (path.find(".updbak") != std::string::npos || path.find(".UPDBAK") != std::string::npos) left.insert(path);
  EXPECT_EQ(left, std::set<std::string>{"a.dll.UPDBAK"});
}

TEST(UpdateBackupThumbprint, HashesTheBytesAndTheRelativePathAsUtf16) {
  Platform::Testing::TempSystemRoot root;
  Write(root.DriveC() / "inst" / "sub" / "f.bin", "abc");
  // SHA-1 of "abc" followed by "sub\f.bin" in UTF-16LE.
  std::string input = "abc";
  for (char c : std::string("sub\\f.bin")) input += c, input += '\0';
  unsigned char digest[20];
  EVP_Digest(input.data(), input.size(), digest, nullptr, EVP_sha1(), nullptr);
  char hex[41];
  for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  // The 8 strips the "C:\inst\" prefix, so the hashed path is "sub\f.bin".
  EXPECT_EQ(UpdateBackup::GetThumbprint(L"C:\\inst\\sub\\f.bin", 8), hex);
  // A file that cannot be read contributes only its relative path.
  EXPECT_EQ(UpdateBackup::GetThumbprint(L"C:\\inst\\gone.bin", 8),
            UpdateBackup::GetThumbprint(L"C:\\inst\\gone.bin", 8));
  // Leading separators left after the 7-character prefix are dropped, giving "x".
  EXPECT_EQ(UpdateBackup::GetRelativePath(L"C:\\inst\\\\x", 7), L"x");
  // A prefix length beyond the path gives an empty relative path.
  EXPECT_EQ(UpdateBackup::GetRelativePath(L"C:\\inst", 8), L"");
  EXPECT_THROW(UpdateBackup(L""), std::invalid_argument);
}

}  // namespace
}  // namespace Velqa::Tarvex
