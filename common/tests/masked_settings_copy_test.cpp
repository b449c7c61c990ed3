/*
 * Tests MaskSettings, which replaces the values of known secret settings with "***" and leaves
 * other keys alone. It also tests MaskedSettingsCopy, which writes a masked copy of a settings
 * file into a new folder that is removed when the object is destroyed. Files are reached through
 * Platform::ToHostPath inside a temporary system root.
 */
#include "common/masked_settings_copy.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/json_text.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace Velqa {
namespace {

// Maps an emulated Windows path to its host file-system path. A failed mapping is recorded as a
// test failure and yields an empty path.
std::filesystem::path HostOf(const std::wstring& path) {
  std::filesystem::path host;
  EXPECT_TRUE(Platform::ToHostPath(path, host));
  return host;
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(MaskedSettings, EverySecretReadsMaskedAndTheRestStays) {
  const struct {
    const char* settings;
    const char* masked;
  } cases[] = {
      {R"({"ProxySettings":{"server":"proxy.lan","port":8080,"user":"bob","password":"c2VjcmV0"}})",
       R"({"ProxySettings":{"password":"***","port":8080,"server":"proxy.lan","user":"***"}})"},
      {R"({"ProxySettings":{"server":"proxy.lan"}})", R"({"ProxySettings":{"server":"proxy.lan"}})"},
      {R"({"ProxySettings":"opaque"})", R"({"ProxySettings":"***"})"},
      {R"({"ServiceSwapToken":"abc","Cache.FileKey":"k","Cache.FileIv":"iv","Telemetry.DataKeyTemplate":"t"})",
       R"({"Cache.FileIv":"***","Cache.FileKey":"***","ServiceSwapToken":"***","Telemetry.DataKeyTemplate":"***"})"},
      {R"({"Telemetry.KpcApiKey":"a","Telemetry.DcsApiKey":"b","Wardel.FpcApiKey":{"x":1},"Telemetry.FallbackDcsKey":"c"})",
       R"({"Telemetry.DcsApiKey":"***","Telemetry.FallbackDcsKey":"***","Telemetry.KpcApiKey":"***","Wardel.FpcApiKey":"***"})"},
      {R"({"Telemetry":"on","UpdateServerUrl":"https://update.example","ErrorTelemetry.Active":true})",
       R"({"ErrorTelemetry.Active":true,"Telemetry":"on","UpdateServerUrl":"https://update.example"})"},
  };
  // Inside an object-valued ProxySettings, only user and password are masked, while a non-object
  // ProxySettings is masked whole. The listed keys are masked whatever their type, even an object.
  // Similar-looking keys such as Telemetry and ErrorTelemetry.Active stay as they are.
  for (const auto& c : cases)
    EXPECT_EQ(JsonToString(MaskSettings(ParseJson(c.settings, JsonKind::Object))), c.masked) << c.settings;
}

TEST(MaskedSettings, TheCopyLiesPrivateUnderTheSourcesNameUntilTheObjectGoes) {
  Platform::Testing::TempSystemRoot root;
  const std::wstring source = L"C:\\Program Files\\Tarvex\\Tarvex.json";
  std::filesystem::create_directories(HostOf(source).parent_path());
  std::ofstream(HostOf(source)) << R"({"ProxySettings":{"server":"p","user":"u","password":"secret"},"A":1})";
  std::filesystem::path folder;
  {
    MaskedSettingsCopy copy(source);
    ASSERT_FALSE(copy.Path().empty());
    const std::filesystem::path host = HostOf(copy.Path());
    // The copy keeps the source's file name; only its folder differs.
    EXPECT_EQ(host.filename(), "Tarvex.json");
    EXPECT_EQ(ReadAll(host), R"({"A":1,"ProxySettings":{"password":"***","server":"p","user":"***"}})");
    folder = host.parent_path();
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The folder holding the copy is accessible to its owner only (mode 0700).
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The source itself is untouched.
    EXPECT_NE(ReadAll(HostOf(source)).find("secret"), std::string::npos);
  }
  // Leaving the scope destroyed the copy object, which removed its whole folder.
  EXPECT_FALSE(std::filesystem::exists(folder));

  // Nothing to copy: a missing source, or one that is no JSON object.
  EXPECT_TRUE(MaskedSettingsCopy(L"C:\\Program Files\\Tarvex\\missing.json").Path().empty());
  // Text that is not JSON, a JSON array and an empty file each yield an empty Path, meaning no
  // copy was made.
  for (const char* content : {"not json", "[1,2]", ""}) {
    std::ofstream(HostOf(source), std::ios::trunc) << content;
    EXPECT_TRUE(MaskedSettingsCopy(source).Path().empty()) << content;
  }
}

}  // namespace
}  // namespace Velqa
