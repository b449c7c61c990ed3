#pragma once
// The folders of the running program (its executable, the closed modules, the
// data directory with its sub-folders) and the installation's unique id. Most
// read an override from the product configuration and fall back to a default.

#include <string>
#include <string_view>

#include "platform/core/win_types.h"

namespace Velqa {

// Joins a Windows folder and a name with one backslash between them.
std::wstring JoinPath(std::wstring_view folder, std::wstring_view name);

// Full path of a module file (null: the running executable); throws
// std::filesystem::filesystem_error when it cannot be had.
std::wstring GetModulePath(HMODULE module);
// The module path up to and including its last backslash.
std::wstring GetModuleDirectory(HMODULE module);
// Setting "ApplicationModuleFolder", by default the executable's folder.
std::wstring GetApplicationModuleFolder();

// The sub-folder of the data directory (setting "ProgramData"), created with
// its "ELEVATED" marker when missing; empty on any failure.
std::wstring GetDataDirectory(const std::wstring& subFolder);
std::wstring GetSettingsDirectory();
std::wstring GetLogsDirectory();
std::wstring GetCommonDataDirectory();
// The data directory's "quarantine" folder, created when missing.
std::wstring GetQuarantineDirectory();
// Setting "ProgramDataTemp", by default the data directory's "temp\".
std::wstring GetProgramDataTempDirectory();
// Setting "CoreSdkDirectory", by default "coresdk" in the module folder.
std::wstring GetCoreSdkDirectory();
// Setting "YOCApplication"; empty when not configured.
std::wstring GetYocApplicationPath();
// The data directory with " WER" appended to its name, beside it.
std::wstring GetWerDumpDirectory();

// Puts a read-only, hidden, system "ELEVATED" folder into an existing folder.
void CreateElevatedDirectory(const std::wstring& folder);

// A path conversion of the system's two-call form (length first, then text).
using PathConversion = DWORD (*)(LPCWSTR path, LPWSTR buffer, DWORD bufferLength);
std::wstring ConvertPath(const std::wstring& path, PathConversion conversion, const char* kind);
std::wstring ToShortPath(const std::wstring& path);
std::wstring GetShortPath(const std::wstring& path);
// UTF-8 of the path; the short path's when the path itself does not convert.
std::string PathToUtf8(const std::wstring& path);
std::string PathToUtf8OrShortPath(const std::wstring& path);

// The installation's unique id ("UniqueId" of the product configuration);
// with `create`, a missing or invalid id is replaced by a new one first.
std::string GetUniqueId(bool create);

}  // namespace Velqa
