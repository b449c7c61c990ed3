// The start's housekeeping: the engine's unpacked archive files (through the
// registered file operations or the system's calls), the data folders and the
// platform name of the Security Center file.
#include "service/start_housekeeping.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "common/di_objects.h"
#include "common/testing/log_capture.h"
#include "platform/files/file.h"
#include "platform/files/file_info.h"
#include "platform/testing/services.h"
#include "platform/testing/temp_root.h"
#include "service/security_product_information.h"

namespace {

namespace fs = std::filesystem;
using Velqa::Tarvex::DiObjects;
using Velqa::Tarvex::IFileOperationsAccess;

// The same folder as Temp(), in the drive-letter form that opens and log lines use, with a
// trailing backslash so file names can be appended directly.
constexpr char kTemp[] = "C:\\ProgramData\\Tarvex SDK\\temp\\";

// Answers opens from a table of errors per file name and records what it was asked.
class RecordingOperations : public IFileOperationsAccess {
 public:
  // Records one open call with every argument passed, so a test can check that the values arrive
  // unchanged.
  struct Opened {
    std::string path;
    std::uint32_t mode, flags, share, attributes, fileFlags;
  };
  // The name after the last backslash selects the error, and a name missing from errors opens. On
  // success the handle is a shared string holding the path, which SetInformation reads back, so it
  // only accepts handles from this Open.
  bool Open(const std::string& path, std::shared_ptr<void>& file, std::uint32_t mode, std::uint32_t flags,
            std::uint32_t share, std::uint32_t attributes, std::uint32_t fileFlags, std::uint32_t& error) override {
    opened.push_back({path, mode, flags, share, attributes, fileFlags});
    const auto name = path.substr(path.rfind('\\') + 1);
    error = errors.count(name) ? errors[name] : 0;
    if (error) return false;
    file = std::make_shared<std::string>(path);
    return true;
  }
  // Records the path of each file it is asked to change and checks the request is class 4 with a
  // one-byte value of 1; it always reports success.
  bool SetInformation(const std::shared_ptr<void>& file, std::uint32_t informationClass, const void* buffer,
                      std::uint32_t size, std::uint32_t& error) override {
    marked.push_back(*static_cast<const std::string*>(file.get()));
    EXPECT_EQ(informationClass, 4u);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(*static_cast<const std::uint8_t*>(buffer), 1u);
    error = 0;
    return true;
  }
  // Maps a file name to the error Open returns; names not listed get 0.
  std::map<std::string, std::uint32_t> errors;
  std::vector<Opened> opened;
  std::vector<std::string> marked;
};

class StartHousekeepingTest : public ::testing::Test {
 protected:
  // Lays out the cases for the pattern: matching files 1, 6 and 7; an upper-case .TMP extension
  // (2); an extra prefix (3); a folder with a matching name (4); and links to a file (5) and to a
  // folder (8), both pointing outside the temp folder.
  void SetUp() override {
    fs::create_directories(Temp() / "qirm_ke_4.tmp");
    for (const char* name : {"qirm_ke_1.tmp", "qirm_ke_2.TMP", "x_qirm_ke_3.tmp", "qirm_ke_6.tmp", "qirm_ke_7.tmp"})
      std::ofstream(Temp() / name) << "unpacked";
    fs::create_directories(m_root.DriveC() / "Elsewhere");
    std::ofstream(Target()) << "keep me";
    fs::create_symlink(Target(), Temp() / "qirm_ke_5.tmp");
    fs::create_symlink(m_root.DriveC() / "Elsewhere", Temp() / "qirm_ke_8.tmp");
  }
  // Clears the registered objects so that a registration made in one test does not reach the next.
  void TearDown() override { DiObjects::Clear(); }
  fs::path Temp() const { return m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "temp"; }
  fs::path Target() const { return m_root.DriveC() / "Elsewhere" / "precious.txt"; }
  // Counts the log lines whose message equals text exactly.
  size_t Logged(const std::string& text) const {
    size_t count = 0;
    for (const auto& line : m_log.Lines()) count += line.message == text;
    return count;
  }

  Platform::Testing::TempSystemRoot m_root;
  Logging::Testing::LogCapture m_log;
};

TEST_F(StartHousekeepingTest, TheSystemsWayDeletesOnlyRegularFilesOfTheEnginesPattern) {
  Velqa::Tarvex::RemoveUnpackedArchiveFiles();
  EXPECT_EQ(Logged("FileOperationsHandler is empty, fallback to default."), 1u);
  for (const char* gone : {"qirm_ke_1.tmp", "qirm_ke_6.tmp", "qirm_ke_7.tmp"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(Temp() / gone))) << gone;
  for (const char* kept : {"qirm_ke_2.TMP", "x_qirm_ke_3.tmp", "qirm_ke_4.tmp", "qirm_ke_5.tmp", "qirm_ke_8.tmp"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(Temp() / kept))) << kept;
  // The file behind link 5 keeps its content, so deletion does not follow links.
  EXPECT_EQ(Platform::Testing::ReadText(Target()), "keep me");
  EXPECT_EQ(Logged(std::string("Deleted unpacked archive file \"") + kTemp + "qirm_ke_1.tmp\""), 1u);
}

// A name swapped for a link between the listing and the open is refused, not followed.
TEST_F(StartHousekeepingTest, TheSystemsWayRefusesALinkAtTheOpen) {
  auto operations = Velqa::Tarvex::MakeDefaultFileOperations();
  for (const char* name : {"qirm_ke_5.tmp", "qirm_ke_8.tmp", "qirm_ke_4.tmp"}) {
    std::shared_ptr<void> file;
    std::uint32_t error = 0;
    // Opening a link to a file, a link to a folder, or a folder fails with 5, and both the link
    // and its target stay in place.
    EXPECT_FALSE(operations->Open(kTemp + std::string(name), file, 0x10000000, 1, 0, 0x80, 0x20, error)) << name;
    EXPECT_EQ(error, 5u) << name;
  }
  EXPECT_TRUE(fs::is_symlink(Temp() / "qirm_ke_5.tmp"));
  EXPECT_TRUE(fs::exists(Target()));
}

TEST_F(StartHousekeepingTest, TheRegisteredOperationsGetTheOpenValuesUnchangedAndOnlyRegularFiles) {
  auto operations = std::make_shared<RecordingOperations>();
  // Files 6 and 7 fail with errors logged as "in use"; file 9 fails with an error logged as a
  // plain open failure.
  operations->errors = {{"qirm_ke_6.tmp", 32}, {"qirm_ke_7.tmp", 33}, {"qirm_ke_9.tmp", 2}};
  DiObjects::Register<IFileOperationsAccess>(operations);
  // File 9 is created after SetUp and is still found, because the folder is listed when the
  // cleanup runs.
  std::ofstream(Temp() / "qirm_ke_9.tmp") << "x";

  Velqa::Tarvex::RemoveUnpackedArchiveFiles();
  std::set<std::string> opened;
  for (const auto& open : operations->opened) {
    opened.insert(open.path);
    EXPECT_EQ(open.mode, 0x10000000u);
    EXPECT_EQ(open.flags, 1u);
    EXPECT_EQ(open.share, 0u);
    EXPECT_EQ(open.attributes, 0x80u);
    EXPECT_EQ(open.fileFlags, 0x20u);
  }
  const std::string t = kTemp;
  // Only matching regular files are opened, not the links or the folder, and only file 1, whose
  // open succeeded, is marked.
  EXPECT_EQ(opened, (std::set<std::string>{t + "qirm_ke_1.tmp", t + "qirm_ke_6.tmp", t + "qirm_ke_7.tmp",
                                           t + "qirm_ke_9.tmp"}));
  EXPECT_EQ(operations->marked, std::vector<std::string>{t + "qirm_ke_1.tmp"});
  for (const char* name : {"qirm_ke_6.tmp\" for deletion. The file is in use. Error: 32",
                           "qirm_ke_7.tmp\" for deletion. The file is in use. Error: 33"})
    EXPECT_EQ(Logged("Can't open unpacked archive file \"" + t + name), 1u) << name;
  EXPECT_EQ(Logged("Failed to open unpacked archive file \"" + t + "qirm_ke_9.tmp\" for deletion. Error: 2"), 1u);
  EXPECT_EQ(Logged("FileOperationsHandler is empty, fallback to default."), 0u);
}

TEST_F(StartHousekeepingTest, AnUnreadableTempFolderIsLoggedAndSwallowed) {
  fs::remove_all(Temp());
  // A file in place of the temp folder makes the listing fail; the failure is logged once and not
  // thrown.
  std::ofstream(Temp()) << "a file where the folder should be";
  Velqa::Tarvex::RemoveUnpackedArchiveFiles();
  size_t errors = 0;
  for (const auto& line : m_log.Lines())
    errors += line.message.starts_with("Error during cleanup of core sdk unpack directory. Error: ");
  EXPECT_EQ(errors, 1u);
}

TEST_F(StartHousekeepingTest, DataFoldersGetTheirElevatedFolders) {
  Velqa::Tarvex::EnsureDataFolders();
  // Each ELEVATED folder needs at least these three attribute bits; the mask ignores any others.
  constexpr DWORD kElevated = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  for (const wchar_t* folder : {L"C:\\ProgramData\\Tarvex SDK\\settings\\ELEVATED",
                                L"C:\\ProgramData\\Tarvex SDK\\common\\ELEVATED"}) {
    const DWORD attributes = GetFileAttributesW(folder);
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(attributes & kElevated, kElevated);
  }
}

TEST(SecurityProductInformationTest, RuntimePlatformFromTheProcessArchitecture) {
  using Velqa::Architecture;
  EXPECT_EQ(Velqa::Tarvex::RuntimePlatformName(Architecture::X64), L"amd64");
  EXPECT_EQ(Velqa::Tarvex::RuntimePlatformName(Architecture::X86), L"x86");
  EXPECT_EQ(Velqa::Tarvex::RuntimePlatformName(Architecture::Arm64), L"ARM64");
  try {
    // A value outside the three named architectures throws, and the message shows its number.
    Velqa::Tarvex::RuntimePlatformName(static_cast<Architecture>(7));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown process architecture: 7");
  }
}

}  // namespace
