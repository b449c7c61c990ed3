// The commands that drive the installed, running service through the client
// library: the dumps, the update from the product's own server and what
// they answer when the service is not there or the caller may not ask.
#include <sys/stat.h>
#include <unistd.h>

#include "cli/tests/tarvex_exe_fixture.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

class ClientCommandsTest : public TarvexExeTest {
 protected:
  bool Start() {
    m_service = CreateTarvexService();
    if (!m_service || !StartWith(m_service.get())) return false;
    m_pid = WaitForState(m_service.get(), SERVICE_RUNNING).dwProcessId;
    return m_pid != 0 && WaitForLogLine(LogsFolder() / "TarvexService.log", "The service started successfully\\.");
  }
  void TearDown() override {
    if (m_service && m_pid && ::kill(static_cast<pid_t>(m_pid), 0) == 0) EndProcess(m_service.get(), m_pid);
  }

  // The exit code (its low 8 bits, as a shell sees it) and standard output.
  std::pair<int, std::string> Run(const std::string& command) {
    ChildProcess program(Program(), {command});
    std::string output = program.ReadAll();
    return {program.Wait(), output};
  }
  std::pair<int, std::string> RunAs(std::uint32_t uid, const std::string& command) {
    ChildProcess program(fs::read_symlink("/proc/self/exe").parent_path() / "run_as",
                         {std::to_string(uid), Program().string(), command});
    std::string output = program.ReadAll();
    return {program.Wait(), output};
  }
  fs::path DumpFolder() const { return m_root.DriveC() / "ProgramData" / "Tarvex SDK WER" / "1.0.0.0" / "tarvex.exe"; }

  ScPtr m_service;
  DWORD m_pid = 0;
};

TEST_F(ClientCommandsTest, DumpsAreWrittenByTheServiceAndWithoutItTheClientsErrorIsTheResult) {
  ASSERT_TRUE(Start());
  const struct {
    const char* command;
    const char* heading;
    const char* file;
  } dumps[] = {{"makeDump", "Making dump:", "TarvexService.Manual"},
               {"makeFullDump", "Making full dump:", "TarvexService.Full.Manual"}};
  for (const auto& dump : dumps) {
    SCOPED_TRACE(dump.command);
    EXPECT_EQ(Run(dump.command), std::make_pair(0, std::string(dump.heading) + "\nResult: 0\n"));
    EXPECT_TRUE(fs::is_regular_file(DumpFolder() / dump.file));
    EXPECT_EQ(ModeOf(DumpFolder() / dump.file), 0600u);
  }
  EXPECT_EQ(ModeOf(DumpFolder()), 0700u);

  // The product's own server is not on this machine: the update ends in its download error.
  const auto update = Run("updateSdk");
  EXPECT_NE(update.first, 0);
  EXPECT_EQ(update.second, "Updating SDKs ...\nResult: Error\n");
  EXPECT_TRUE(InOrder(LogMessages(LogsFolder() / "TarvexCmd.log"),
                      {"Tarvex started with command: updateSdk", "Running updater", "Create updater ..."}))
      << ReadText(LogsFolder() / "TarvexCmd.log");
  // The reply goes out before the updater's last line.
  EXPECT_TRUE(WaitForLogLine(LogsFolder() / "TarvexService.log", "Update done\\. Result 2"));
  EXPECT_EQ(CountMatching(LogMessages(LogsFolder() / "TarvexService.log"), "Update done\\. Result 2"), 1u);

  EndProcess(m_service.get(), m_pid);
  for (const auto& dump : dumps)
    EXPECT_EQ(Run(dump.command), std::make_pair(2, std::string(dump.heading) + "\nResult: 2\n")) << dump.command;
}

TEST_F(ClientCommandsTest, AnotherUsersDumpIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another account";
  fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  ASSERT_TRUE(Start());
  EXPECT_EQ(RunAs(65534, "makeDump"), std::make_pair(5, std::string("Making dump:\nResult: 5\n")));
  EXPECT_FALSE(fs::exists(DumpFolder()));
}

}  // namespace
