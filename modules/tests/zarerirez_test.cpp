// The local scanner stand-in, reached through the scanner-update object as the
// engine loader reaches it.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "modules/tests/engine_session.h"

namespace StandinTests {
namespace {

namespace local = qirm::plugins::localscanner;

// Assembled at run time so this source is not itself the test file.
std::string TestFileContent() {
  // The two halves are joined into one string, which the scanner reports under the name Eicar.
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

// Lowercase hex SHA-256 in the form the signature list uses; each byte gives two digits, high
// nibble first.
std::string Sha256(const std::string& content) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return hex;
}

// Loads zarerirez.dll, creates the update object, gets a local scanner instance from it and sets
// the report callback, in that order, because each step uses the object made by the one before.
class LocalScanner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::uint32_t id = 0;
    ASSERT_EQ(engine.LoadPlugin("zarerirez.dll", id), qirm::CoreStatus::ok);
    ASSERT_EQ(engine.CreateUpdate(), qirm::ScannerUpdateStatus::ok);
    ASSERT_EQ(engine.update->CreateInstance(&instance), qirm::LocalScannerStatus::ok);
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(instance->SetCallback(&report), qirm::LocalScannerStatus::ok);
  }
  void TearDown() override {
    // The instance can still be null when SetUp stopped early.
    if (instance) instance->Release();
  }

  // Scans a file of the engine folder; the report's state, or -1 without report.
  std::int64_t ScanFile(const std::string& name, qirm::LocalScannerStatus expected = qirm::LocalScannerStatus::ok) {
    auto* input = instance->CreateInput(qirm::LocalInputType::file);
    auto* file = dynamic_cast<local::FileInputV1*>(input);
    EXPECT_NE(file, nullptr);
    if (!file) return -1;
    file->SetPath(EngineFolder::PathUtf8(name).c_str());
    // Context 7 travels with the scan and is later checked in the report's recorded contexts.
    file->SetContext(7);
    return Run(input, expected);
  }
  std::int64_t ScanMemory(const std::string& content) {
    auto* input = instance->CreateInput(qirm::LocalInputType::memoryFile);
    auto* memory = dynamic_cast<local::MemoryFileInputV1*>(input);
    EXPECT_NE(memory, nullptr);
    if (!memory) return -1;
    memory->SetPath("buffer");
    memory->SetData(content.data(), content.size());
    return Run(input, qirm::LocalScannerStatus::ok);
  }
  // Releases the input whatever the scan returned, and gives -1 when no report came back, as for a
  // missing file.
  std::int64_t Run(local::InputV1* input, qirm::LocalScannerStatus expected) {
    local::ReportV1* result = nullptr;
    EXPECT_EQ(instance->Scan(input, &result), expected);
    input->Release();
    if (!result) return -1;
    // The state is read before the report is released.
    const std::int64_t state = result->GetState();
    result->Release();
    return state;
  }

  // folder is declared before engine, so it is constructed first and destroyed after the session
  // that refers to it.
  EngineFolder folder;
  EngineSession engine{folder};
  local::InstanceV1* instance = nullptr;
  LocalReport report;
};

// Recreates the update object with the journal switched on through the control file. It then
// collects the calls on the update input interface from the journal, in the order they were made.
TEST_F(LocalScanner, UpdateInputCallsArriveInTheLoadersOrder) {
  // A second update object, this time with the journal on.
  engine.update->Release();
  // The pointer is cleared after Release so nothing touches the freed object.
  engine.update = nullptr;
  folder.Control(R"({"journal": true})");
  ASSERT_EQ(engine.CreateUpdate(), qirm::ScannerUpdateStatus::ok);
  std::vector<std::string> inputCalls;
  for (const auto& line : folder.Journal()) {
    // The prefix is 44 characters long, so substr(44, 1) takes the single method digit right after
    // "ZARerirezUpdateInputV1.".
    if (line.rfind("zarerirez_update.dll ZARerirezUpdateInputV1.", 0) == 0) inputCalls.push_back(line.substr(44, 1));
  }
  EXPECT_EQ(inputCalls, (std::vector<std::string>{"1", "3", "2", "5", "7", "6", "4", "0"}));
  const auto journal = folder.Journal();
  // Call 5 carries the program folder path, which appears with its backslashes escaped in the
  // journal line.
  EXPECT_NE(std::find(journal.begin(), journal.end(),
                      "zarerirez_update.dll ZARerirezUpdateInputV1.5 \"C:\\\\Program Files\\\\Tarvex SDK\\\\coresdk\""),
            journal.end());
}

// Writes a signature list naming the hash of one file, then scans the test file, the listed file,
// a clean file and two memory buffers. State 1 comes with the detection names collected by the
// report callback; state 0 comes with none.
TEST_F(LocalScanner, ReportsTheTestFileListedFilesAndCleanObjects) {
  const std::string listed = "listed content\n";
  folder.Write("signatures.txt", "# signatures\n" + Sha256(listed) + " TR/Listed.A\n");
  folder.Write("eicar.com", TestFileContent() + "\r\n");
  folder.Write("listed.bin", listed);
  folder.Write("clean.txt", "nothing to see\n");
  struct Case {
    const char* what;
    std::int64_t state;
    std::vector<std::string> names;
  };
  const Case cases[] = {{"eicar.com", 1, {"Eicar"}},
                        {"listed.bin", 1, {"TR/Listed.A"}},
                        {"clean.txt", 0, {}},
                        {"memory", 1, {"Eicar"}},
                        {"clean memory", 0, {}}};
  for (const auto& c : cases) {
    // The callback accumulates names across scans, so they are cleared for each case.
    report.names.clear();
    const std::string what = c.what;
    const std::int64_t state = what == "memory"         ? ScanMemory(TestFileContent())
                               : what == "clean memory" ? ScanMemory(TestFileContent() + "and more")
                                                        : ScanFile(what);
    EXPECT_EQ(state, c.state) << what;
    EXPECT_EQ(report.names, c.names) << what;
  }
  // The context set in ScanFile reaches the report callback.
  EXPECT_EQ(report.contexts.front(), 7u);
}

TEST_F(LocalScanner, AMissingFileIsAFileError) {
  // A missing file answers fileError and produces no report.
  EXPECT_EQ(ScanFile("absent.bin", qirm::LocalScannerStatus::fileError), -1);
}

// With host file operations set, reads go through TestFops. A 3 MiB file needs more than one read,
// a missing file fails as fopsFailed, and both files that were opened are closed again.
TEST_F(LocalScanner, ScansThroughTheHostsFileOperationsCloseEveryFile) {
  TestFops fops;
  ASSERT_EQ(instance->SetFileOperations(&fops), qirm::LocalScannerStatus::ok);
  folder.Write("eicar.com", TestFileContent());
  folder.Write("clean.txt", std::string(3u << 20, 'x'));  // more than one read
  EXPECT_EQ(ScanFile("eicar.com"), 1);
  EXPECT_EQ(ScanFile("clean.txt"), 0);
  // The absent file never counts as opened, so opened stays at 2.
  EXPECT_EQ(ScanFile("absent.bin", qirm::LocalScannerStatus::fopsFailed), -1);
  EXPECT_EQ(fops.opened, 2);
  EXPECT_EQ(fops.closed, 2);
}

// The query callback sees each object before it is opened. Skipping gives state 0 without any
// open; the second scan opens the file once.
TEST_F(LocalScanner, TheQueryCallbackIsAskedBeforeTheReadAndCanSkipTheObject) {
  TestFops fops;
  LocalQuery query(&fops);
  ASSERT_EQ(instance->SetFileOperations(&fops), qirm::LocalScannerStatus::ok);
  ASSERT_EQ(instance->SetCallback(&query), qirm::LocalScannerStatus::ok);
  folder.Write("eicar.com", TestFileContent());
  query.skip = true;
  EXPECT_EQ(ScanFile("eicar.com"), 0);
  query.skip = false;
  EXPECT_EQ(ScanFile("eicar.com"), 1);
  EXPECT_EQ(query.asked, 2);
  // The query records the open count at the moment it is asked; 0 both times shows it runs before
  // any read.
  EXPECT_EQ(query.opensWhenAsked, (std::vector<int>{0, 0}));
  EXPECT_EQ(fops.opened, 1);
  EXPECT_EQ(fops.closed, 1);
}

// Inputs made inside the library keep their dynamic type across the library boundary: each casts
// to its own interface and not to the other one.
TEST_F(LocalScanner, InputKindsCastAcrossTheLibraryBoundary) {
  auto* file = instance->CreateInput(qirm::LocalInputType::file);
  auto* memory = instance->CreateInput(qirm::LocalInputType::memoryFile);
  EXPECT_EQ(file->GetType(), qirm::LocalInputType::file);
  EXPECT_NE(dynamic_cast<local::FileInputV1*>(file), nullptr);
  EXPECT_EQ(dynamic_cast<local::MemoryFileInputV1*>(file), nullptr);
  EXPECT_EQ(memory->GetType(), qirm::LocalInputType::memoryFile);
  EXPECT_NE(dynamic_cast<local::MemoryFileInputV1*>(memory), nullptr);
  EXPECT_EQ(dynamic_cast<local::FileInputV1*>(memory), nullptr);
  file->Release();
  memory->Release();
}

TEST_F(LocalScanner, CallbacksOfAnotherKindAreRefused) {
  // A callback that only answers the report kind from GetKind is refused, and so is null.
  struct Stranger final : local::CallbackV1 {
    std::uint32_t GetKind() override { return local::kCallbackKindReport; }
  } stranger;
  EXPECT_EQ(instance->SetCallback(&stranger), qirm::LocalScannerStatus::invalidParam);
  EXPECT_EQ(instance->SetCallback(nullptr), qirm::LocalScannerStatus::invalidParam);
}

}  // namespace
}  // namespace StandinTests
