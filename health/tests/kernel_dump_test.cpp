#include "health/kernel_dump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "health/tests/minidump_fixture.h"
#include "platform/core/text.h"
#include "platform/files/file.h"
#include "platform/testing/temp_root.h"

namespace Velqa::Health::Kernel {
namespace {

namespace fs = std::filesystem;
using Platform::Testing::TempSystemRoot;
using Testing::MakeMinidump;
using Testing::MinidumpSpec;

class KernelDumpTest : public ::testing::Test {
 protected:
  // Creates the parent folders so nested names such as "sub/b.dmp" work, and returns the path as
  // the code under test sees it: "full.dmp" gives C:\Windows\Minidump\full.dmp, as checked below.
  std::wstring Write(const std::string& relative, const std::vector<std::uint8_t>& bytes) {
    const fs::path host = m_root.DriveC() / "Windows" / "Minidump" / relative;
    fs::create_directories(host.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // any DumpFile opens the file; binary mode keeps the bytes unchanged.
    std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return Platform::ToWindowsPath(host);
  }
  // The summary, or the text of what the open or the parse threw.
  std::string ParseError(const MinidumpSpec& spec) {
    try {
      DumpFile dump(Write("case.dmp", MakeMinidump(spec)));
      // Only the checks matter here; the summary is dropped, so success yields an empty string.
      dump.Summary();
      return "";
    } catch (const std::exception& error) {
      return error.what();
    }
  }
  TempSystemRoot m_root;
};

TEST_F(KernelDumpTest, SummaryReadsCodesAndDriversOfBothLayouts) {
  // true builds the "PAGEDU64" layout with a 0x2080-byte header; false builds "PAGEDUMP" with
  // 0x1068.
  for (bool wide : {true, false}) {
    MinidumpSpec spec;
    spec.wide = wide;
    // Summary is expected to drop the high bit: 0x1000008E reads back as 0x8E.
    spec.bugCheck = 0x1000008E;
    spec.exceptionCode = 0xC0000005;
    spec.drivers = {u"\\SystemRoot\\System32\\drivers\\ZONET.SYS", u"broken.sys", u"ntoskrnl.exe"};
    // The second name record gets an 'x' where its NUL would be, which is why "broken.sys" is
    // missing from the expected list.
    spec.unterminated = {false, true, false};
    // The builder keeps 12 characters. "twelve_chars" fits exactly, while "much_longer_name.sys"
    // comes back as "much_longer_".
    spec.unloaded = {u"twelve_chars", u"much_longer_name.sys"};
    DumpFile dump(Write("full.dmp", MakeMinidump(spec)));
    const DumpSummary summary = dump.Summary();
    EXPECT_EQ(summary.bugCheckCode, 0x8Eu) << "the _M variant reads as its base code";
    EXPECT_EQ(summary.exceptionCode, 0xC0000005u);
    EXPECT_TRUE(summary.parseError.empty());
    EXPECT_EQ(summary.loadedDrivers,
              (std::vector<std::wstring>{L"\\SystemRoot\\System32\\drivers\\ZONET.SYS", L"ntoskrnl.exe"}))
        << "a name without its NUL is left out; wide " << wide;
    EXPECT_EQ(summary.unloadedDrivers, (std::vector<std::wstring>{L"twelve_chars", L"much_longer_"}));
    EXPECT_EQ(summary.path, L"C:\\Windows\\Minidump\\full.dmp");
  }
  MinidumpSpec none;
  // With a size of 0x3000 the empty list sits exactly at the end of the file and still parses.
  // With no unloaded names, the unloaded-drivers offset stays 0.
  none.driverListOffset = 0x3000;
  none.driverCount = 0;
  none.size = 0x3000;
  DumpFile empty(Write("none.dmp", MakeMinidump(none)));
  const DumpSummary summary = empty.Summary();
  EXPECT_TRUE(summary.loadedDrivers.empty());
  EXPECT_TRUE(summary.unloadedDrivers.empty()) << "an unloaded-drivers offset of 0 means none";
}

TEST_F(KernelDumpTest, EveryReadOutsideTheViewOrIntoTheHeaderFails) {
  MinidumpSpec base;
  base.drivers = {u"a.sys"};
  base.unloaded = {u"b.sys"};
  // Offsets of the builder: list at 0x2100, first name at 0x2190, unloaded block at 0x21a0.
  auto with = [&base](auto change) {
    MinidumpSpec spec = base;
    change(spec);
    return spec;
  };
  // Each key is the exact expected message, and the sizes are computed in 64 bits. 0xFFFFFFFF
  // entries of 0x90 bytes give 0x8FFFFFFF70. A first name length of 0xFFFFFFFF gives 4 +
  // (0xFFFFFFFF + 1) * 2 = 0x200000004. 0xFFFFFFFF unloaded entries of 56 bytes plus the 8-byte
  // head give 0x37FFFFFFD0. An offset of 0, even for an empty list, or of 0x10 lies inside the
  // header and is refused. A 7-byte file is too short for the signature.
  const std::map<std::string, MinidumpSpec> cases = {
      {"Header data out-of-range (rva:0x0, size:0x2080)", with([](MinidumpSpec& s) { s.size = 100; })},
      {"DriverList reading from header (rva:0x0, size:0x0)",
       with([](MinidumpSpec& s) { s.driverListOffset = 0, s.driverCount = 0; })},
      {"DriverList reading from header (rva:0x0, size:0x90)",
       with([](MinidumpSpec& s) { s.driverListOffset = 0; })},
      // 0xFFFFFFFF entries of 144 bytes: in 32 bits this would wrap to a small size.
      {"DriverList data out-of-range (rva:0x2100, size:0x8fffffff70)",
       with([](MinidumpSpec& s) { s.driverCount = 0xFFFFFFFF; })},
      {"DriverImage data out-of-range (rva:0x2190, size:0x200000004)",
       with([](MinidumpSpec& s) { s.firstNameLength = 0xFFFFFFFF; })},
      {"UnloadedDriversOffset data out-of-range (rva:0xfffffff0, size:0x8)",
       with([](MinidumpSpec& s) { s.unloadedOffset = 0xFFFFFFF0; })},
      {"UnloadedDriversOffset reading from header (rva:0x10, size:0x8)",
       with([](MinidumpSpec& s) { s.unloadedOffset = 0x10; })},
      {"UnloadedDrivers data out-of-range (rva:0x21a0, size:0x37ffffffd0)",
       with([](MinidumpSpec& s) { s.unloadedCount = 0xFFFFFFFF; })},
      {"invalid memory dump signature", with([](MinidumpSpec& s) { s.size = 7; })},
  };
  // The map iterates in key order, and every case overwrites the same case.dmp before it is
  // opened.
  for (const auto& [expected, spec] : cases) EXPECT_EQ(ParseError(spec), expected);

  // The name record's length field itself lies beyond the view.
  std::vector<std::uint8_t> far = MakeMinidump(base);
  // Replaces the first list entry's name RVA with 0x10000, past the end of the file, so reading
  // the 4-byte length there must fail.
  Testing::Put32(far, 0x2100, 0x10000);
  DumpFile dump(Write("far.dmp", far));
  // The inner handler checks the message and rethrows, so EXPECT_THROW still confirms that the
  // error's type is std::out_of_range.
  EXPECT_THROW(
      {
        try {
          dump.Summary();
        } catch (const std::out_of_range& error) {
          EXPECT_STREQ(error.what(), "DriverLength data out-of-range (rva:0x10000, size:0x4)");
          throw;
        }
      },
      std::out_of_range);
}

TEST_F(KernelDumpTest, OpenFailuresNameTheirCause) {
  // A filesystem_error is reduced to its path, so the missing-file case shows the Windows path
  // passed in, unchanged.
  auto openError = [](const std::wstring& path) -> std::string {
    try {
      DumpFile dump(path);
      return "";
    } catch (const fs::filesystem_error& error) {
      return std::string("file_size:") + error.path1().string();
    } catch (const std::exception& error) {
      return error.what();
    }
  };
  EXPECT_EQ(openError(L"C:\\Windows\\Minidump\\missing.dmp"), "file_size:C:\\Windows\\Minidump\\missing.dmp");
  // A zero-byte file is refused as empty; it never reaches the signature check.
  EXPECT_EQ(openError(Write("empty.dmp", {})), "empty file");
  MinidumpSpec spec;
  const std::wstring held = Write("held.dmp", MakeMinidump(spec));
  // Share mode 0 holds the file exclusively, so the DumpFile open has to surface
  // ERROR_SHARING_VIOLATION as a std::system_error.
  const HANDLE holder = CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  try {
    DumpFile dump(held);
    ADD_FAILURE() << "a dump held without read sharing opened";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), static_cast<int>(ERROR_SHARING_VIOLATION));
  }
  CloseHandle(holder);
  // Once the holder is closed, the same file opens, so the earlier failure came only from sharing.
  EXPECT_EQ(openError(held), "");
}

// Gather walks the folder and its subfolders. notes.txt is never reported, and the filter's false
// answer drops skipped.dmp before it is opened. c.dmp, 100 bytes of 'z', fails parsing. When the
// handler throws for sub\b.dmp, the failure callback receives a summary whose codes and drivers
// are cleared and whose parseError is the handler's message.
TEST_F(KernelDumpTest, GatherHandsOverEveryDumpOrItsFailure) {
  MinidumpSpec spec;
  spec.bugCheck = 0x116;
  Write("a.dmp", MakeMinidump(spec));
  Write("sub/b.dmp", MakeMinidump(spec));
  Write("c.dmp", std::vector<std::uint8_t>(100, 'z'));
  Write("skipped.dmp", MakeMinidump(spec));
  Write("notes.txt", MakeMinidump(spec));
  std::map<std::wstring, std::string> seen;
  Gather(
      L"C:\\Windows\\Minidump",
      [](const std::wstring& path) { return path.find(L"skipped") == std::wstring::npos; },
      [&seen](DumpFile&, DumpSummary& summary) {
        // 0x116 prints as 278.
        seen[summary.path] = "bugcheck " + std::to_string(summary.bugCheckCode);
        if (summary.path.find(L"sub") != std::wstring::npos) throw std::runtime_error("handler failed");
      },
      [&seen](DumpSummary& summary) {
        EXPECT_EQ(summary.bugCheckCode, 0u);
        EXPECT_TRUE(summary.loadedDrivers.empty());
        // Appends, so b.dmp keeps its handler entry followed by the failure text.
        seen[summary.path] += "failed: " + summary.parseError;
      });
  const std::map<std::wstring, std::string> expected = {
      {L"C:\\Windows\\Minidump\\a.dmp", "bugcheck 278"},
      {L"C:\\Windows\\Minidump\\sub\\b.dmp", "bugcheck 278failed: handler failed"},
      {L"C:\\Windows\\Minidump\\c.dmp", "failed: invalid memory dump signature"},
  };
  // Exactly three entries: the filtered file and the non-.dmp file never reach either callback.
  EXPECT_EQ(seen, expected);
  // Empty callbacks are allowed, and a missing folder is no error.
  Gather(L"C:\\Windows\\Minidump", nullptr, nullptr, nullptr);
  Gather(L"C:\\Windows\\NoSuchFolder", nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace Velqa::Health::Kernel
