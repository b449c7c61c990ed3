/*
 * Exercises TelemetryReport::Impl against the disk under the ReportStoreTest fixture, which sets
 * the working directory, the global mutex and a fixed data-file key, and marks the library
 * started. A report's state is carried by which state file its GUID-named folder holds. Save
 * writes the encrypted manifest, MakeReady renames that file, Load reads it back and Destroy
 * removes the folder. Each test checks the files left in the folder and the lines in the fixture's
 * log, and the last test checks the piecewise padding of EncryptBuffer and DecryptBuffer.
 */
#include "telemetry_sdk/core/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "telemetry_sdk/core/tests/report_store.h"

namespace Velqa::Telemetry {
namespace {

namespace fs = std::filesystem;
using ReportDirectory = Testing::ReportStoreTest;

// The tag prints LogId as four uppercase hex digits, so a LogId of 0x2A gives "[i] [Report 002A] "
// followed by the text.
std::string ReportLine(const TelemetryReport::Impl& report, const std::string& text) {
  return Utils::Format("[i] [Report %04X] ", unsigned{report.LogId()}) + text;
}

// Only a report with a nonzero subcategory logs its creation, so two constructions leave one
// message. The constructor sets version and timeout but creates no folder until a save.
TEST_F(ReportDirectory, ANamedKindIsLoggedWhenMade) {
  TelemetryReport::Impl named(3, 2);
  TelemetryReport::Impl unnamed(3, 0);
  EXPECT_TRUE(log.Contains(ReportLine(named, "Created report for Antivirus/AntivirusCleanExe")));
  EXPECT_EQ(log.Messages().size(), 1u) << "subcategory 0 is made silently";
  EXPECT_EQ(named.manifest.version, 2);
  EXPECT_EQ(named.manifest.timeout, 120000u);
  EXPECT_FALSE(fs::exists(FolderOf(named))) << "nothing is written yet";
}

TEST_F(ReportDirectory, StateFilesDecideTheStateAndMakeReadyRenames) {
  TelemetryReport::Impl report(5, 1);
  EXPECT_EQ(report.GetState(), ReportState::Writable);
  ASSERT_EQ(report.Save(), ErrorCode::Success);
  const fs::path folder = FolderOf(report);
  ASSERT_TRUE(fs::exists(folder / "data"));
  // No "category" text in the raw bytes shows that Save does not store the manifest JSON as plain
  // text.
  EXPECT_EQ(ReadBytes(folder / "data").find("category"), std::string::npos) << "stored encrypted";
  EXPECT_EQ(Decrypted(folder / "data"), report.manifest.ToJson());

  // "data" is tested first; MakeReady saves into it and moves it over "data.dat".
  fs::copy_file(folder / "data", folder / "data.dat");
  EXPECT_EQ(report.GetState(), ReportState::Writable);
  // The index is changed only in memory, so reading 3 back through a second object shows that
  // MakeReady saves before it renames.
  report.manifest.index = 3;
  ASSERT_EQ(report.MakeReady(ReportState::ReadyAsync), ErrorCode::Success);
  EXPECT_FALSE(fs::exists(folder / "data"));
  EXPECT_EQ(report.GetState(), ReportState::ReadyAsync);
  EXPECT_EQ(Stored(report).index, 3u);

  // The repeated Delete row makes a report ready in the state it already has, which must still
  // succeed and leave the same single file.
  const struct {
    ReportState state;
    const char* file;
    const char* name;
  } states[] = {{ReportState::ReadySync, "data.sync", "ReadySync"},
                {ReportState::Delete, "data.del", "Delete"},
                {ReportState::Delete, "data.del", "Delete"},
                {ReportState::Writable, "data", "Writable"}};
  for (const auto& s : states) {
    ASSERT_EQ(report.MakeReady(s.state), ErrorCode::Success) << s.file;
    EXPECT_EQ(report.GetState(), s.state);
    EXPECT_TRUE(fs::exists(folder / s.file));
    EXPECT_STREQ(ReportStateName(s.state), s.name);
    // Exactly one entry after each step shows that the old state file is moved rather than copied.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << s.file;
  }
  // A state value outside the enum falls back to the "\data" file name.
  EXPECT_STREQ(GetStateFileName(static_cast<ReportState>(7)), L"\\data");
}

TEST_F(ReportDirectory, LoadFailuresAreNamed) {
  TelemetryReport::Impl missing(0, 0);
  const GUID unknown = Utils::GenerateGuid();
  // An unknown id fails with IndexReadError, yet the folder for that id is left behind, empty, and
  // the failure line shows an empty manifest.
  EXPECT_EQ(missing.Load(unknown), ErrorCode::IndexReadError);
  const fs::path folder = FolderOf(missing);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(log.Contains(Utils::Format("[e] [Report %04X] Load failed with error: IndexReadError, category: "
                                         "None/Subcategory0, submissions: 0, archives: 0",
                                         unsigned{missing.LogId()})));

  const struct {
    std::string plain;
    bool encrypt;
    ErrorCode code;
  } cases[] = {
      {"not encrypted at all", false, ErrorCode::InvalidParser},
      {R"({"version":2})", true, ErrorCode::IndexParseError},
      {R"({"version":1,"category":3,"subcategory":2})", true, ErrorCode::Success},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(c.plain.begin(), c.plain.end());
    if (c.encrypt) {
      ASSERT_EQ(EncryptBuffer(bytes), ErrorCode::Success);
    }
    // Each case rewrites data.dat in the folder the failed Load left, so a fresh report loading
    // the same id reads it. Raw text gives InvalidParser, and an encrypted manifest with only a
    // version gives IndexParseError.
    WriteBytes(folder / "data.dat", std::string(bytes.begin(), bytes.end()));
    TelemetryReport::Impl report(0, 0);
    const ErrorCode loaded = report.Load(unknown);
    EXPECT_EQ(loaded, c.code) << c.plain;
  }
  // The expected tag uses missing's LogId although another object loaded the report, so the check
  // relies on reports of the same id sharing a log id.
  EXPECT_TRUE(log.Contains(
      Utils::Format("[i] [Report %04X] Loaded report, category Antivirus/AntivirusCleanExe", unsigned{missing.LogId()})));
}

TEST_F(ReportDirectory, DestroyRemovesTheFolderOrSaysWhyNot) {
  TelemetryReport::Impl report(5, 1);
  ASSERT_EQ(report.Save(), ErrorCode::Success);
  WriteBytes(FolderOf(report) / "0000", "x");
  fs::create_directories(FolderOf(report) / "sub");
  // A subdirectory stops Destroy: the files are removed, "sub" stays, and the failure is logged
  // with its Win32 error.
  EXPECT_EQ(report.Destroy(), ErrorCode::DestroyFailed);
  EXPECT_TRUE(fs::exists(FolderOf(report) / "sub"));
  EXPECT_FALSE(fs::exists(FolderOf(report) / "0000"));
  EXPECT_FALSE(fs::exists(FolderOf(report) / "data"));
  EXPECT_EQ(log.Messages().back().rfind(Utils::Format("[e] [Report %04X] Destroy failed with Win32 error: ",
                                                      unsigned{report.LogId()}),
                                        0),
            0u)
      << log.Messages().back();

  fs::remove(FolderOf(report) / "sub");
  EXPECT_EQ(report.Destroy(), ErrorCode::Success);
  EXPECT_FALSE(fs::exists(FolderOf(report)));
  EXPECT_EQ(log.Messages().back().rfind(
                ReportLine(report, "Destroyed report, category: Reports/ReportsError, duration: "), 0),
            0u);

  // A file that cannot be deleted keeps the folder, and that is a failure.
  TelemetryReport::Impl kept(5, 1);
  ASSERT_EQ(kept.Save(), ErrorCode::Success);
  fs::permissions(FolderOf(kept), fs::perms::owner_write, fs::perm_options::remove);
  // A root user ignores the removed write permission, so the failure is checked only for other
  // users. The permission is restored afterwards so the folder can be cleaned up.
  const bool enforced = ::geteuid() != 0;
  if (enforced) {
    EXPECT_EQ(kept.Destroy(), ErrorCode::DestroyFailed);
    EXPECT_TRUE(fs::exists(FolderOf(kept) / "data"));
  }
  fs::permissions(FolderOf(kept), fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(ReportDirectory, TheDataFileEncryptionRoundTrips) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{10240}, std::size_t{20481}}) {
    std::vector<std::uint8_t> plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 31);
    std::vector<std::uint8_t> buffer = plain;
    ASSERT_EQ(EncryptBuffer(buffer), ErrorCode::Success);
    // Each piece of 10240 bytes is padded on its own, then the IV follows.
    const std::size_t pieces = size == 0 ? 0 : (size - 1) / 10240 + 1;
    // The IV adds 16 bytes, and each piece pads to the next multiple of 16, adding a full block
    // when it is already aligned. For 20481 bytes this gives 10256 + 10256 + 16 + 16 = 30544; for
    // 0 bytes only 16.
    std::size_t expected = 16;
    for (std::size_t p = 0; p < pieces; ++p) expected += (std::min<std::size_t>(10240, size - p * 10240) / 16 + 1) * 16;
    EXPECT_EQ(buffer.size(), expected) << size;
    ASSERT_EQ(DecryptBuffer(buffer), ErrorCode::Success) << size;
    EXPECT_EQ(buffer, plain);
  }
  std::vector<std::uint8_t> garbage(48, 0x5A);
  // 48 bytes of one value do not decrypt, and the buffer must come back untouched.
  EXPECT_NE(DecryptBuffer(garbage), ErrorCode::Success);
  EXPECT_EQ(garbage, std::vector<std::uint8_t>(48, 0x5A)) << "a failed decryption leaves the buffer";
}

}  // namespace
}  // namespace Velqa::Telemetry
