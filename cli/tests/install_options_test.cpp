// The switches of the install command and the settings they leave behind.
#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/install_options.h"
#include "platform/testing/installed_copy.h"
#include "platform/testing/services.h"

namespace {

// Each case parses the options and then reads what they wrote back from Tarvex.json in the program
// folder.
class InstallOptions : public Platform::Testing::InstalledCopyTest {};

TEST_F(InstallOptions, SwitchesWriteOnlyWhatTheyAskFor) {
  // Outside an installed copy the test returns without checking anything.
  if (!InCopy()) return;
  struct Case {
    std::vector<std::wstring> args;  // after the command word
    const char* selfProtection;      // null: not written
    const char* tempFolder;          // null: not written
  };
  // "/TempFolder D:\Temp" yields "D:\Temp\vqtvx\". A trailing backslash is not doubled:
  // "E:\Second\" gives "E:\Second\vqtvx\". The last folder given wins. A final "/TempFolder" with
  // no argument writes nothing and leaves an earlier folder in place.
  const Case cases[] = {
      {{}, nullptr, nullptr},
      {{L"/no-SelfProtect"}, "off", nullptr},
      {{L"/no-selfprotect", L"/notaswitch"}, nullptr, nullptr},
      {{L"/TempFolder"}, nullptr, nullptr},
      {{L"/TempFolder", L"D:\\Temp"}, nullptr, "D:\\Temp\\vqtvx\\"},
      {{L"/TempFolder", L"D:\\First", L"/TempFolder", L"E:\\Second\\"}, nullptr, "E:\\Second\\vqtvx\\"},
      // A folder argument is consumed, even one that looks like a switch.
      {{L"/TempFolder", L"/no-SelfProtect"}, nullptr, "/no-SelfProtect\\vqtvx\\"},
      {{L"/TempFolder", L"D:\\Temp", L"/no-SelfProtect", L"/TempFolder"}, "off", "D:\\Temp\\vqtvx\\"},
  };
  for (const auto& c : cases) {
    // The configuration is reset to an empty object so each case sees only what its own switches
    // write.
    WriteConfig("{}");
    std::vector<std::wstring> all{L"tarvex.exe", L"install"};
    all.insert(all.end(), c.args.begin(), c.args.end());
    std::vector<wchar_t*> argv;
    // argv points into the strings of all, so all must outlive the parse.
    for (auto& arg : all) argv.push_back(arg.data());
    Velqa::Tarvex::ParseInstallOptions(static_cast<int>(argv.size()), argv.data());
    Json::Value config;
    std::istringstream(Platform::Testing::ReadText(ProgramFolder() / "Tarvex.json")) >> config;
    SCOPED_TRACE(config.toStyledString());
    EXPECT_EQ(config.isMember("SelfProtection"), c.selfProtection != nullptr);
    if (c.selfProtection) {
      EXPECT_EQ(config["SelfProtection"].asString(), c.selfProtection);
    }
    EXPECT_EQ(config.isMember("ProgramDataTemp"), c.tempFolder != nullptr);
    if (c.tempFolder) {
      EXPECT_EQ(config["ProgramDataTemp"].asString(), c.tempFolder);
    }
  }
}

}  // namespace
