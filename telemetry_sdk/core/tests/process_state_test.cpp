/*
 * Checks the path and process-state helpers the library relies on at start: path normalisation and
 * joining, the global mutex name derived from a normalised path, report-folder creation, the
 * default proxy settings and secret slots, the start log, and the cross-process mutex. The tests
 * that touch the disk first build a TempSystemRoot, so Windows paths such as C:\ProgramData land
 * in a temporary directory that the assertions reach through DriveC(). The log and mutex tests run
 * a helper program as a child process, so each start happens in a process of its own.
 */
#include "telemetry_sdk/core/process_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/testing/child_process.h"
#include "telemetry_sdk/core/tests/library_log.h"
#include "telemetry_sdk/core/utils.h"

namespace Velqa::Telemetry {
namespace {

// Normalize collapses runs of either separator into one backslash, drops a trailing one and raises
// a lower-case drive letter; a lone backslash, an empty string and null all give an empty path.
// The mutex name lower-cases that form, drops the drive colon and turns backslashes into
// underscores, so C:\ProgramData\Data gives Global\c_programdata_data; an empty path falls back to
// Global\C.
TEST(LibraryPaths, PathsAreNormalisedAndJoined) {
  const struct {
    const wchar_t* path;
    std::wstring normalized;
    std::wstring mutex;
  } cases[] = {
      {L"c:/ProgramData//Data/", L"C:\\ProgramData\\Data", L"Global\\c_programdata_data"},
      {L"E:\\", L"E:", L"Global\\e"},
      {L"", L"", L"Global\\C"},
      {nullptr, L"", L"Global\\C"},
      {L"D:\\Data\\Reports", L"D:\\Data\\Reports", L"Global\\d_data_reports"},
      {L"relative\\\\\\dir//", L"relative\\dir", L"Global\\relative_dir"},
      {L"\\", L"", L"Global\\C"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Path::Normalize(c.path), c.normalized) << (c.path ? c.path : L"(null)");
    EXPECT_EQ(GlobalMutexName(c.normalized), c.mutex);
  }
  // The GUID holds bytes 0 to 15 in memory order; the expected text reads the first three fields
  // as little-endian integers (03020100, 0504, 0706) and the last eight bytes in order, in
  // upper-case hex.
  GUID guid{};
  auto* bytes = reinterpret_cast<std::uint8_t*>(&guid);
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  const std::wstring name = L"03020100-0504-0706-0809-0A0B0C0D0E0F";
  // A separator is added only after a base ending in a name: after a bare drive such as E: the
  // name is joined directly, and an empty base yields the name alone. The next test passes true as
  // the third argument, which also creates the folder.
  EXPECT_EQ(Path::AppendDirectory(L"C:\\W", guid, false), L"C:\\W\\" + name);
  EXPECT_EQ(Path::AppendDirectory(L"E:", guid, false), L"E:" + name);
  EXPECT_EQ(Path::AppendDirectory(L"", guid, false), name);
  // A numeric file name is written as four decimal digits, so 7 gives 0007; a base with a trailing
  // backslash is not doubled, and an absolute second path replaces the base entirely.
  EXPECT_EQ(Path::AppendFile(L"C:\\W\\" + name, 7), L"C:\\W\\" + name + L"\\0007");
  EXPECT_EQ(Path::AppendFile(L"C:\\W\\", L"data"), L"C:\\W\\data");
  EXPECT_EQ(Path::AppendFile(L"C:\\W", L"D:\\abs"), L"D:\\abs");
}

TEST(LibraryPaths, AReportFolderIsMadeUnderTheWorkingDirectory) {
  Platform::Testing::TempSystemRoot root;
  const GUID guid = Utils::GenerateGuid();
  const std::wstring folder = Path::AppendDirectory(L"C:\\ProgramData\\Reports", guid, true);
  ASSERT_EQ(folder, L"C:\\ProgramData\\Reports\\" + Utils::GuidToString(guid));
  EXPECT_TRUE(std::filesystem::is_directory(root.DriveC() / "ProgramData/Reports" /
                                            Utils::ToNarrowString(Utils::GuidToString(guid))));
  // Asking again for a folder that already exists returns the same path rather than failing.
  EXPECT_EQ(Path::AppendDirectory(L"C:\\ProgramData\\Reports", guid, true), folder) << "an existing one is fine";
}

TEST(LibraryState, ProxySettingsBeforeAnyStartAreOffWithType5) {
  const TelemetryProxySettings settings = GetTelemetryProxySettings();
  EXPECT_EQ(settings.enabled, 0);
  EXPECT_EQ(settings.type, 5u);
  EXPECT_TRUE(settings.user.empty());
  EXPECT_EQ(State().productId, -1);
  EXPECT_EQ(State().caStore, CaStore::Cacert);

  // The slots are keyed at process start; a stored secret reads back decrypted.
  ASSERT_TRUE(ProxyUserSlot().Ready());
  // Protect takes the plain secret and its length in bytes; GetTelemetryProxySettings then reads
  // the user and the password back out of the two slots.
  ASSERT_TRUE(ProxyUserSlot().Protect("user", 4));
  ASSERT_TRUE(ProxyPasswordSlot().Protect("secret", 6));
  const TelemetryProxySettings stored = GetTelemetryProxySettings();
  EXPECT_EQ(stored.user, "user");
  EXPECT_EQ(stored.password, "secret");
}

// A start without a logging directory logs to the working directory, under the
// log name, and its banner never shows the twin's hand-over token.
TEST(LibraryState, TheLogOpensInTheWorkingDirectoryWithTheStartBanner) {
  // The child sees the same mapped drive C, which is why its log is looked for under
  // root.DriveC().
  Platform::Testing::TempSystemRoot root;
  Platform::Testing::ChildProcess child(Platform::Testing::HelperProgram("library_start_steps"),
                                        {"log", "C:\\ProgramData\\Tel", "--swap-token=X", "keep me"});
  EXPECT_EQ(child.Wait(), 0);
  const auto file = root.DriveC() / "ProgramData/Tel/Qov.TarvexService.log";
  ASSERT_TRUE(std::filesystem::exists(file));
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The log opens with the UTF-8 byte-order mark and two CRLF line ends; banner lines carry a ' |
  // ' prefix and end in CRLF.
  EXPECT_EQ(bytes.substr(0, 7), "\xEF\xBB\xBF\r\n\r\n");
  EXPECT_NE(bytes.find(" | " + std::string(42, '-') + "\r\n"), std::string::npos);
  EXPECT_NE(bytes.find(" | Windows v10.0.19045\r\n"), std::string::npos);
  // The banner repeats the command line, quoting the argument that holds a space and showing ***
  // in place of the value after --swap-token=; the next check makes sure the raw value appears
  // nowhere in the file.
  EXPECT_NE(bytes.find("library_start_steps log C:\\ProgramData\\Tel --swap-token=*** \"keep me\"\r\n"),
            std::string::npos)
      << bytes;
  EXPECT_EQ(bytes.find("--swap-token=X"), std::string::npos);
  EXPECT_NE(bytes.find(" | Telemetry version v1.0.2609.2318\r\n"), std::string::npos);
}

// Both children use the same directory, so they compute the same mutex name. The first prints two
// lines, the second of them owned, once it holds the mutex. Closing its input lets it release the
// mutex and exit, and only then does the second child, which has printed waiting, print owned.
TEST(LibraryState, ASecondProcessGetsTheGlobalMutexWhenTheFirstReleasesIt) {
  Platform::Testing::TempSystemRoot root;
  const std::string directory = "c:/ProgramData//Shared/";
  Platform::Testing::ChildProcess first(Platform::Testing::HelperProgram("library_start_steps"), {"mutex", directory},
                                        true);
  std::string line;
  ASSERT_TRUE(first.ReadLine(line));
  ASSERT_TRUE(first.ReadLine(line));
  ASSERT_EQ(line, "owned");
  Platform::Testing::ChildProcess second(Platform::Testing::HelperProgram("library_start_steps"), {"mutex", directory},
                                         true);
  ASSERT_TRUE(second.ReadLine(line));
  ASSERT_EQ(line, "waiting");
  // No line within 300 means the second child is still blocked on the mutex.
  EXPECT_FALSE(second.ReadLine(line, 300)) << "the first still holds it";
  first.CloseInput();
  EXPECT_EQ(first.Wait(), 0);
  ASSERT_TRUE(second.ReadLine(line));
  EXPECT_EQ(line, "owned");
  second.CloseInput();
  EXPECT_EQ(second.Wait(), 0);
}

}  // namespace
}  // namespace Velqa::Telemetry
