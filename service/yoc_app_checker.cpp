/*
 * Decides whether a configured application path is usable. Check resolves the Windows path to a
 * host path, classifies it by existence and file type, and only for a regular file reads the
 * manifest resource and accepts it when its execution level is empty or asInvoker. A missing
 * manifest, or one whose resource cannot be read, counts as valid, while XML that fails to parse
 * counts as invalid. ValidateYocUninstallParameter separately limits an uninstall parameter to at
 * most 256 ASCII letters and digits.
 */
#include "service/yoc_app_checker.h"

#include <pugixml.hpp>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "common/data_folders.h"
#include "common/logging.h"
#include "common/string_utils.h"
#include "common/tvx_category.h"
#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/files/module.h"
#include "platform/files/version_resource.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex", "Yoc");

constexpr std::size_t kMaxUninstallParameter = 256;

// A failed conversion becomes a filesystem_error carrying the last Win32 error, so Check throws
// instead of guessing a status.
std::filesystem::path HostPath(const std::wstring& path) {
  std::filesystem::path host;
  if (!Platform::ToHostPath(path, host))
    throw std::filesystem::filesystem_error("exists", std::filesystem::path(WideToUtf8(path)),
                                            std::error_code(static_cast<int>(GetLastError()), Platform::Win32Category()));
  return host;
}

// The first element of that exact name, depth first in document order.
pugi::xml_node FirstNamed(pugi::xml_node node, const char* name) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    // A node is tested before its children, so the shallowest match on the path wins. The
    // comparison is exact, so a prefixed name such as one with a namespace prefix does not match.
    if (child.type() == pugi::node_element && std::string_view(child.name()) == name) return child;
    if (pugi::xml_node found = FirstNamed(child, name)) return found;
  }
  return {};
}

}  // namespace

std::string YocAppStatusName(std::uint8_t status) {
  static const char* const names[] = {"Valid", "NotChecked", "NotConfigured", "FileNotExisting", "NoRegularFile",
                                      "InvalidManifest"};
  // Statuses are looked up by their numeric value, and a value past the table gives an empty name.
  return status < std::size(names) ? names[status] : "";
}

YocAppStatus YocAppChecker::Check(const std::wstring& path) {
  if (path.empty()) return YocAppStatus::NotConfigured;
  const std::filesystem::path host = HostPath(path);
  std::error_code ec;
  const auto status = std::filesystem::status(host, ec);
  // A missing file or a missing parent folder means FileNotExisting; any other error throws.
  if (ec && ec != std::errc::no_such_file_or_directory) throw std::filesystem::filesystem_error("exists", host, ec);
  if (!std::filesystem::exists(status)) return YocAppStatus::FileNotExisting;
  const auto regular = std::filesystem::status(host, ec);
  if (ec) throw std::filesystem::filesystem_error("status", host, ec);
  if (!std::filesystem::is_regular_file(regular)) return YocAppStatus::NoRegularFile;
  // The manifest is read through the original Windows path, not the host path.
  return IsManifestExecutionLevelValid(path) ? YocAppStatus::Valid : YocAppStatus::InvalidManifest;
}

std::string YocAppChecker::GetManifest(const std::wstring& path) {
  // The file is mapped only as data, for reading resources. A file that is not a module fails
  // here, and that is the case where Check throws for an existing regular file.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!module)
    ThrowSystemErrorWithCode("Failed to load YOC app module", Platform::Win32Category(),
                             static_cast<int>(GetLastError()));
  struct Free {
    HMODULE module;
    ~Free() { FreeLibrary(module); }
  } free{module};
  const std::string name = PathToUtf8(path);
  // Only the manifest resource with ID 1 is looked at.
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
  if (!resource) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "Manifest resource not found for YOC app {}. Code: {}", name,
                 GetLastError());
    // Each read failure returns an empty string, which IsManifestExecutionLevelValid treats the
    // same as having no manifest.
    return {};
  }
  HGLOBAL loaded = LoadResource(module, resource);
  if (!loaded) {
    Logging::LogWarning(g_log, "Failed to load manifest resource for YOC app {}. Error: {}", name, GetLastError());
    return {};
  }
  const void* bytes = LockResource(loaded);
  if (!bytes) {
    Logging::LogWarning(g_log, "Failed to lock manifest resource for YOC app {}. Error: {}", name, GetLastError());
    return {};
  }
  const DWORD size = SizeofResource(module, resource);
  if (size == 0) {
    Logging::LogWarning(g_log, "Failed to retrieve manifest resource size YOC app {}. Error {}", name, GetLastError());
    return {};
  }
  return std::string(static_cast<const char*>(bytes), size);
}

bool YocAppChecker::IsManifestExecutionLevelValid(const std::wstring& path) {
  const std::string manifest = GetManifest(path);
  // With no manifest at all, the file is accepted.
  if (manifest.empty()) return true;
  pugi::xml_document document;
  if (!document.load_buffer(manifest.data(), manifest.size())) {
    Logging::LogWarning(g_log, "Failed to load xml manifest");
    // A manifest that exists but is not well-formed XML is rejected.
    return false;
  }
  // A missing element or attribute gives an empty value, which counts as valid.
  std::string level = FirstNamed(document, "requestedExecutionLevel").attribute("level").value();
  // The level is lowercased, so "AsInvoker" in any letter case matches.
  std::transform(level.begin(), level.end(), level.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool valid = level.empty() || level == "asinvoker";
  Logging::Log(g_log, Logging::LogSeverity::Information, "Is YOC app '{}' manifest execution level entry valid: {}",
               PathToUtf8(path), valid);
  return valid;
}

bool ValidateYocUninstallParameter(const std::string& parameter) {
  if (parameter.empty()) return true;
  // The limit counts bytes, so a multi-byte character counts for more than one; such a character
  // fails the pattern anyway.
  if (parameter.size() > kMaxUninstallParameter) {
    Logging::LogWarning(g_log, "YOC uninstall parameter is invalid! Maximum {} characters are allowed",
                        kMaxUninstallParameter);
    return false;
  }
  // Only ASCII ranges are allowed, so spaces, underscores, control characters and accented letters
  // all fail.
  static const std::regex allowed("^[A-Za-z0-9]+$", std::regex::ECMAScript);
  if (std::regex_match(parameter, allowed)) return true;
  Logging::LogWarning(g_log, "YOC uninstall parameter is invalid! Only English letters and digits are allowed");
  return false;
}

}  // namespace Velqa::Tarvex
