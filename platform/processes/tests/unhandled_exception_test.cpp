#include "platform/processes/unhandled_exception.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/child_process.h"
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

}  // namespace
