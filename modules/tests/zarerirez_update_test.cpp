// The scanner-update stand-in: version information, updates from a folder,
// repair and clean-up of the scanner's data files.

#include <gtest/gtest.h>

#include <filesystem>

#include "modules/tests/engine_session.h"

namespace StandinTests {
namespace {

namespace ku = qirm::keupdate;
namespace local = qirm::plugins::localscanner;
using qirm::ScannerUpdateStatus;

// Builds the scanner manifest with an engine section and a signature section; the engine date has
// no zone suffix and the signature date ends in Z, so both forms must be readable.
std::string ManifestText(const std::string& engineVersion, const std::string& signatureVersion) {
  return R"({"engine": {"version": ")" + engineVersion + R"(", "date": "2026-11-02T03:04:05"},
             "signatures": {"version": ")" + signatureVersion + R"(", "date": "2026-12-10T08:30:00Z"}})";
}

class ScannerUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    std::uint32_t id = 0;
    ASSERT_EQ(engine.LoadPlugin("zarerirez.dll", id), qirm::CoreStatus::ok);
    folder.Write("scanner-manifest.json", ManifestText("1.0.0.1", "1.0.0.7"));
    // Two signature lines among a blank line and a '#' line; the expected count of 2 shows that
    // blanks and comments are not counted.
    folder.Write("signatures.txt", std::string(64, 'a') + " One\n\n# note\n" + std::string(64, 'b') + " Two\n");
    ASSERT_EQ(engine.CreateUpdate(), ScannerUpdateStatus::ok);
    // An update source: a folder of the machine.
    std::filesystem::create_directories(folder.Root().DriveC() / "updates");
  }
  void WriteSource(const std::string& name, const std::string& content) {
    // Writes into the source folder, which must already exist; SetUp creates it.
    std::ofstream(folder.Root().DriveC() / "updates" / name, std::ios::binary) << content;
  }
  // Runs one update with the given server and module mask, flag 0, and a proxy with user and
  // password. updated is true only when a result came back and reports an update.
  ScannerUpdateStatus Update(const std::string& server, std::uint32_t modules, bool& updated) {
    ku::ZARerirezUpdateConfigV2* config = engine.update->CreateUpdateConfig();
    config->SetModules(modules);
    config->SetFlag(0);
    EXPECT_EQ(config->SetServer(server.c_str()), ScannerUpdateStatus::ok);
    EXPECT_EQ(config->SetProxy("user:secret@proxy:8080"), ScannerUpdateStatus::ok);
    ku::UpdateResultV1* result = nullptr;
    const auto status = engine.update->Update(config, &result);
    config->Release();
    updated = result && result->IsUpdated();
    if (result) result->Release();
    return status;
  }
  ScannerUpdateStatus Repair(const std::string& server, std::uint32_t& restored) {
    ku::ZARerirezUpdateRepairConfigV3* config = engine.update->CreateRepairConfig();
    config->SetServer(server.c_str());
    ku::RepairResultV1* result = nullptr;
    const auto status = engine.update->Repair(config, &result);
    config->Release();
    // ~0u marks that no result came back.
    restored = result ? result->GetResult() : ~0u;
    if (result) result->Release();
    return status;
  }

  EngineFolder folder;
  EngineSession engine{folder};
};

// Version numbers and dates come from the manifest and the signature count from the signature
// file; the object from GetObject(3) must be released.
TEST_F(ScannerUpdate, InformationComesFromTheManifestAndTheSignatureFile) {
  local::InfoV1* info = engine.update->GetInfo();
  ASSERT_NE(info, nullptr);
  const local::Version engineVersion = info->GetEngineVersion();
  const local::Version vdfVersion = info->GetVdfVersion();
  EXPECT_EQ(std::vector<std::uint32_t>(engineVersion.numbers, engineVersion.numbers + 4),
            (std::vector<std::uint32_t>{1, 0, 0, 1}));
  EXPECT_EQ(std::vector<std::uint32_t>(vdfVersion.numbers, vdfVersion.numbers + 4),
            (std::vector<std::uint32_t>{1, 0, 0, 7}));
  EXPECT_EQ(info->GetVdfSignatureCount(), 2u);
  const local::Date engineDate = info->GetEngineDate();
  EXPECT_EQ(engineDate.year, 2026);
  EXPECT_EQ(engineDate.month, 11);
  EXPECT_EQ(engineDate.day, 2);
  EXPECT_EQ(engineDate.second, 5);
  EXPECT_EQ(info->GetVdfDate().hour, 8);
  local::ObjectV1* object = info->GetObject(3);
  ASSERT_NE(object, nullptr);
  object->Release();
  // A second GetInfo returns a different object, so the information is built anew on each call.
  EXPECT_NE(engine.update->GetInfo(), info);
}

TEST_F(ScannerUpdate, AMalformedManifestReadsAsZeros) {
  // A date field with a sign or a blank is malformed too: "-6" would wrap round
  // to a year that is written back as another date.
  for (const char* text : {"not json", R"({"engine": {"version": "1.x.0.0", "date": "2026-13-01"}})",
                           R"({"engine": {"version": "99999999999.0.0.0"}})", "[]",
                           R"({"engine": {"date": "-6-1-1"}})", R"({"engine": {"date": "+2026-11-02"}})",
                           R"({"engine": {"date": "2026- 1-02T03:04:05"}})"}) {
    // The file is replaced before each GetInfo, so every case is read fresh.
    folder.Write("scanner-manifest.json", text);
    local::InfoV1* info = engine.update->GetInfo();
    // The first version number and the year both read 0 in every case, including cases where that
    // field is simply absent.
    EXPECT_EQ(info->GetEngineVersion().numbers[0], 0u) << text;
    EXPECT_EQ(info->GetEngineDate().year, 0) << text;
  }
}

TEST_F(ScannerUpdate, ANewerManifestInTheSourceShowsInTheNextInformation) {
  struct Case {
    const char* server;
    std::uint32_t modules;
    std::uint32_t engineMinor;
    std::uint32_t signatureMinor;
    std::uint64_t signatures;
  };
  const Case cases[] = {{"C:\\updates", 3, 2, 9, 1},
                        {"file:///C:/updates", 1, 0, 9, 1},
                        {"file://localhost/C:/up%64ates/", 2, 2, 0, 2}};
  for (const auto& c : cases) {
    folder.Write("scanner-manifest.json", ManifestText("1.0.0.1", "1.0.0.7"));
    folder.Write("signatures.txt", std::string(64, 'a') + " One\n" + std::string(64, 'b') + " Two\n");
    WriteSource("scanner-manifest.json", ManifestText("1.2.0.0", "1.9.0.0"));
    // The source has one signature line, so a signature update brings the count to 1.
    WriteSource("signatures.txt", std::string(64, 'c') + " Three\n");
    bool updated = false;
    EXPECT_EQ(Update(c.server, c.modules, updated), ScannerUpdateStatus::ok) << c.server;
    EXPECT_TRUE(updated) << c.server;
    local::InfoV1* info = engine.update->GetInfo();
    EXPECT_EQ(info->GetEngineVersion().numbers[1], c.engineMinor) << c.server;
    EXPECT_EQ(info->GetVdfVersion().numbers[1], c.signatureMinor) << c.server;
    EXPECT_EQ(info->GetVdfSignatureCount(), c.signatures) << c.server;
    // Nothing newer the second time.
    EXPECT_EQ(Update(c.server, c.modules, updated), ScannerUpdateStatus::ok) << c.server;
    EXPECT_FALSE(updated) << c.server;
  }
}

// The source holds a much newer manifest. Even so, a missing folder gives updateServerError, https
// gives networkError and a file URL on another host gives invalidParam. Each failure leaves
// updated false, is stored as the last update error, and leaves the installed engine at major
// version 1.
TEST_F(ScannerUpdate, SourcesThatCannotBeUsedAnswerTheirStatus) {
  WriteSource("scanner-manifest.json", ManifestText("9.0.0.0", "9.0.0.0"));
  struct Case {
    const char* server;
    ScannerUpdateStatus status;
  };
  const Case cases[] = {{"C:\\nowhere", ScannerUpdateStatus::updateServerError},
                        {"https://updates.example/scanner", ScannerUpdateStatus::networkError},
                        {"file://fileserver/share/updates", ScannerUpdateStatus::invalidParam}};
  for (const auto& c : cases) {
    // Starts true, so a false result proves the helper's assignment.
    bool updated = true;
    EXPECT_EQ(Update(c.server, 3, updated), c.status) << c.server;
    EXPECT_FALSE(updated) << c.server;
    EXPECT_EQ(engine.update->GetLastError()->GetUpdateError(), static_cast<std::int64_t>(c.status)) << c.server;
  }
  EXPECT_EQ(engine.update->GetInfo()->GetEngineVersion().numbers[0], 1u);
}

// A newer signature version without signatures.txt in the source fails with updateServerError and
// keeps both version and count.
TEST_F(ScannerUpdate, NewerSignaturesMissingFromTheSourceChangeNothing) {
  WriteSource("scanner-manifest.json", ManifestText("1.0.0.1", "2.0.0.0"));
  bool updated = true;
  EXPECT_EQ(Update("C:\\updates", 1, updated), ScannerUpdateStatus::updateServerError);
  EXPECT_EQ(engine.update->GetInfo()->GetVdfVersion().numbers[0], 1u);
  EXPECT_EQ(engine.update->GetInfo()->GetVdfSignatureCount(), 2u);
}

// Repair restores 0 when nothing is missing, 2 when only signatures.txt is missing, and 3 when the
// manifest is missing as well.
TEST_F(ScannerUpdate, RepairRestoresMissingFilesFromTheSource) {
  WriteSource("scanner-manifest.json", ManifestText("1.0.0.1", "1.0.0.7"));
  WriteSource("signatures.txt", std::string(64, 'd') + " Restored\n");
  std::uint32_t restored = 0;
  EXPECT_EQ(Repair("C:\\updates", restored), ScannerUpdateStatus::ok);
  EXPECT_EQ(restored, 0u);

  std::filesystem::remove(folder.Host() / "signatures.txt");
  EXPECT_EQ(Repair("C:\\updates", restored), ScannerUpdateStatus::ok);
  EXPECT_EQ(restored, 2u);
  // The restored file is the source copy byte for byte.
  EXPECT_EQ(folder.Read("signatures.txt"), std::string(64, 'd') + " Restored\n");

  std::filesystem::remove(folder.Host() / "signatures.txt");
  std::filesystem::remove(folder.Host() / "scanner-manifest.json");
  EXPECT_EQ(Repair("file:///C:/updates", restored), ScannerUpdateStatus::ok);
  EXPECT_EQ(restored, 3u);
  // The restored manifest brings back version 1.0.0.7.
  EXPECT_EQ(engine.update->GetInfo()->GetVdfVersion().numbers[3], 7u);

  std::filesystem::remove(folder.Host() / "signatures.txt");
  // With a missing source, repair fails and nothing is restored.
  EXPECT_EQ(Repair("C:\\nowhere", restored), ScannerUpdateStatus::updateServerError);
  EXPECT_FALSE(std::filesystem::exists(folder.Host() / "signatures.txt"));
}

// An update leaves the staging folder temp-tvx/scanner-update in the engine folder; Cleanup
// removes it and keeps the installed manifest.
TEST_F(ScannerUpdate, CleanupRemovesTheStagingFolder) {
  // Only the engine's last number is newer, which is enough for the update to run and stage files.
  WriteSource("scanner-manifest.json", ManifestText("1.0.0.2", "1.0.0.7"));
  bool updated = false;
  ASSERT_EQ(Update("C:\\updates", 3, updated), ScannerUpdateStatus::ok);
  const auto staging = folder.Host() / "temp-tvx" / "scanner-update";
  EXPECT_TRUE(std::filesystem::exists(staging));
  ku::ZARerirezUpdateCleanupConfigV1* config = engine.update->CreateCleanupConfig();
  EXPECT_EQ(engine.update->Cleanup(config), ScannerUpdateStatus::ok);
  config->Release();
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_TRUE(std::filesystem::exists(folder.Host() / "scanner-manifest.json"));
}

// The update object also makes local scanner instances, each of which must be released.
TEST_F(ScannerUpdate, TheUpdateObjectMakesLocalScannerInstances) {
  local::InstanceV1* instance = nullptr;
  ASSERT_EQ(engine.update->CreateInstance(&instance), qirm::LocalScannerStatus::ok);
  ASSERT_NE(instance, nullptr);
  instance->Release();
}

}  // namespace
}  // namespace StandinTests
