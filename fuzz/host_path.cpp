// Windows path texts mapped to host paths: whatever the text, a path on a drive
// of the machine stays inside that drive's folder, and a mapped path maps back.

#include <filesystem>
#include <string>

#include "fuzz/fuzz_target.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The drive letter the text names, after a "\\?\", "\??\" or "\\.\" prefix; 0 when none.
wchar_t DriveOf(const std::wstring& path) {
  std::size_t at = 0;
  if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[3]) &&
      ((IsSeparator(path[1]) && (path[2] == L'?' || path[2] == L'.')) || (path[1] == L'?' && path[2] == L'?')))
    at = 4;
  if (path.size() < at + 2 || path[at + 1] != L':') return 0;
  const wchar_t letter = path[at] | 0x20;
  return letter >= L'a' && letter <= L'z' ? letter : 0;
}

bool Inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::string text = path.lexically_normal().string();
  const std::string base = folder.lexically_normal().string();
  return text == base || text.starts_with(base.ends_with('/') ? base : base + '/');
}

}  // namespace

TARVEX_FUZZ_TARGET(host_path) {
  static Platform::Testing::TempSystemRoot root;
  const std::wstring path = Fuzz::Wide(Fuzz::Text(data, size));
  std::wstring pipe;
  Platform::ParsePipeName(path, pipe);

  for (auto flags : {Platform::PathFlags::None, Platform::PathFlags::AllowWildcards}) {
    std::filesystem::path host;
    if (!Platform::ToHostPath(path, host, flags)) continue;
    const wchar_t drive = DriveOf(path);
    if (drive != 0 && drive != L'z')
      FUZZ_CHECK(Inside(host, root.Path() / (std::string("drive_") + static_cast<char>(drive))),
                 "a drive path maps outside its drive");
    for (const auto& part : host.lexically_normal()) FUZZ_CHECK(part != "..", "a mapped path climbs with ..");

    // Names ending in a dot or blank exist only through "\\?\": their short form drops that end.
    bool plainNames = true;
    for (const auto& part : host) plainNames = plainNames && !part.string().ends_with('.') && !part.string().ends_with(' ');
    const std::wstring back = Platform::ToWindowsPath(host);
    std::filesystem::path again;
    if (plainNames && back.size() < 250 && flags == Platform::PathFlags::None)
      FUZZ_CHECK(Platform::ToHostPath(back, again) && again.lexically_normal() == host.lexically_normal(),
                 "a mapped path does not map back");
  }
  return 0;
}
