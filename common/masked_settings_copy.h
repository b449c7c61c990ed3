#pragma once
// Settings files leave the machine only masked: a copy of "Tarvex.json" or
// "AppSettings.json" in which the proxy user and password, the service swap
// token, the API keys and the cache and data keys read "***". The copy lies,
// under the source's own file name, in a folder of its own in the temporary
// folder that only the owner can enter, and goes when the object does; keep
// the object until the report that carries the copy has been submitted.

#include <string>

#include <json/value.h>

namespace Velqa {

inline constexpr char kMaskedSetting[] = "***";

// The settings with every secret present replaced by kMaskedSetting.
Json::Value MaskSettings(Json::Value settings);

class MaskedSettingsCopy {
 public:
  // `source` is a Windows path. Path() stays empty when the source is missing,
  // holds no JSON object or the copy cannot be written. Never throws.
  explicit MaskedSettingsCopy(const std::wstring& source) noexcept;
  ~MaskedSettingsCopy();
  MaskedSettingsCopy(const MaskedSettingsCopy&) = delete;
  MaskedSettingsCopy& operator=(const MaskedSettingsCopy&) = delete;

  // The copy's Windows path, its file name that of the source.
  const std::wstring& Path() const { return m_path; }

 private:
  std::wstring m_folder;
  std::wstring m_path;
};

}  // namespace Velqa
