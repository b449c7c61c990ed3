#pragma once
// The engine core folder's two layouts: engine modules and local signatures
// flat in the folder (old) or in numbered sub-folders (new). An old folder is
// migrated by copying, and the flat copies go once the new layout exists.

#include <string>
#include <vector>

namespace Velqa::Tarvex {

// The 31 engine module files.
const std::vector<std::string>& EngineModuleFiles();
// "zrv00000.vdf" to "zrv00255.vdf", then "kevdf.dat".
std::vector<std::string> GetVdfFileList();

// When a directory whose name starts with `prefix` is in `coreFolder`, the
// named files directly in `coreFolder` are removed; failed removals are skipped.
void RemoveFilesIfFolderExists(const std::wstring& coreFolder, const std::string& prefix,
                               const std::vector<std::string>& names);
// When no such directory exists, the named files present are copied into
// `target` below `coreFolder`, never over an existing file (that throws).
void CopyFilesIfFolderMissing(const std::wstring& coreFolder, const std::string& prefix,
                              const std::vector<std::string>& names, const std::string& target);

// Never throw; errors are Debug lines.
void CleanupEngineModuleDirectories();
void MigrateEngineModuleDirectories();

}  // namespace Velqa::Tarvex
