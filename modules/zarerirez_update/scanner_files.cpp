#include "modules/zarerirez_update/scanner_files.h"

#include "modules/support/files.h"
#include "modules/support/tables.h"

namespace Standin {
namespace {

// Returns -1 for any character that is not a hex digit, so PercentDecode can keep a malformed
// escape as literal text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after '%'. For example, "a%41" becomes "aA", while a trailing
    // "%4" or "%zz" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    decoded += text[i];
  }
  return decoded;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ToLowerAscii(text.substr(0, prefix.size())) == prefix;
}

// Only the version decides; the release date plays no part.
bool Newer(const ModuleRelease& candidate, const ModuleRelease& installed) {
  return candidate.version > installed.version;
}

// Copies the source's file to the staging folder and moves it into place.
bool Replace(const Folders& folders, const std::wstring& source, const wchar_t* name) {
  // The copy goes to staging first, so a failed copy leaves the core file untouched, and only the
  // final MoveOver replaces it.
  const auto staged = Join(folders.staging, name);
  return CopyOver(Join(source, name), staged) && MoveOver(staged, Join(folders.core, name));
}

}  // namespace

std::optional<std::wstring> SourceFolder(const std::string& server, std::uint32_t& status) {
  status = kUpdateOk;
  if (server.empty()) {
    status = kUpdateServerError;
    return std::nullopt;
  }
  if (StartsWithNoCase(server, "file://")) {
    std::string rest = server.substr(7);
    const auto slash = rest.find('/');
    const std::string host = rest.substr(0, slash);
    // An empty host, or "localhost" in any case, means this machine; any other host is refused as
    // invalidParam.
    if (!host.empty() && ToLowerAscii(host) != "localhost") {
      status = kUpdateInvalidParam;
      return std::nullopt;
    }
    std::string path = PercentDecode(slash == std::string::npos ? std::string() : rest.substr(slash));
    // "/C:/folder" is the drive path "C:\folder".
    if (path.size() >= 3 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return Widen(path);
  }
  // Any other scheme is refused as a network error because nothing here downloads. A text without
  // "://" is used as a folder path as it stands.
  if (server.find("://") != std::string::npos) {
    status = kUpdateNetworkError;
    return std::nullopt;
  }
  return Widen(server);
}

Manifest ReadManifest(const std::wstring& folder) {
  const auto text = ReadWholeFile(Join(folder, kManifestFile));
  // A missing or unreadable manifest gives a default Manifest instead of an error.
  if (!text) return {};
  return ParseManifest(*text).value_or(Manifest{});
}

std::uint64_t CountSignatures(const std::wstring& folder) {
  const auto text = ReadWholeFile(Join(folder, kSignatureFile));
  return text ? ParseTable(*text).size() : 0;
}

UpdateResult UpdateFromSource(const Folders& folders, const std::wstring& source, std::uint32_t modules) {
  const auto sourceText = ReadWholeFile(Join(source, kManifestFile));
  const auto offered = sourceText ? ParseManifest(*sourceText) : std::nullopt;
  // A source whose manifest is missing or does not parse is a server error.
  if (!offered) return {kUpdateServerError, false};
  Manifest installed = ReadManifest(folders.core);
  // Bit 1 of modules asks for signatures and bit 2 for the engine. Each is taken only when the
  // source's version is newer than the installed one.
  const bool signatures = (modules & 1) && Newer(offered->signatures, installed.signatures);
  const bool engine = (modules & 2) && Newer(offered->engine, installed.engine);
  // When nothing is newer the result is ok with updated false, and the staging folder is left
  // alone.
  if (!signatures && !engine) return {kUpdateOk, false};

  // Emptying staging first keeps leftovers of an earlier run from being moved into place.
  RemoveTree(folders.staging);
  if (!CreateFolders(folders.staging)) return {kUpdateFileError, false};
  if (signatures) {
    if (!FileExists(Join(source, kSignatureFile))) return {kUpdateServerError, false};
    if (!Replace(folders, source, kSignatureFile)) return {kUpdateFileError, false};
    // installed starts as the core manifest, so a part that is not updated keeps its installed
    // version in the manifest written below.
    installed.signatures = offered->signatures;
  }
  // For the engine, only its version in the manifest advances.
  if (engine) installed.engine = offered->engine;
  // The manifest goes last: the versions advance only once the data is in place.
  const auto stagedManifest = Join(folders.staging, kManifestFile);
  if (!WriteWholeFile(stagedManifest, FormatManifest(installed)) ||
      !MoveOver(stagedManifest, Join(folders.core, kManifestFile)))
    return {kUpdateFileError, false};
  return {kUpdateOk, true};
}

RepairResult RepairFromSource(const Folders& folders, const std::optional<std::wstring>& source,
                              std::uint32_t sourceStatus) {
  // A file counts as missing only when it is absent from the core folder; a present file is never
  // replaced here.
  const bool manifest = !FileExists(Join(folders.core, kManifestFile));
  const bool signatures = !FileExists(Join(folders.core, kSignatureFile));
  // With nothing missing the result is ok with restored 0, even when the source could not be
  // resolved.
  if (!manifest && !signatures) return {};
  // The source's own failure status is reported only when something needs restoring.
  if (!source) return {sourceStatus, 0};
  RemoveTree(folders.staging);
  if (!CreateFolders(folders.staging)) return {kUpdateFileError, 0};
  RepairResult result;
  // The signature file comes before the manifest. restored collects 1 for the manifest and 2 for
  // the signatures, for example 3 when both were missing; on a failure the bits set so far are
  // returned with the error.
  const std::pair<bool, const wchar_t*> wanted[] = {{signatures, kSignatureFile}, {manifest, kManifestFile}};
  for (const auto& [missing, name] : wanted) {
    if (!missing) continue;
    if (!FileExists(Join(*source, name))) return {kUpdateServerError, result.restored};
    if (!Replace(folders, *source, name)) return {kUpdateFileError, result.restored};
    result.restored |= name == kManifestFile ? 1 : 2;
  }
  return result;
}

}  // namespace Standin
