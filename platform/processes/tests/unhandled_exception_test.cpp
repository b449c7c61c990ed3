#include "platform/processes/unhandled_exception.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/testing/child_process.h"
#include "platform/tracing/event_log.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;
using Platform::Testing::ChildProcess;
using Platform::Testing::HelperProgram;

namespace {

struct Outcome {
  std::vector<std::string> lines;
  int status;
};

Outcome Crash(const std::vector<std::string>& args) {
  ChildProcess child(HelperProgram("crash_with"), args);
  Outcome outcome;
  std::string all = child.ReadAll();
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\n', at);
    outcome.lines.push_back(all.substr(at, end - at));
    at = end == std::string::npos ? all.size() : end + 1;
  }
  outcome.status = child.Wait();
  return outcome;
}

// Each real fault reaches the filter with its Windows code; then the signal's
// default action ends the process, whatever the filter answered but "continue".
TEST(UnhandledException, FilterSeesTheFaultThenTheDefaultActionEndsTheProcess) {
  Platform::Testing::TempSystemRoot root;  // "search" reports to the machine's error reporting
  const struct {
    const char* how;
    const char* verdict;
    std::string filterLine;
    int status;
  } cases[] = {
      {"segv", "execute", "filter C0000005 flags 0 params 2 address 10 context", -SIGSEGV},
      {"bus", "search", "filter C0000006 flags 0 params 2", -SIGBUS},
      {"ill", "execute", "filter C000001D flags 0 params 0 context", -SIGILL},
      {"fpe", "execute", "filter C0000094 flags 0 params 0 context", -SIGFPE},
      {"abrt", "execute", "filter C0000409 flags 1 params 1 context", -SIGABRT},
      {"overflow", "execute", "filter C0000005 flags 0 params 2", -SIGSEGV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.how) + " " + c.verdict);
    const Outcome outcome = Crash({c.how, c.verdict});
    ASSERT_GE(outcome.lines.size(), 2u);
    EXPECT_EQ(outcome.lines[0], "ready");
    EXPECT_EQ(outcome.lines[1].substr(0, c.filterLine.size()), c.filterLine);
    EXPECT_EQ(outcome.status, c.status);
  }
}

TEST(UnhandledException, ContinueResumesAfterASentSignal) {
  const Outcome outcome = Crash({"sentfpe", "continue"});
  const std::vector<std::string> expected = {"ready", "filter C0000090 flags 0 params 0 context", "continued"};
  EXPECT_EQ(outcome.lines, expected);
  EXPECT_EQ(outcome.status, 0);
}

// Taking the filter away puts back what handled the signal before (under the
// sanitizers their report and exit code, else the default action).
TEST(UnhandledException, WithoutAFilterTheSignalActsAsBefore) {
  const Outcome outcome = Crash({"uninstalled", "execute"});
  EXPECT_EQ(outcome.lines, std::vector<std::string>{"ready"});
  EXPECT_NE(outcome.status, 0);
}

// The crashed thread holds a lock the filter waits for: the bound ends the process.
TEST(UnhandledException, AlarmEndsAFilterThatCannotFinish) {
  ::setenv("TARVEX_TIME_SCALE", "0.01", 1);
  const Outcome outcome = Crash({"hang", "execute"});
  ::unsetenv("TARVEX_TIME_SCALE");
  ASSERT_EQ(outcome.lines.size(), 2u);
  EXPECT_EQ(outcome.lines[1].substr(0, 15), "filter C0000005");
  EXPECT_EQ(outcome.status, -SIGALRM);
}

// A separate process writes the dump; the folders it makes and the file are the owner's only.
TEST(UnhandledException, PreparedDumpIsWrittenByTheDumpWriter) {
  Platform::Testing::TempSystemRoot root;
  const Outcome outcome = Crash({"segv", "execute", "C:\\Dumps\\WER\\crash.dmp"});
  ASSERT_EQ(outcome.lines.size(), 3u) << outcome.lines.back();
  EXPECT_EQ(outcome.lines[2], "dump ok");
  EXPECT_EQ(outcome.status, -SIGSEGV);
  const fs::path dump = root.DriveC() / "Dumps" / "WER" / "crash.dmp";
  std::ifstream in(dump, std::ios::binary);
  Elf64_Ehdr header{};
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(&header), sizeof(header)));
  EXPECT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
  EXPECT_EQ(header.e_type, ET_CORE);
  struct stat st {};
  ASSERT_EQ(::stat(dump.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const fs::path& folder : {dump.parent_path(), dump.parent_path().parent_path()}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

TEST(UnhandledException, DumpFailureIsReportedToTheFilter) {
  Platform::Testing::TempSystemRoot root;
  std::ofstream(root.DriveC() / "file") << "x";  // a file where a folder must go
  const Outcome outcome = Crash({"segv", "execute", "C:\\file\\crash.dmp"});
  ASSERT_EQ(outcome.lines.size(), 3u);
  EXPECT_EQ(outcome.lines[2], "dump failed");
  EXPECT_EQ(outcome.status, -SIGSEGV);
}

// The insertion strings of the Application log's newest record, empty when there is none.
std::vector<std::wstring> NewestApplicationRecord(DWORD& eventId) {
  std::vector<std::wstring> strings;
  const HANDLE log = OpenEventLogW(nullptr, L"Application");
  std::vector<DWORD> buffer(0x10000 / sizeof(DWORD));
  DWORD read = 0, needed = 0;
  if (log && ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(), 0x10000, &read,
                           &needed)) {
    const auto* record = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data());
    eventId = record->EventID;
    const auto* text = reinterpret_cast<const wchar_t*>(reinterpret_cast<const char*>(record) + record->StringOffset);
    for (WORD i = 0; i < record->NumStrings; ++i, text += std::wcslen(text) + 1) strings.emplace_back(text);
  }
  if (log) CloseEventLog(log);
  return strings;
}

// A filter that lets the fault go on hands it to the system's error reporting:
// the LocalDumps dump of the image name, then the "Application Error" record.
TEST(UnhandledException, SearchVerdictLeavesTheLocalDumpAndTheRecord) {
  Platform::Testing::TempSystemRoot root;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                            L"SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\crash_with", 0,
                            nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::wstring folder = L"C:\\WER\\9.9\\crash_with";
  RegSetValueExW(key, L"DumpFolder", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                 static_cast<DWORD>((folder.size() + 1) * 2));
  RegCloseKey(key);

  // Execute-handler crashes (the product's own) leave neither.
  EXPECT_EQ(Crash({"segv", "execute"}).status, -SIGSEGV);
  EXPECT_FALSE(fs::exists(root.DriveC() / "WER"));
  DWORD eventId = 0;
  EXPECT_TRUE(NewestApplicationRecord(eventId).empty());

  ChildProcess child(HelperProgram("crash_with"), {"segv", "search"});
  child.ReadAll();
  const pid_t pid = child.Pid();
  EXPECT_EQ(child.Wait(), -SIGSEGV);
  const fs::path dump = root.DriveC() / "WER" / "9.9" / "crash_with" / ("crash_with." + std::to_string(pid) + ".dmp");
  struct stat st {};
  ASSERT_EQ(::stat(dump.c_str(), &st), 0) << dump;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dump.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::vector<std::wstring> strings = NewestApplicationRecord(eventId);
  ASSERT_EQ(strings.size(), 10u);
  EXPECT_EQ(eventId & 0xFFFF, 1000u);
  EXPECT_EQ(strings[0], L"crash_with");
  EXPECT_EQ(strings[2], L"0");
  EXPECT_EQ(strings[6], L"c0000005");
  EXPECT_EQ(std::wcstoul(strings[8].c_str(), nullptr, 16), static_cast<unsigned long>(pid));
  EXPECT_NE(std::wcstoull(strings[9].c_str(), nullptr, 16), 0u) << "the start time";
}

}  // namespace
