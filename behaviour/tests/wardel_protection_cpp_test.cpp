// The behaviour-protection binding against the stand-in module beside the
// tests: loading and resolving, the creation record, the module callbacks and
// the result codes.

#include "behaviour/wardel_protection_cpp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/testing/json_value.h"
#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "platform/files/module.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace WardelProtection;
using Velqa::Testing::ParseJson;

// The module DLLs are built next to the test executable, which is found through /proc/self/exe.
fs::path TestsFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }
// The trailing backslash lets callers append a file name directly, as in L"wardel.dll".
std::wstring WindowsFolder(const fs::path& host) { return Platform::ToWindowsPath(host) + L"\\"; }

class WardelBindingTest : public ::testing::Test {
 protected:
  // The module reads its config and trigger files from this folder and writes its journal here.
  fs::path OwnFolder() const { return m_root.DriveC() / "ProgramData" / "Wardel"; }
  // Each line of journal.jsonl is one JSON object. If the file is absent, the stream fails at once
  // and the result is empty.
  std::vector<Json::Value> Journal() const {
    std::vector<Json::Value> lines;
    std::ifstream in(OwnFolder() / "journal.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(ParseJson(line));
    return lines;
  }
  // Keeps the journal order. A line that has both "call" and "unload" adds two entries.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (const auto& line : Journal()) {
      if (line.isMember("call")) calls.push_back(line["call"].asString());
      if (line.isMember("unload")) calls.push_back("unload");
    }
    return calls;
  }
  // The folder is created first because the file stream does not create directories. A config such
  // as {"status": {...}} sets the code that a given export returns.
  void Config(const std::string& json) const {
    fs::create_directories(OwnFolder());
    std::ofstream(OwnFolder() / "config.json") << json;
  }
  // Each call builds a new record in which only the common and quarantine folders are set.
  static std::shared_ptr<MandatoryParametersCpp> Parameters() {
    auto parameters = std::make_shared<MandatoryParametersCpp>();
    parameters->commonFolder = L"C:\\ProgramData\\Tarvex SDK\\common\\wardel_common\\";
    parameters->quarantineFolder = L"C:\\ProgramData\\Tarvex SDK\\common\\wardel_quarantine\\";
    return parameters;
  }

  Platform::Testing::TempSystemRoot m_root;
};

// Create without parameters returns 3. With parameters, this variant makes Create return 6
// (GenericError) and stay unloaded. After that, every call returns 8 (NotInitialized), except
// IsProcessTreeSafe and Destroy, which return 0.
TEST_F(WardelBindingTest, AModuleWithoutOneExportIsFreedAgainAndEveryCallAnswersNotInitialized) {
  const fs::path folder = m_root.Path() / "variant";
  fs::create_directories(folder);
  // The variant is copied alone into its own folder under the name wardel.dll, so the binding
  // pointed at that folder cannot reach the full module beside the tests.
  fs::copy_file(TestsFolder() / "wardel_no_free.dll", folder / "wardel.dll");
  WardelProtectionCpp binding(WindowsFolder(folder));
  EXPECT_EQ(binding.Create(nullptr), 3u);
  EXPECT_FALSE(binding.IsLoaded()) << "nothing is loaded without parameters";
  EXPECT_EQ(binding.Create(Parameters()), 6u);
  EXPECT_FALSE(binding.IsLoaded());
  char* reply = nullptr;
  AlertDetails* details = nullptr;
  EXPECT_EQ(binding.Initialize(), 8u);
  EXPECT_EQ(binding.Start(), 8u);
  EXPECT_EQ(binding.SetValue(6, 1), 8u);
  EXPECT_EQ(binding.AddSensorInfo(1, "{}"), 8u);
  EXPECT_EQ(binding.GetInfo(0, "null", reply), 8u);
  EXPECT_EQ(binding.GetAlertDetails(1, details), 8u);
  EXPECT_EQ(binding.IsProcessTreeSafe(nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(binding.Destroy(), 0u);
  // An empty journal shows that no export ran, not even Create.
  EXPECT_TRUE(Calls().empty()) << "the module was never called";
}

// The module's first journal entry records the record it received: the version, which callback
// slots are non-null, the option bytes as hex, the service name and the folders.
TEST_F(WardelBindingTest, TheRecordCarriesFoldersOptionsAndOnlyTheInstalledOptionalCallbacks) {
  WardelProtectionCpp binding(WindowsFolder(TestsFolder()));
  auto parameters = Parameters();
  parameters->options.serviceName = "TarvexService";
  // Of the optional slots, only slot 8 is set, so the journal must show slots 6 and 7 as false.
  parameters->callbacks.exclusionQuery = [](const wchar_t*, std::uint32_t, void*) { return false; };
  ASSERT_EQ(binding.Create(parameters), 0u);
  EXPECT_TRUE(binding.IsLoaded());
  // A second Create while an instance lives returns 9 and does not replace the first instance.
  EXPECT_EQ(binding.Create(Parameters()), 9u) << "a second instance is refused by the module";
  const Json::Value create = Journal().at(0);
  EXPECT_EQ(create["version"].asUInt(), 1u);
  EXPECT_EQ(create["slots"], ParseJson("[true,true,true,true,true,true,false,false,true]"));
  EXPECT_EQ(create["options"].asString(),
            "000000000100010101010000640000000001010101010100000000000000000000000000010001010000000001000000");
  EXPECT_EQ(create["tail"].asString(), "00000000000000000000000001000000");
  EXPECT_EQ(create["serviceName"].asString(), "TarvexService");
  EXPECT_EQ(create["common"].asString(), "C:\\ProgramData\\Tarvex SDK\\common\\wardel_common\\");
  EXPECT_EQ(binding.Destroy(), 0u);
  EXPECT_FALSE(binding.IsLoaded());
  // After Destroy the binding is unloaded, so Start returns 8 like any call before Create.
  EXPECT_EQ(binding.Start(), 8u);
  const auto calls = Calls();
  // The last two entries show that the module is unloaded only after Destroy has returned.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"WardelProtectionDestroy", "unload"}));
}

// The config makes Initialize fail with 5. The binding must pass that code on and call
// Uninitialize exactly once.
TEST_F(WardelBindingTest, AFailedInitializeUninitializesOnceAndKeepsItsCode) {
  Config(R"({"status": {"WardelProtectionInitialize": 5}})");
  WardelProtectionCpp binding(WindowsFolder(TestsFolder()));
  ASSERT_EQ(binding.Create(Parameters()), 0u);
  EXPECT_EQ(binding.Initialize(), 5u);
  const auto calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "WardelProtectionUninitialize"), 1);
  binding.Destroy();
}

// The module's processSensor call must carry the wide texts and hand back the context that was put
// in the parameters.
TEST_F(WardelBindingTest, ModuleCallbacksReachTheHandlersWithTheirContextAndWideTexts) {
  WardelProtectionCpp binding(WindowsFolder(TestsFolder()));
  auto parameters = Parameters();
  int marker = 0;
  parameters->callbacks.context = &marker;
  std::mutex lock;
  std::vector<std::wstring> seen;
  void* context = nullptr;
  parameters->callbacks.processSensor = [&](std::uint32_t pid, std::uint32_t, const wchar_t* path,
                                            const wchar_t* parent, const char* details, std::uint32_t type,
                                            void* handed) {
    // The handler may run on a thread other than the test's, so it writes its results under the
    // mutex that the poll also takes.
    std::lock_guard guard(lock);
    context = handed;
    seen = {std::to_wstring(pid), path ? path : L"<null>", parent ? parent : L"<null>",
            Platform::FromUtf8(details ? details : "<null>"), std::to_wstring(type)};
  };
  ASSERT_EQ(binding.Create(parameters), 0u);
  ASSERT_EQ(binding.Initialize(), 0u);
  // The trigger is written as p.tmp and then renamed to p.json, so the module never reads a
  // half-written file.
  std::ofstream(OwnFolder() / "trigger" / "p.tmp")
      << R"({"process": {"type": 6, "pid": 5, "path": "C:\\Tëst\\a.exe", "parentPath": "", "details": "{\"x\":1}"}})";
  fs::rename(OwnFolder() / "trigger" / "p.tmp", OwnFolder() / "trigger" / "p.json");
  // Polls for at most 600 × 50 ms = 30 s. On a timeout it falls through, and the expectations
  // below fail.
  for (int i = 0; i < 600; ++i) {
    {
      std::lock_guard guard(lock);
      if (!seen.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Uninitialize and Destroy run before the results are checked, so no further callback can
  // overwrite them.
  binding.Uninitialize();
  binding.Destroy();
  std::lock_guard guard(lock);
  EXPECT_EQ(context, &marker);
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"5", L"C:\\Tëst\\a.exe", L"", L"{\"x\":1}", L"6"}));
}

// Calls the module's exports directly, without the binding.
TEST_F(WardelBindingTest, TheStandInRefusesBadRecordsAndAnswersUnknownAlertsAndInformation) {
  const HMODULE module = LoadLibraryW((WindowsFolder(TestsFolder()) + L"wardel.dll").c_str());
  ASSERT_NE(module, nullptr);
  const auto create = reinterpret_cast<CreateFunction>(GetProcAddress(module, "WardelProtectionCreate"));
  // The record is zeroed, so every callback slot and every text is null.
  MandatoryParameters record{};
  record.version = 2;
  record.callbacksVersion = 1;
  Handle handle = nullptr;
  struct Case {
    std::uint32_t version, recordVersion, callbacksVersion;
    Result expected;
  };
  // The cases are traced in order: version 2 gives 1, record version 3 gives 3, callbacks version
  // 0 gives 3, and a valid call gives 0 and sets handle. The repeat then gives 9. This order
  // matters, because the fifth case needs the instance that the fourth one made.
  const Case cases[] = {{2, 2, 1, 1}, {1, 3, 1, 3}, {1, 2, 0, 3}, {1, 2, 1, 0}, {1, 2, 1, 9}};
  for (const auto& c : cases) {
    record.version = c.recordVersion;
    record.callbacksVersion = c.callbacksVersion;
    EXPECT_EQ(create(c.version, &record, &handle, nullptr), c.expected) << c.version << " " << c.recordVersion;
  }
  ASSERT_NE(handle, nullptr);
  AlertDetails* details = nullptr;
  EXPECT_EQ(reinterpret_cast<GetAlertDetailsFunction>(GetProcAddress(module, "WardelProtectionGetAlertDetails"))(
                handle, 77, &details),
            3u);
  char* reply = nullptr;
  // GetInfo echoes the info type and the request as a JSON reply, which must then be released with
  // WardelProtectionFree.
  EXPECT_EQ(reinterpret_cast<GetInfoFunction>(GetProcAddress(module, "WardelProtectionGetInfo"))(handle, 4, "{}", &reply),
            0u);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(ParseJson(reply), ParseJson(R"({"getInfoType":4,"payload":"{}"})"));
  EXPECT_EQ(reinterpret_cast<FreeFunction>(GetProcAddress(module, "WardelProtectionFree"))(handle, reply), 0u);
  // These exports are called with the forwarding shape and null arguments, and each must still
  // return 0.
  for (const char* unused : {"WardelProtectionAddToWhiteList", "WardelProtectionGetValue",
                             "WardelProtectionIsProcessTreeSafe", "WardelProtectionStartPublicCacheServer"})
    EXPECT_EQ(reinterpret_cast<ForwardFunction>(GetProcAddress(module, unused))(handle, nullptr, nullptr, nullptr), 0u)
        << unused;
  EXPECT_EQ(reinterpret_cast<HandleFunction>(GetProcAddress(module, "WardelProtectionDestroy"))(handle), 0u);
  FreeLibrary(module);
}

TEST(WardelErrors, CategoryNamesAndThrownErrors) {
  const auto& category = GetWardelErrorCategory();
  EXPECT_STREQ(category.name(), "WardelError");
  // Known codes map to fixed names. An unknown code, such as 12, is named with its number.
  const std::pair<int, const char*> names[] = {{0, "NoError"},  {6, "GenericError"}, {8, "NotInitialized"},
                                               {11, "Timeout"}, {12, "Unknown wardel protection error: 12"}};
  for (const auto& [code, name] : names) EXPECT_EQ(category.message(code), name) << code;

  struct Case {
    Result code;
    DWORD lastError;
    int expectedCode;
    bool systemCategory;
    const char* contains;
  };
  // Traced results: code 6 with last error 5 throws Win32 error 5 and names both codes, and code 6
  // with last error 0 keeps Wardel code 6. Code 8 keeps 8 even when last error is 5.
  const Case cases[] = {
      {6, 5, 5, true, "Load error. Wardel error: GenericError. System error: 5"},
      {6, 0, 6, false, "Load error"},
      {8, 5, 8, false, "Load error"},
  };
  for (const auto& c : cases) {
    // The last error is set before each call because ThrowIfWardelError reads the thread's last
    // error.
    SetLastError(c.lastError);
    try {
      ThrowIfWardelError(c.code, "Load error");
      ADD_FAILURE() << "no error for " << c.code;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.expectedCode);
      EXPECT_EQ(&e.code().category() == &Platform::Win32Category(), c.systemCategory) << c.code;
      EXPECT_NE(std::string(e.what()).find(c.contains), std::string::npos) << e.what();
    }
  }
  // A result of 0 never throws, even when a last error is set.
  SetLastError(5);
  EXPECT_NO_THROW(ThrowIfWardelError(0, "fine"));
}

}  // namespace
