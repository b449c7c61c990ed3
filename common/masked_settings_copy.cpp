/*
 * Makes a masked copy of a settings file and removes it again when the object goes. MaskSettings
 * replaces fixed top-level keys, every top-level name ending in "ApiKey" and the proxy
 * credentials. The constructor reads the source, masks it, creates an owner-only folder in the
 * temporary folder and writes the file there. It sets Path() only after the file has been flushed.
 */
#include "common/masked_settings_copy.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/json_text.h"
#include "common/logging.h"
#include "common/string_utils.h"
#include "platform/core/random.h"
#include "platform/core/system_root.h"
#include "platform/files/file.h"

namespace Velqa {
namespace {

const Logging::Logger g_log("Tarvex");

// Matched as literal top-level member names, dots included, so "Cache.FileKey" is one name and not
// a nested path.
constexpr const char* kSecretKeys[] = {"ServiceSwapToken",       "Cache.FileKey",           "Cache.FileIv",
                                       "Telemetry.DataKeyTemplate", "Telemetry.FallbackDcsKey"};

// Also true when text equals end, so a member named just "ApiKey" is masked too.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

Json::Value MaskSettings(Json::Value settings) {
  if (!settings.isObject()) return settings;
  for (const char* key : kSecretKeys)
    if (settings.isMember(key)) settings[key] = kMaskedSetting;
  // getMemberNames returns its own vector of names, so replacing values inside the loop does not
  // disturb it; "MapsApiKey" is masked, "ApiKeyHint" is not.
  for (const auto& name : settings.getMemberNames())
    if (EndsWith(name, "ApiKey")) settings[name] = kMaskedSetting;
  if (settings.isMember("ProxySettings")) {
    Json::Value& proxy = settings["ProxySettings"];
    if (proxy.isObject()) {
      // Only these two fields of an object-form proxy are masked; any other field stays as it was.
      for (const char* field : {"user", "password"})
        if (proxy.isMember(field)) proxy[field] = kMaskedSetting;
    } else {
      proxy = kMaskedSetting;  // a form the reader does not know may hold anything
    }
  }
  return settings;
}

MaskedSettingsCopy::MaskedSettingsCopy(const std::wstring& source) noexcept {
  try {
    std::filesystem::path sourceHost;
    if (!Platform::ToHostPath(source, sourceHost)) return;
    std::ifstream in(sourceHost, std::ios::binary);
    if (!in) return;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string masked = JsonToString(MaskSettings(ParseJson(text, JsonKind::Object)));

    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPath2W(MAX_PATH + 1, temp);
    // The returned length excludes the terminator; zero is failure and a value above MAX_PATH is
    // the size that would be needed.
    if (length == 0 || length > MAX_PATH) return;
    GUID guid{};
    if (FAILED(CoCreateGuid(&guid))) return;
    wchar_t name[40];
    // "tvx-settings-" plus 8 and 4 hex digits of a fresh GUID: 25 characters, within the 40-wide
    // buffer.
    swprintf(name, 40, L"tvx-settings-%08x%04x", static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2));
    const std::wstring folder = std::wstring(temp, length) + name;
    std::filesystem::path folderHost;
    if (!Platform::ToHostPath(folder, folderHost)) return;
    std::filesystem::create_directories(folderHost.parent_path());
    // Only the owner may enter: the copy is still the machine's configuration.
    if (::mkdir(folderHost.c_str(), 0700) != 0) return;
    // From here the destructor removes the folder, even if the file below is never written.
    m_folder = folder;
    const std::wstring fileName = sourceHost.filename().wstring();
    const std::filesystem::path fileHost = folderHost / sourceHost.filename();
    {
      std::ofstream out(fileHost, std::ios::binary | std::ios::trunc);
      out << masked;
      // A failed write leaves Path() empty; the folder still goes with the object.
      if (!out.flush()) return;
    }
    std::filesystem::permissions(fileHost, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    m_path = folder + L"\\" + fileName;
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Can't make a masked copy of <{}>: {}", WideToUtf8Simple(source), e.what());
    // m_folder is kept, so a folder already created is still removed.
    m_path.clear();
  }
}

MaskedSettingsCopy::~MaskedSettingsCopy() {
  if (m_folder.empty()) return;
  std::filesystem::path host;
  std::error_code ignored;
  // Errors are ignored: an exception leaving the destructor would end the process.
  if (Platform::ToHostPath(m_folder, host)) std::filesystem::remove_all(host, ignored);
}

}  // namespace Velqa
