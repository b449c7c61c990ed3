/*
 * Tests proxy settings: validation of host, port, user and password; saving with the password
 * protected and loading it back in the clear; and migrating machine-scope "***" passwords to the
 * own scope. The fixture keeps the config in a temporary Tarvex.json that FileText reads back raw.
 */
#include "common/proxy_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

#include "common/json_storage.h"
#include "platform/security/dpapi.h"
#include "platform/core/memory.h"
#include "platform/testing/temp_root.h"

using namespace Velqa;

namespace {

class ProxySettingsTest : public ::testing::Test {
 protected:
  // Config storage goes to a file in the temporary root, which FileText reads.
  ProxySettingsTest() { GetConfigStorage().SetFilePath(Platform::ToWindowsPath(root.Path() / "Tarvex.json")); }

  std::string FileText() {
    std::ifstream in(root.Path() / "Tarvex.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Platform::Testing::TempSystemRoot root;
};

// Returns the message text before its first ':', or "" when validation passes; every refusal must
// carry code 87, ERROR_INVALID_PARAMETER.
std::string ValidationError(const ProxySettings& settings) {
  try {
    ValidateProxySettings(settings);
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), 87);
    const std::string text = error.what();
    return text.substr(0, text.find(':'));
  }
  return "";
}

// A password protected in the machine scope with the default entropy, as another
// writer of the file would store it after the "***" marker.
std::string MachineProtected(const std::string& clear) {
  BYTE entropy[] = {0x54, 0x76, 0x78, 0x50, 0x72, 0x78, 0x79, 0x31};
  DATA_BLOB in{static_cast<DWORD>(clear.size()), reinterpret_cast<BYTE*>(const_cast<char*>(clear.data()))};
  DATA_BLOB extra{sizeof(entropy), entropy};
  DATA_BLOB out{};
  // CRYPTPROTECT_LOCAL_MACHINE lets any account on the machine unprotect the result.
  EXPECT_TRUE(CryptProtectData(&in, L"", &extra, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out));
  DWORD size = 0;
  // The first call only reports the needed size; the second fills the buffer and leaves in size
  // the characters written.
  CryptBinaryToStringW(out.pbData, out.cbData, CRYPT_STRING_BASE64, nullptr, &size);
  std::wstring text(size, L'\0');
  CryptBinaryToStringW(out.pbData, out.cbData, CRYPT_STRING_BASE64, text.data(), &size);
  LocalFree(out.pbData);
  // Base64 is plain ASCII, so narrowing each wide character to char keeps the text intact.
  return std::string(text.begin(), text.begin() + size);
}

}  // namespace

TEST(ProxyValidation, RefusesWhatIsNoHttpProxy) {
  const std::string ok;
  struct Case {
    ProxySettings settings;
    std::string error;
  } cases[] = {
      {{"http://proxy.example.com", 8080, "", ""}, ok},
      {{"10.0.0.1", 1, "", ""}, ok},
      {{"proxy.example.com", 65535, "usr", "pwd"}, ok},
      {{"proxy.example.com", 80, "", "password without user"}, ok},
      {{std::string(251, 'a') + ".com", 80, "", ""}, ok},
      {{std::string(252, 'a') + ".com", 80, "", ""}, "Invalid proxy host name. The host name exceeds 255 characters"},
      {{"", 80, "", ""}, "Proxy host name can not be empty"},
      {{"HTTP://proxy.example.com", 80, "", ""}, "Only http proxies supported"},
      {{"https://proxy.example.com", 80, "", ""}, "Only http proxies supported"},
      {{"proxy.example.com:80", 80, "", ""}, "Only http proxies supported"},
      {{"localhost", 80, "", ""}, "Only http proxies supported"},
      {{"10.0.0.256", 80, "", ""}, "Invalid IPV4 address for the proxy host"},
      {{"1.example.com", 80, "", ""}, "Invalid IPV4 address for the proxy host"},
      {{"proxy.example.com", 0, "", ""}, "Invalid proxy port"},
      {{"proxy.example.com", 65536, "", ""}, "Invalid proxy port"},
      {{"proxy.example.com", -1, "", ""}, "Invalid proxy port"},
      {{"proxy.example.com", 80, "usr", ""}, "Empty password for user in proxy configuration"},
      {{"proxy.example.com", 80, "us", "pwd"},
       "Invalid user name. User name must be between 3 and 255 and should not contain special characters"},
      {{"proxy.example.com", 80, "usr", "pw"}, "Invalid password. The password name must be between 3 and 255 characters long"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidationError(c.settings), c.error) << c.settings.server << " " << c.settings.port;
}

TEST_F(ProxySettingsTest, SavedPasswordIsProtectedAndReadsBackInTheClear) {
  EXPECT_EQ(LoadProxySettings().server, "") << "absent: nothing configured";
  SaveProxySettings({"http://proxy.example.com", 3128, "user", "s3cret-pass"});
  // The raw file is searched, so the clear password must not appear anywhere in it.
  EXPECT_EQ(FileText().find("s3cret-pass"), std::string::npos) << "never stored in the clear";
  const auto stored = ReadProxySettingsValue();
  EXPECT_EQ(stored["server"].asString(), "proxy.example.com");
  const std::string protectedText = stored["password"].asString();
  ASSERT_GE(protectedText.size(), 66u);
  // The protected password is Base64 with a CRLF after each 64 characters.
  EXPECT_EQ(protectedText.substr(64, 2), "\r\n") << "Base64 in lines of 64";
  const auto loaded = LoadProxySettings();
  EXPECT_EQ(loaded.password, "s3cret-pass");
  EXPECT_EQ(loaded.port, 3128);

  // An empty stored value loads as no server and port 0.
  StoreProxySettingsValue(Json::Value());  // cleared
  const auto cleared = LoadProxySettings();
  EXPECT_EQ(cleared.server, "");
  EXPECT_EQ(cleared.port, 0);

  Json::Value damaged = stored;
  damaged["password"] = "not*base64";
  StoreProxySettingsValue(damaged);
  // A password that is not valid Base64 loads as "" instead of failing the whole load.
  EXPECT_EQ(LoadProxySettings().password, "") << "an unreadable password reads as empty";
}

TEST_F(ProxySettingsTest, MachineScopePasswordIsMigratedToTheOwnScope) {
  // The "***" marker marks a password protected in the machine scope.
  ProxySettings settings{"proxy.example.com", 8080, "user", "***" + MachineProtected("machine-pw")};
  StoreProxySettingsValue(ProxySettingsToJson(settings));
  EXPECT_EQ(LoadProxySettings().password, "machine-pw");
  // Migration rewrites the password in the own scope without the marker, and it still loads as the
  // same clear text.
  MigrateProxySettings();
  const std::string rewritten = ReadProxySettingsValue()["password"].asString();
  EXPECT_NE(rewritten.substr(0, 3), "***");
  EXPECT_EQ(UnprotectProxyPassword(rewritten), "machine-pw");
  EXPECT_EQ(LoadProxySettings().password, "machine-pw");

  // A marker password that cannot be read leaves the stored settings alone.
  settings.password = "***AAAA";
  StoreProxySettingsValue(ProxySettingsToJson(settings));
  // The marker password cannot be unprotected, so migration leaves the stored value unchanged.
  MigrateProxySettings();
  EXPECT_EQ(ReadProxySettingsValue()["password"].asString(), "***AAAA");
}
