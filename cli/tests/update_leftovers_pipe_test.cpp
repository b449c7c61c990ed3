// A start without an update in progress removes what an interrupted restore
// renamed aside in the program folder.
#include "cli/tests/tarvex_exe_fixture.h"

namespace {

using namespace TarvexExe;
namespace fs = std::filesystem;

class UpdateLeftoversPipeTest : public TarvexExeTest {};

// Lower-case .updbak files are removed at start, including a numbered one in a subfolder, while
// the upper-case UPDBAK name is kept. The debug log must name the nested leftover exactly once.
TEST_F(UpdateLeftoversPipeTest, AStartRemovesRestoreLeftoversAndKeepsOtherLetterCases) {
  SetConfig("LogLevel", "Debug");
  fs::create_directories(InstallFolder() / "sub");
  for (const char* name : {"a.dll.updbak", "sub/a.dll.3.updbak", "a.dll.UPDBAK"})
    WriteFileNow(InstallFolder() / name, "renamed aside");

  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  // A pid of 0 fails the test and prints the service log to show why the start failed.
  ASSERT_NE(pid, 0u) << ReadText(LogsFolder() / "TarvexService.log");

  EXPECT_FALSE(fs::exists(InstallFolder() / "a.dll.updbak"));
  EXPECT_FALSE(fs::exists(InstallFolder() / "sub" / "a.dll.3.updbak"));
  EXPECT_TRUE(fs::exists(InstallFolder() / "a.dll.UPDBAK"));
  EXPECT_EQ(CountMatching(LogMessages(LogsFolder() / "TarvexService.debug.log"),
                          "Remove temporary restore file leftover .*a\\.dll\\.3\\.updbak"),
            1u);

  EndProcess(service.get(), pid);
}

}  // namespace
