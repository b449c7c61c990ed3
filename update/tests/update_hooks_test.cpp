/*
 * Tests the two update hooks. FilesWhichWillBeUpdated sets the reload flag in the hook context
 * when the program module really changes. UpdateElamDriver::PreExchangeFiles searches the list of
 * new files for onaccess_elam.sys and installs its ELAM certificate through the context's driver
 * before the exchange. Both hooks read their state from an UpdateHookContext that holds the driver
 * first and the reload flag pointer second. The exchange hook answers 2 for every failure it logs
 * and 0 when the list has no driver.
 */
#include "update/update_hooks.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "platform/testing/temp_root.h"

namespace Velqa::Tarvex {
namespace {

using Logging::Testing::LogCapture;
using UpdateAbi::UpdateFileRecord;
using UpdateAbi::UpdateHookContext;

TEST(UpdateHooksTest, OnlyARealChangeOfTheProgramModuleAsksForAReload) {
  // Each case gives module, installed and next version, file count and expected reload; reload is
  // expected only for exactly "tarvex-sdk" with both versions given, a non-empty next version, and
  // either a new version or files to replace, so 1.2 to 1.2 reloads with 3 files but not with 0.
  const struct {
    const char* module;
    const char* installed;
    const char* next;
    std::uint64_t files;
    bool reload;
  } cases[] = {
      {"tarvex-sdk", "1.2", "1.2", 0, false}, {"tarvex-sdk", "1.2", "1.2", 3, true},
      {"tarvex-sdk", "1.2", "1.3", 0, true},  {"tarvex-sdkx", "1.2", "1.3", 3, false},
      {"engine", "1.0", "2.0", 9, false},     {nullptr, "1.2", "1.3", 3, false},
      {"tarvex-sdk", nullptr, "1.3", 3, false}, {"tarvex-sdk", "1.2", "", 3, false},
  };
  for (const auto& c : cases) {
    // A new capture for each case makes the count of the reload message belong to that case alone.
    LogCapture log;
    bool reload = false;
    UpdateHookContext context{nullptr, &reload};
    // The other pointer arguments are passed as null; the expected decision rests only on the
    // module, the two versions and the file count.
    FilesWhichWillBeUpdated(&context, c.module, c.installed, nullptr, c.next, nullptr, nullptr, nullptr, c.files);
    EXPECT_EQ(reload, c.reload) << (c.module ? c.module : "null") << " " << c.files;
    EXPECT_EQ(log.Count("Tarvex module will change. Request service reload."), c.reload ? 1u : 0u);
  }
  // The flag is never set back.
  bool reload = true;
  UpdateHookContext context{nullptr, &reload};
  FilesWhichWillBeUpdated(&context, "tarvex-sdk", "1.2", nullptr, "1.2", nullptr, nullptr, nullptr, 0);
  EXPECT_TRUE(reload);
}

TEST(UpdateHooksTest, AMissingContextOrFlagIsOnlyLogged) {
  LogCapture log;
  // A null context and a context with a null flag are both tolerated; each logs its own message
  // once and nothing is written.
  FilesWhichWillBeUpdated(nullptr, "tarvex-sdk", "1", nullptr, "2", nullptr, nullptr, nullptr, 1);
  UpdateHookContext context{nullptr, nullptr};
  FilesWhichWillBeUpdated(&context, "tarvex-sdk", "1", nullptr, "2", nullptr, nullptr, nullptr, 1);
  EXPECT_EQ(log.Count("FilesWhichWillBeUpdated callback received null client data"), 1u);
  EXPECT_EQ(log.Count("FilesWhichWillBeUpdated callback received null update reload handler"), 1u);
}

// Records the installs instead of asking the real-time module.
class RecordingElamDriver : public UpdateElamDriver {
 public:
  // The path is recorded before throwing or returning, so every attempted install is visible to
  // the test.
  std::uint32_t InstallElamCertificate(const std::wstring& path) override {
    installed.push_back(path);
    if (throws) throw std::runtime_error("module refused");
    return result;
  }
  std::vector<std::wstring> installed;
  std::uint32_t result = 0;
  bool throws = false;
};

class PreExchangeFilesTest : public ::testing::Test {
 protected:
  // Drivers exist only at drivers\onaccess_elam.sys and x64onaccess_elam.sys, so a plain
  // onaccess_elam.sys entry names a file that is not in the folder.
  void SetUp() override {
    std::filesystem::create_directories(m_root.DriveC() / "new" / "drivers");
    std::ofstream(m_root.DriveC() / "new" / "drivers" / "onaccess_elam.sys") << "driver";
    std::ofstream(m_root.DriveC() / "new" / "x64onaccess_elam.sys") << "driver";
  }
  // Each record carries only a name; the hook is expected to join the folder with that name to
  // form the install path.
  std::uint8_t Call(void* context, const std::vector<const char*>& names, const char* folder = "C:\\new") {
    std::vector<UpdateFileRecord> records;
    for (const char* name : names) records.push_back({name, {}});
    return UpdateElamDriver::PreExchangeFiles(context, nullptr, nullptr, nullptr, nullptr, nullptr, folder, nullptr,
                                              records.data(), records.size());
  }

  Platform::Testing::TempSystemRoot m_root;
  LogCapture m_log;
  RecordingElamDriver m_driver;
  bool m_reload = false;
  // Declared after the driver and flag, so both are already constructed when their addresses are
  // taken.
  UpdateHookContext m_context{&m_driver, &m_reload};
};

TEST_F(PreExchangeFilesTest, TheFirstListedDriverIsInstalledBeforeTheExchange) {
  // Null names are skipped and each other name is logged; elam.sys does not match, and only the
  // first name containing the lower-case driver name is installed, so the later x64 entry is
  // ignored.
  EXPECT_EQ(Call(&m_context, {"a.dll", nullptr, "elam.sys", "drivers\\onaccess_elam.sys", "x64onaccess_elam.sys"}), 0);
  EXPECT_EQ(m_driver.installed, std::vector<std::wstring>{L"C:\\new\\drivers\\onaccess_elam.sys"});
  EXPECT_EQ(m_log.Count("PreExchangeFiles: Found new file "), 4u);
  EXPECT_EQ(m_log.Count("PreExchangeFiles: Installing ELAM certificate from C:\\new\\drivers\\onaccess_elam.sys"), 1u);
  EXPECT_EQ(m_log.Count("PreExchangeFiles: ELAM certificate install finished with exit code 0"), 1u);
}

TEST_F(PreExchangeFilesTest, AListWithoutTheDriverGoesOnAndSaysSoAtDebugOnly) {
  // A name differing only in case, an empty list and a null folder are all not errors: each
  // answers 0 and installs nothing.
  EXPECT_EQ(Call(&m_context, {"a.dll", "ONACCESS_ELAM.SYS"}), 0);
  EXPECT_EQ(Call(&m_context, {}), 0);
  EXPECT_EQ(Call(&m_context, {"onaccess_elam.sys"}, nullptr), 0);
  EXPECT_TRUE(m_driver.installed.empty());
  // However many not-found lines were logged, each must be at Debug level.
  for (const auto& line : m_log.Lines())
    if (line.message.find("Could not find onaccess_elam.sys") != std::string::npos)
      EXPECT_EQ(line.level, Logging::LogSeverity::Debug);
  EXPECT_EQ(m_log.Count("PreExchangeFiles: Could not find onaccess_elam.sys in the list to be updated"), 1u);
}

TEST_F(PreExchangeFilesTest, EveryFailureAnswersTwo) {
  EXPECT_EQ(Call(&m_context, {"onaccess_elam.sys"}), 2);  // listed but not in the folder
  EXPECT_EQ(m_log.Count("ELAM certificate driver C:\\new\\onaccess_elam.sys file does not exist."), 1u);
  EXPECT_TRUE(m_driver.installed.empty());

  // A nonzero exit code from the install fails the hook just as a thrown error does.
  m_driver.result = 5;
  EXPECT_EQ(Call(&m_context, {"x64onaccess_elam.sys"}), 2);
  m_driver.result = 0;
  m_driver.throws = true;
  EXPECT_EQ(Call(&m_context, {"x64onaccess_elam.sys"}), 2);
  EXPECT_EQ(m_log.Count("PreExchangeFiles: Exception caught, code module refused"), 1u);

  // A null context and a context without a driver are reported through the same exception message
  // pattern and still answer 2.
  EXPECT_EQ(Call(nullptr, {"x64onaccess_elam.sys"}), 2);
  EXPECT_EQ(m_log.Count("PreExchangeFiles: Exception caught, code No client data received"), 1u);
  UpdateHookContext withoutDriver{nullptr, &m_reload};
  EXPECT_EQ(Call(&withoutDriver, {"x64onaccess_elam.sys"}), 2);
  EXPECT_EQ(m_log.Count("PreExchangeFiles: Exception caught, code Client data received does not contain elam functionality"),
            1u);
}

}  // namespace
}  // namespace Velqa::Tarvex
