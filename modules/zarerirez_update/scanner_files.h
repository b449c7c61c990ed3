#pragma once
// The local scanner's data files and how an update source replaces or restores
// them. The source is a folder given as a Windows path or a file:// URL; files
// are staged in a folder of their own and then moved into place.

#include <cstdint>
#include <optional>
#include <string>

#include "modules/support/manifest.h"

namespace Standin {

inline constexpr const wchar_t* kManifestFile = L"scanner-manifest.json";
inline constexpr const wchar_t* kSignatureFile = L"signatures.txt";

// Library statuses of the scanner-update library.
enum UpdateStatus : std::uint32_t {
  kUpdateOk = 0,
  kUpdateInvalidParam = 1,
  kUpdateNetworkError = 4,
  kUpdateFileError = 5,
  kUpdateServerError = 6,
  kUpdateMissingModule = 8,
};

// The folder a server text names, or nothing with the status that explains why:
// an empty text is updateServerError, another scheme than file:// is
// networkError (this library opens no connection), a file URL of another host
// is invalidParam.
std::optional<std::wstring> SourceFolder(const std::string& server, std::uint32_t& status);

// Manifest of a folder; zeros when it is missing or unreadable.
Manifest ReadManifest(const std::wstring& folder);
// Lines of "signatures.txt" that hold an entry.
std::uint64_t CountSignatures(const std::wstring& folder);

struct Folders {
  std::wstring core;     // the scanner's own folder
  std::wstring staging;  // where files wait before they are moved into place
};

struct UpdateResult {
  std::uint32_t status = kUpdateOk;
  bool updated = false;
};
// modules: 1 signatures, 2 engine, 3 both.
UpdateResult UpdateFromSource(const Folders& folders, const std::wstring& source, std::uint32_t modules);

struct RepairResult {
  std::uint32_t status = kUpdateOk;
  std::uint64_t restored = 0;  // 1 the manifest, 2 the signature file
};
RepairResult RepairFromSource(const Folders& folders, const std::optional<std::wstring>& source,
                              std::uint32_t sourceStatus);

}  // namespace Standin
