/*
 * Maps a known folder ID to its path on the emulated C: drive, looking it up in a fixed table.
 * Per-user folders are placed under the profile of the token's user and can optionally be created
 * on the host. The finished path is returned in CoTaskMemAlloc memory.
 */
#include "platform/files/known_folder.h"

#include <cwchar>
#include <filesystem>
#include <string>

#include "platform/core/last_error.h"
#include "platform/core/memory.h"
#include "platform/core/system_root.h"
#include "platform/security/token.h"

namespace {

enum class Base { Machine, Profile };

struct Folder {
  const KNOWNFOLDERID& id;
  Base base;
  const wchar_t* path;  // below C:\ or below the profile
};

const Folder kFolders[] = {
    {FOLDERID_Desktop, Base::Profile, L"Desktop"},
    {FOLDERID_RoamingAppData, Base::Profile, L"AppData\\Roaming"},
    {FOLDERID_LocalAppData, Base::Profile, L"AppData\\Local"},
    {FOLDERID_ProgramData, Base::Machine, L"ProgramData"},
    {FOLDERID_System, Base::Machine, L"Windows\\system32"},
    {FOLDERID_UserProfiles, Base::Machine, L"Users"},
};

}  // namespace

HRESULT SHGetKnownFolderPathW(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path) {
  if (!path) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  *path = nullptr;
  const Folder* folder = nullptr;
  for (const auto& candidate : kFolders)
    if (candidate.id == id) folder = &candidate;
  // An ID that is not in the table gives ERROR_FILE_NOT_FOUND, with *path already null.
  if (!folder) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

  std::wstring text = L"C:\\";
  if (folder->base == Base::Profile) {
    auto state = token ? Platform::TokenFromHandle(token, TOKEN_QUERY) : Platform::EffectiveToken();
    if (!state) return HRESULT_FROM_WIN32(GetLastError());
    // For example, RoamingAppData for uid 0 yields
    // C:\Windows\system32\config\systemprofile\AppData\Roaming.
    if (state->uid == 0) {
      text += L"Windows\\system32\\config\\systemprofile\\";
    } else {
      const std::wstring name = Platform::AccountNameForUid(state->uid);
      // A uid with no account name gives ERROR_NONE_MAPPED.
      if (name.empty()) return HRESULT_FROM_WIN32(ERROR_NONE_MAPPED);
      text += L"Users\\" + name + L"\\";
    }
  }
  text += folder->path;

  if (flags & KF_FLAG_CREATE) {
    std::filesystem::path host;
    std::error_code ec;
    if (!Platform::ToHostPath(text, host)) return HRESULT_FROM_WIN32(GetLastError());
    // create_directories also makes missing parents and succeeds when the folder already exists;
    // only ec marks a failure.
    std::filesystem::create_directories(host, ec);
    if (ec) return HRESULT_FROM_WIN32(Platform::Win32ErrorFromErrno(ec.value(), true));
  }
  // The + 1 makes room for the terminator, which wmemcpy copies too.
  auto* out = static_cast<PWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (!out) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
  std::wmemcpy(out, text.c_str(), text.size() + 1);
  *path = out;
  return S_OK;
}
